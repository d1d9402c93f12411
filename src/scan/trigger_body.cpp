#include "scan/trigger_body.h"

namespace {

void blankControls(QChar* begin, QChar* end) {
    for (QChar* c = begin; c != end; ++c) {
        const char16_t u = c->unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {  // C0, DEL and C1 controls
            *c = u' ';
        }
    }
}

// A value stays on its own line: a product name with a line break (or any
// other control character) must not add a line, such as "command=", to the body.
void appendLine(QString& body, QLatin1StringView name, const QString& value) {
    body += name;
    body += u'=';
    const qsizetype start = body.size();
    body += value;
    blankControls(body.data() + start, body.data() + body.size());
    body += u'\n';
}

}  // namespace

QString triggerValue(const QString& value) {
    QString line = value;
    blankControls(line.data(), line.data() + line.size());
    return line;
}

QString triggerLineValue(QStringView body, QLatin1StringView name) {
    for (const QStringView line : body.tokenize(u'\n')) {
        if (line.size() > name.size() && line.startsWith(name) && line.at(name.size()) == u'=') {
            return line.sliced(name.size() + 1).toString();
        }
    }
    return {};
}

QString buildTriggerBody(const TriggerContent& content) {
    QString body;
    body.reserve(64 + content.barcode.size() + content.product.size() + content.command.size() +
                 content.symbology.size() + content.serial.size());
    appendLine(body, QLatin1StringView("barcode"), content.barcode);
    if (!content.product.isEmpty()) {
        appendLine(body, QLatin1StringView("product"), content.product);
    }
    if (!content.command.isEmpty()) {
        appendLine(body, QLatin1StringView("command"), content.command);
    }
    appendLine(body, QLatin1StringView("symbol"), content.symbology);
    if (content.includeSerial) {
        appendLine(body, QLatin1StringView("cuecat"), content.serial);
    }
    return body;
}
