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

class ProductService {
  public:
    explicit ProductService(ProductStore& store);

    // The reply page (UTF-8 HTML) to the query `encodedQuery` (as on the wire) from `peer`.
    QByteArray reply(QByteArrayView encodedQuery, const QHostAddress& peer);

    enum class Login { Accepted, Refused, Throttled };
    // Checks an account's password, through the same per-address slow-down as
    // registrations (the admin page logs in with it); logs refusals.
    Login logIn(const QString& user, const QString& password, const QHostAddress& peer);

    // For tests: the clock (milliseconds since the epoch).
    std::function<qint64()> clock = [] { return QDateTime::currentMSecsSinceEpoch(); };

  private:
    QByteArray lookUp(const QString& barcode);
    QByteArray registerProduct(const ProductProtocol::Registration& r, const QHostAddress& peer);
    QByteArray failed(const QString& why, const QString& user);

    ProductStore& store_;
    LoginThrottle logins_;
    LogThrottle unknownLog_, badLookupLog_, registeredLog_, failedLog_, unauthorisedLog_,
        storeErrorLog_;
};
