#include "productdb/product_requests.h"

#include "productdb/modxpl.h"

namespace ProductRequests {

QString lookupUrl(const QString& server, const QString& barcode) {
    return server + u"/?" + modxPL::URLEncode(barcode);
}

QString registrationUrl(const QString& server, const QString& user, const QString& password,
                        const QString& barcode, const QString& description) {
    return server + u"/?user=" + modxPL::URLEncode(user) + u"&pwd=" + modxPL::URLEncode(password) +
           u"&barcode=" + modxPL::URLEncode(barcode) + u"&desc=" + modxPL::URLEncode(description);
}

QString lookupReplyProduct(const QString& reply) {
    static const QString open = QStringLiteral("<body>");
    static const QString close = QStringLiteral("</body>");
    const qsizetype start = reply.indexOf(open);
    if (start < 0) {
        return {};
    }
    const qsizetype from = start + open.size();
    const qsizetype end = reply.indexOf(close, from);
    if (end < 0) {
        return {};
    }
    return reply.mid(from, end - from);
}

}  // namespace ProductRequests
