// Matching messages against xPL filters.
#include "xpl/xpl_filter.h"

#include <QList>

std::optional<XplFilter> XplFilter::parse(const QString& pattern) {
    // Only trims, lower-cases and splits. Apart from being non-empty, no part is checked against
    // the naming rules here.
    const QList<QByteArray> parts = pattern.trimmed().toLower().toUtf8().split('.');
    if (parts.size() != 6) {
        return std::nullopt;
    }
    XplFilter filter;
    for (int i = 0; i < 6; ++i) {
        if (parts.at(i).isEmpty()) {
            return std::nullopt;
        }
        filter.parts_[static_cast<size_t>(i)] = parts.at(i);
    }
    return filter;
}

bool XplFilter::matches(const XplMessage& message) const {
    // source is "vendor-device.instance", schema "class.type"; both validated on parse.
    const qsizetype dash = message.source.indexOf('-');
    // For the source "acme-lamp.hall", dash is 4 and dot is 9, giving "acme", "lamp" and "hall".
    // The qMax guards keep the lengths from going negative when a dash or dot is missing.
    const qsizetype dot = message.source.indexOf('.', dash + 1);
    const qsizetype schemaDot = message.schema.indexOf('.');
    const std::array<QByteArrayView, 6> fields = {
        QByteArrayView(message.type),
        QByteArrayView(message.source).first(qMax<qsizetype>(dash, 0)),
        QByteArrayView(message.source).sliced(dash + 1, qMax<qsizetype>(dot - dash - 1, 0)),
        QByteArrayView(message.source).sliced(dot < 0 ? message.source.size() : dot + 1),
        QByteArrayView(message.schema).first(qMax<qsizetype>(schemaDot, 0)),
        QByteArrayView(message.schema).sliced(schemaDot + 1),
    };
    for (size_t i = 0; i < 6; ++i) {
        // Each part is "*" or must equal its field byte for byte; the parts were lower-cased by
        // parse().
        if (parts_[i] != "*" && parts_[i] != fields[i]) {
            return false;
        }
    }
    return true;
}

QString XplFilter::text() const {
    QByteArray out;
    for (size_t i = 0; i < 6; ++i) {
        // Joins the parts with dots, so text() of a parsed filter is its trimmed, lower-case
        // pattern.
        out += (i == 0 ? "" : ".") + parts_[i];
    }
    return QString::fromUtf8(out);
}
