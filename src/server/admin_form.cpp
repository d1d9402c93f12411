#include "server/admin_form.h"

#include <QLocale>
#include <QUrl>
#include <algorithm>

namespace AdminForm {

QHash<QString, QString> formFields(QByteArrayView encoded) {
    QHash<QString, QString> fields;
    for (const QByteArray& pair : encoded.toByteArray().split('&')) {
        if (pair.isEmpty()) {
            continue;
        }
        const qsizetype equals = pair.indexOf('=');
        const auto decode = [](QByteArray text) {
            return QString::fromUtf8(QByteArray::fromPercentEncoding(text.replace('+', ' ')));
        };
        fields.insert(decode(pair.left(equals < 0 ? pair.size() : equals)),
                      equals < 0 ? QString() : decode(pair.mid(equals + 1)));
    }
    return fields;
}

QStringList formValues(QByteArrayView encoded, const QString& name) {
    QStringList values;
    const auto decode = [](QByteArray text) {
        return QString::fromUtf8(QByteArray::fromPercentEncoding(text.replace('+', ' ')));
    };
    for (const QByteArray& pair : encoded.toByteArray().split('&')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals > 0 && decode(pair.left(equals)) == name) {
            values.append(decode(pair.mid(equals + 1)));
        }
    }
    return values;
}

QByteArray formEncoded(const QString& text) {
    return QUrl::toPercentEncoding(text);
}

QString counted(qint64 count, const QString& noun) {
    return QLocale(QLocale::English).toString(count) + u' ' + noun +
           (count == 1 ? u""_qs : u"s"_qs);
}

QString when(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + u" UTC";
}

QByteArray backTo(const QString& back) {
    const QByteArray bytes = back.toUtf8();
    const bool plain = std::all_of(bytes.cbegin(), bytes.cend(), [](char ch) {
        return ch > 0x20 && ch < 0x7F && ch != '\\' && ch != '"' && ch != '<' && ch != '>';
    });
    if (!plain || !bytes.startsWith("/admin/products?")) {
        return "/admin/products";
    }
    return bytes;
}

QString loggable(const QString& text) {
    QString out = text.left(64);
    for (QChar& ch : out) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) {
            ch = u'?';
        }
    }
    return out;
}

}  // namespace AdminForm
