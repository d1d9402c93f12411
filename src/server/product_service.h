// Answers the product database protocol: turns a request's query and the
// caller's address into the reply page, using the store and the accounts.
// Network-free, so every rule can be checked without a socket.
#pragma once

#include "common/log_throttle.h"
#include "server/login_throttle.h"
#include "server/product_protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHostAddress>
#include <functional>

class ProductStore;
class ProductUpstream;

class ProductService {
  public:
    explicit ProductService(ProductStore& store);

    // The reply page (UTF-8 HTML) to the query `encodedQuery` (as on the wire) from `peer`.
    QByteArray reply(QByteArrayView encodedQuery, const QHostAddress& peer);

    // Asks `upstream` (when set) about barcodes unknown here.
    void setUpstream(ProductUpstream* upstream) { upstream_ = upstream; }
    // As reply(), but the page goes to `answer`: at once, or later (within
    // the upstream's answer wait) when the upstream is asked.
    using Answer = std::function<void(const QByteArray& page)>;
    void answer(QByteArrayView encodedQuery, const QHostAddress& peer, const Answer& answer);
    enum class Login { Accepted, Refused, Throttled };
    // Checks an account's password, through the same per-address slow-down as
    // registrations (the admin page logs in with it); logs refusals.
    Login logIn(const QString& user, const QString& password, const QHostAddress& peer);

    // For tests: the clock (milliseconds since the epoch).
    std::function<qint64()> clock = [] { return QDateTime::currentMSecsSinceEpoch(); };

  private:
    // The page, or a null one when `later` will get it.
    QByteArray respond(QByteArrayView encodedQuery, const QHostAddress& peer, const Answer* later);
    QByteArray lookUp(const QString& barcode, const Answer* later);
    QByteArray registerProduct(const ProductProtocol::Registration& r, const QHostAddress& peer);
    QByteArray failed(const QString& why, const QString& user);

    ProductStore& store_;
    ProductUpstream* upstream_ = nullptr;
    LoginThrottle logins_;
    LogThrottle unknownLog_, badLookupLog_, registeredLog_, failedLog_, unauthorisedLog_,
        storeErrorLog_;
};
