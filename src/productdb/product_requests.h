// The product database's request URLs and the reading of its replies, apart
// from any network so they can be checked on their own.
#pragma once

#include <QString>

namespace ProductRequests {

// SERVER, "/?", then the encoded barcode as the whole query. SERVER is used
// exactly as configured. Throws what URLEncode throws.
QString lookupUrl(const QString& server, const QString& barcode);

// SERVER, "/?user=", "&pwd=", "&barcode=", "&desc=", each value encoded, all
// four always present in this order. Throws what URLEncode throws.
QString registrationUrl(const QString& server, const QString& user, const QString& password,
                        const QString& barcode, const QString& description);

// The text between the first "<body>" and the first "</body>" behind it,
// exactly as it stands; the empty text when either marker is missing.
QString lookupReplyProduct(const QString& reply);

// The lookup's product text that means "the database does not know the barcode".
inline constexpr char16_t kUnknownProduct[] = u"FAILED";

// Words of a registration reply; either may appear anywhere, both may.
inline bool registrationUnauthorised(const QString& reply) {
    return reply.contains(u"UNAUTHORISED");
}
inline bool registrationFailed(const QString& reply) {
    return reply.contains(u"FAILED");
}

}  // namespace ProductRequests
