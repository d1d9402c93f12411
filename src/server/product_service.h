// Answers the product database protocol: turns a request's query and the
// caller's address into the reply page. Runs on the event thread; the
// database work and the password checks go to the store's worker threads,
// and the answer comes back on the event thread.
#pragma once

#include "common/log_throttle.h"
#include "server/login_throttle.h"
#include "server/product_protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <functional>
#include <mutex>

class ProductStore;
class ProductUpstream;
struct StorePools;

class ProductService : public QObject {
    Q_OBJECT

  public:
    explicit ProductService(StorePools& pools, QObject* parent = nullptr);

    // A reply: the protocol's page (status 200), or an HTTP error when the
    // server cannot answer (its database unreadable, or too busy).
    struct Reply {
        int status = 200;
        QByteArray page;
    };
    using Answer = std::function<void(const Reply& reply)>;
    // Answers the query `encodedQuery` (as on the wire) from `peer`, later, on this thread.
    void answer(QByteArrayView encodedQuery, const QHostAddress& peer, const Answer& answer);
    // The same, waiting for the answer and for the writes it made (for tests).
    Reply reply(QByteArrayView encodedQuery, const QHostAddress& peer);

    // Asks `upstream` (when set) about barcodes unknown here.
    void setUpstream(ProductUpstream* upstream) { upstream_ = upstream; }

    enum class Login { Accepted, Refused, Throttled };
    // Checks an account's password on the calling thread with its `store`,
    // through the same per-address slow-down as registrations (the admin
    // page logs in with it); logs refusals. Thread-safe.
    Login logIn(const QString& user, const QString& password, const QHostAddress& peer,
                ProductStore& store);

    // For tests: the clock (milliseconds since the epoch).
    std::function<qint64()> clock = [] { return QDateTime::currentMSecsSinceEpoch(); };

  private:
    void lookUp(const QString& barcode, const Answer& answer);
    void unknown(const QString& barcode, const Answer& answer);
    void registerProduct(const ProductProtocol::Registration& r, const QHostAddress& peer,
                         const Answer& answer);
    // Counts a refused or accepted check (under the mutex); logs refusals.
    void checked(bool valid, bool userExists, const QString& user, const QHostAddress& peer);
    void save(const ProductProtocol::Registration& r, const Answer& answer);
    Reply failed(const QString& why, const QString& user);
    Reply storeError(const QString& what, const QString& error);

    StorePools& pools_;
    ProductUpstream* upstream_ = nullptr;
    std::mutex loginsMutex_;  // logins_ and unauthorisedLog_: the admin page's thread uses them too
    LoginThrottle logins_;
    LogThrottle unauthorisedLog_;
    LogThrottle unknownLog_, badLookupLog_, registeredLog_, failedLog_, storeErrorLog_, busyLog_;
    LogThrottle unrecordedLog_;  // on the writer thread only
};
