#include "server/product_protocol.h"

#include "server/query_decoding.h"

namespace {

constexpr char kPageStart[] = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>";
constexpr char kPageEnd[] = "</body></html>\n";

}  // namespace

namespace ProductProtocol {

Request parse(QByteArrayView encodedQuery) {
    if (!encodedQuery.contains('=')) {
        return Lookup{QueryDecoding::decodeValue(encodedQuery)};
    }
    Registration r;
    QString* const slots[] = {&r.user, &r.password, &r.barcode, &r.description};
    const char16_t* const keys[] = {u"user", u"pwd", u"barcode", u"desc"};
    bool seen[4] = {};
    for (const QueryDecoding::Field& field : QueryDecoding::fields(encodedQuery)) {
        int index = -1;
        for (int i = 0; i < 4; ++i) {
            if (field.key == QStringView(keys[i])) {
                index = i;
            }
        }
        if (index < 0) {
            return Malformed{u"unexpected parameter \"" + field.key.left(32) + u'"'};
        }
        if (seen[index]) {
            return Malformed{u"parameter " + QStringView(keys[index]) + u" given twice"};
        }
        seen[index] = true;
        *slots[index] = field.value;
    }
    for (int i = 0; i < 4; ++i) {
        if (!seen[i]) {
            return Malformed{u"parameter " + QStringView(keys[i]) + u" missing"};
        }
    }
    return r;
}

QByteArray page(const QString& text) {
    return kPageStart + text.toUtf8() + kPageEnd;
}

QString nameProblem(const QString& name) {
    if (name.isEmpty()) {
        return QStringLiteral("empty name");
    }
    if (name.size() > kMaxNameChars) {
        return QStringLiteral("name longer than %1 characters").arg(kMaxNameChars);
    }
    if (name == QStringView(kUnknown)) {
        return QStringLiteral("name equal to the unknown-barcode reply");
    }
    if (name.contains(u"</body>")) {
        return QStringLiteral("name holding </body>");
    }
    return {};
}

QString barcodeProblem(const QString& barcode) {
    if (barcode.isEmpty()) {
        return QStringLiteral("empty barcode");
    }
    if (barcode.size() > kMaxBarcodeChars) {
        return QStringLiteral("barcode longer than %1 characters").arg(kMaxBarcodeChars);
    }
    for (const QChar ch : barcode) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) {
            return QStringLiteral("control character in barcode");
        }
    }
    return {};
}

}  // namespace ProductProtocol
