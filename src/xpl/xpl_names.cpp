// Character rules of xPL identifiers and values.
#include "xpl/xpl_names.h"

namespace xpl {

namespace {

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool allOf(QByteArrayView text, qsizetype maxLength, bool allowDash) {
    if (text.isEmpty() || text.size() > maxLength) {
        return false;
    }
    for (const char c : text) {
        if (!isAlnum(c) && !(allowDash && c == '-')) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool isValidVendorOrDevice(QByteArrayView text) {
    return allOf(text, 8, false);
}

bool isValidInstance(QByteArrayView text) {
    return allOf(text, 16, true);
}

bool isValidName(QByteArrayView text) {
    return allOf(text, 16, true);
}

bool isValidSource(QByteArrayView text) {
    const qsizetype dash = text.indexOf('-');
    if (dash < 0) {
        return false;
    }
    const QByteArrayView rest = text.sliced(dash + 1);
    const qsizetype dot = rest.indexOf('.');
    if (dot < 0) {
        return false;
    }
    return isValidVendorOrDevice(text.first(dash)) && isValidVendorOrDevice(rest.first(dot)) &&
           isValidInstance(rest.sliced(dot + 1));
}

bool isValidTarget(QByteArrayView text) {
    if (text == "*") {
        return true;
    }
    constexpr QByteArrayView group("xpl-group.");
    if (text.size() > group.size() &&
        text.first(group.size()).compare(group, Qt::CaseInsensitive) == 0) {
        return isValidName(text.sliced(group.size()));
    }
    return isValidSource(text);
}

bool isValidSchema(QByteArrayView text) {
    const qsizetype dot = text.indexOf('.');
    return dot > 0 && isValidSchemaPart(text.first(dot)) && isValidSchemaPart(text.sliced(dot + 1));
}

bool isValidSchemaPart(QByteArrayView text) {
    return allOf(text, 8, true);
}

bool isValidMessageType(QByteArrayView text) {
    return text.size() == 8 && (text.compare("xpl-cmnd", Qt::CaseInsensitive) == 0 ||
                                text.compare("xpl-stat", Qt::CaseInsensitive) == 0 ||
                                text.compare("xpl-trig", Qt::CaseInsensitive) == 0);
}

QByteArray sanitizedValue(QByteArrayView value) {
    QByteArray out = value.toByteArray();
    sanitizeValue(out);
    return out;
}

void sanitizeValue(QByteArray& text, qsizetype from) {
    char* data = text.data();
    for (qsizetype i = from; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(data[i]);
        if (u < 0x20 || u == 0x7f) {
            data[i] = ' ';
        }
    }
}

QString instanceText(const QString& hostName) {
    QString out;
    out.reserve(hostName.size());
    for (const QChar c : hostName.toLower()) {
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-') {
            out.append(c);
        }
    }
    return out;
}

}  // namespace xpl
