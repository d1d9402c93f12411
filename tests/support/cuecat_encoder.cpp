#include "support/cuecat_encoder.h"

namespace {

const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-";

}  // namespace

QString encodeCueCatField(const QByteArray& bytes) {
    QString out;
    for (qsizetype i = 0; i < bytes.size(); i += 3) {
        const qsizetype n = qMin<qsizetype>(3, bytes.size() - i);
        quint32 bits = 0;
        for (qsizetype k = 0; k < 3; ++k) {
            const quint32 b = k < n ? (static_cast<quint8>(bytes[i + k]) ^ 67u) : 0u;
            bits = (bits << 8) | b;
        }
        for (qsizetype c = 0; c < n + 1; ++c) {
            out += QLatin1Char(kAlphabet[(bits >> (18 - 6 * c)) & 63u]);
        }
    }
    return out;
}

QString encodeCueCatRecord(const QString& serial, const QString& symbology, const QString& data) {
    return u'.' + encodeCueCatField(serial.toLatin1()) + u'.' +
           encodeCueCatField(symbology.toLatin1()) + u'.' + encodeCueCatField(data.toLatin1()) +
           u'.';
}
