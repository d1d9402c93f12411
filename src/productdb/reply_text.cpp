#include "productdb/reply_text.h"

#include "common/windows1252.h"

#include <QByteArrayList>
#include <QStringDecoder>

namespace {

QString fromWindows1252(const QByteArray& bytes) {
    QString text(bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char byte : bytes) {
        *out++ = Windows1252::toChar(static_cast<unsigned char>(byte));
    }
    return text;
}

// Labels that browsers read as Windows-1252 (ISO-8859-1 and ASCII among them).
bool isWindows1252Label(const QByteArray& charset) {
    static const char* const labels[] = {"windows-1252", "cp1252",     "x-cp1252", "iso-8859-1",
                                         "iso8859-1",    "iso_8859-1", "latin1",   "l1",
                                         "us-ascii",     "ascii",      "cp819",    "ibm819"};
    for (const char* label : labels) {
        if (charset.compare(label, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace ReplyText {

QByteArray charsetOf(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts[i].trimmed();
        const qsizetype eq = part.indexOf('=');
        if (eq < 0 || part.left(eq).trimmed().compare("charset", Qt::CaseInsensitive) != 0) {
            continue;
        }
        QByteArray value = part.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        return value.trimmed();
    }
    return {};
}

QString decode(const QByteArray& bytes, const QByteArray& contentType, Extent extent) {
    // Stateless decoding reports an unfinished character at the end as an
    // error; stateful decoding keeps it back for bytes that will never come.
    const auto flags =
        extent == Whole ? QStringConverter::Flag::Stateless : QStringConverter::Flag::Default;
    const QByteArray charset = charsetOf(contentType);
    if (!charset.isEmpty()) {
        if (isWindows1252Label(charset)) {
            return fromWindows1252(bytes);
        }
        QStringDecoder declared(charset.constData(), flags);
        if (declared.isValid()) {
            return declared.decode(bytes);
        }
        // An unknown charset falls back to the rule for replies without one.
    }
    QStringDecoder utf8(QStringDecoder::Utf8, flags);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError()) {
        return text;
    }
    return fromWindows1252(bytes);
}

}  // namespace ReplyText
