// The HTTP front of the product database: answers GET requests on "/" with
// the product service's pages, over plain HTTP or TLS. Qt HttpServer sets no
// limits of its own, so every connection is bounded here: how many may be
// open, how much unread request data each may hold, and how long it may go
// without a reply (a client sending a byte now and then does not keep it).
// When all places are taken, the connection idle longest gives its place to
// the new one, so clients that only hold connections open cannot lock out
// the ones that ask.
#pragma once

#include "common/log_throttle.h"

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QHttpServerResponder>
#include <QSslConfiguration>

class AdminWorker;
struct AdminRequest;
class ProductService;

class ProductHttpServer : public QAbstractHttpServer {
    Q_OBJECT

  public:
    static constexpr qint64 kMaxBufferedBytes =
        qint64{128} * 1024;  // beyond any request the client sends
    static constexpr int kIdleTimeoutMs = 30'000;
    static constexpr int kMaxConnections = 512;
    static constexpr int kListenBacklog = 1024;

    explicit ProductHttpServer(ProductService& service, QObject* parent = nullptr);

    // Serves over TLS with the PEM certificate (chain) and private key in
    // these files. False with `error` set when they cannot be used.
    bool useTls(const QString& certificateFile, const QString& keyFile, QString* error);
    bool tls() const { return tls_; }

    // Starts listening; port 0 picks a free port. False with `error` set.
    bool listenOn(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const { return port_; }

    int openConnections() const { return static_cast<int>(lastActiveMs_.size()); }

    // Serves the admin page under /admin/ too; set before listening.
    void setAdmin(AdminWorker* admin) { admin_ = admin; }

    // Lower bounds for tests; set before listening.
    void setLimits(int maxConnections, int idleTimeoutMs) {
        maxConnections_ = maxConnections;
        idleTimeoutMs_ = idleTimeoutMs;
    }

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

  private:
    void answerAdmin(const QHttpServerRequest& request, const QString& path,
                     QHttpServerResponder&& responder, QTcpSocket* socket);
    // Bounds a new connection; false when it must be refused.
    bool adopt(QTcpSocket* socket);
    // Closes the connection idle longest; false when there is none.
    bool evictIdlest();
    // A connection is gone: after a crowd of them, memory goes back to the system.
    void forget(QTcpSocket* socket);

    ProductService& service_;
    AdminWorker* admin_ = nullptr;
    bool tls_ = false;
    QSslConfiguration tlsConfiguration_;
    quint16 port_ = 0;
    QElapsedTimer uptime_;
    QHash<QTcpSocket*, qint64> lastActiveMs_;  // open connections, by time of last traffic
    int maxConnections_ = kMaxConnections;
    int idleTimeoutMs_ = kIdleTimeoutMs;
    int crowd_ = 0;  // most connections open since memory was last given back
    LogThrottle refusedLog_;
    LogThrottle idleLog_;
};
