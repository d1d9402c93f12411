#include "server/query_decoding.h"

#include "common/windows1252.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

namespace QueryDecoding {

QString decodeValue(QByteArrayView encoded) {
    QString text;
    text.reserve(encoded.size());
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '+') {
            text += u' ';
            continue;
        }
        if (c == '%' && i + 2 < encoded.size()) {
            const int high = hexValue(encoded[i + 1]);
            const int low = hexValue(encoded[i + 2]);
            if (high >= 0 && low >= 0) {
                text += Windows1252::toChar(static_cast<unsigned char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        text += Windows1252::toChar(static_cast<unsigned char>(c));
    }
    return text;
}

QList<Field> fields(QByteArrayView query) {
    QList<Field> result;
    qsizetype start = 0;
    while (start <= query.size()) {
        qsizetype end = query.indexOf('&', start);
        if (end < 0) {
            end = query.size();
        }
        const QByteArrayView field = query.sliced(start, end - start);
        const qsizetype eq = field.indexOf('=');
        if (eq < 0) {
            result.append({decodeValue(field), QString()});
        } else {
            result.append({decodeValue(field.first(eq)), decodeValue(field.sliced(eq + 1))});
        }
        start = end + 1;
    }
    return result;
}

}  // namespace QueryDecoding
