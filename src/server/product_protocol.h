// The product database protocol as the server sees it: what a request's
// query asks for, and the reply pages. "GET /?<barcode>" looks a product up;
// "GET /?user=&pwd=&barcode=&desc=" registers one. Lookup replies carry the
// name between <body> and </body>, taken by clients exactly as it stands, so
// names go in unescaped; the reply declares UTF-8.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <variant>

namespace ProductProtocol {

struct Lookup {
    QString barcode;
};

struct Registration {
    QString user;
    QString password;
    QString barcode;
    QString description;
};

// A query that is neither; `reason` says why (it never holds a password).
struct Malformed {
    QString reason;
};

using Request = std::variant<Lookup, Registration, Malformed>;

// Reads a request from its query as sent on the wire (still form-encoded).
// A query without "=" is a lookup of the whole query; one with "=" must hold
// each of user, pwd, barcode and desc exactly once.
Request parse(QByteArrayView encodedQuery);

inline constexpr char kContentType[] = "text/html; charset=utf-8";
// The lookup's product text for an unknown barcode, and the registration
// reply words. Letter case counts.
inline constexpr char16_t kUnknown[] = u"FAILED";
inline constexpr char16_t kFailed[] = u"FAILED";
inline constexpr char16_t kUnauthorised[] = u"UNAUTHORISED";
inline constexpr char16_t kRegistered[] = u"OK";

// An HTML page whose <body> holds `text` exactly.
QByteArray page(const QString& text);

// Clients read only the first 1000 characters of a reply; a name longer than
// this would lose its closing marker behind them.
inline constexpr int kMaxNameChars = 900;
inline constexpr int kMaxBarcodeChars = 128;

// Why `name` cannot be stored as a product name (empty when it can): too
// long, empty, the unknown-barcode word itself, or holding the closing marker.
QString nameProblem(const QString& name);
// Why `barcode` cannot be a product's barcode (empty when it can).
QString barcodeProblem(const QString& barcode);

}  // namespace ProductProtocol
