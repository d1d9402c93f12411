// Reading the query strings of the product database protocol: values are
// form-encoded ("+" for a space, "%XX" for any other byte) and every byte is a
// Windows-1252 character, exactly as the client's encoder writes them.
#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>

namespace QueryDecoding {

// One form-encoded value as text. A "%" not followed by two hexadecimal
// digits stands for itself.
QString decodeValue(QByteArrayView encoded);

struct Field {
    QString key;
    QString value;
};

// The "&"-separated fields of a query, each split at its first "=" and both
// halves decoded; a field without "=" has the empty value.
QList<Field> fields(QByteArrayView query);

}  // namespace QueryDecoding
