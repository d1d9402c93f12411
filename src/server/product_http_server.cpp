#include "server/product_http_server.h"

#include "server/admin_pages.h"
#include "server/admin_upload.h"
#include "server/admin_worker.h"

#include "server/product_protocol.h"
#include "server/product_service.h"
#include "server/server_log.h"

#include <malloc.h>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>

namespace {

using Adopt = std::function<bool(QTcpSocket*)>;

// Hands the HTTP server only the connections that `adopt` accepts and bounds.
template <typename Base>
class GuardedServer : public Base {
  public:
    GuardedServer(Adopt adopt, QObject* parent) : Base(parent), adopt_(std::move(adopt)) {}

    QTcpSocket* nextPendingConnection() override {
        while (QTcpSocket* socket = Base::nextPendingConnection()) {
            if (adopt_(socket)) {
                return socket;
            }
            socket->abort();
            socket->deleteLater();
        }
        return nullptr;
    }

  private:
    Adopt adopt_;
};

// Pages other than the protocol's.
void writeStatus(QHttpServerResponder& responder, QHttpServerResponder::StatusCode status,
                 const QByteArray& text) {
    responder.write(text + '\n', {{"Content-Type", "text/plain; charset=utf-8"}}, status);
}

// Qt HttpServer 6.4 drops a request target that starts with "//" (its URL
// parser takes the slashes for an empty authority), yet a SERVER setting that
// ends in a slash asks for exactly that. So each connection's latest request
// line is kept, as peeked before the HTTP server reads it.
constexpr char kRequestLineProperty[] = "wedgecast.requestLine";

void keepRequestLine(QTcpSocket* socket) {
    if (socket->peek(6) != "GET //") {
        return;
    }
    const QByteArray head = socket->peek(4096);
    const qsizetype end = head.indexOf("\r\n");
    if (end > 0) {
        socket->setProperty(kRequestLineProperty, head.left(end));
    }
}

// The target of a kept "GET //...?query HTTP/1.1" line: its path and raw query.
bool slashesTarget(QTcpSocket* socket, QString& path, QByteArray& query) {
    const QByteArray line = socket->property(kRequestLineProperty).toByteArray();
    socket->setProperty(kRequestLineProperty, QVariant());  // one use per line
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !parts[1].startsWith("//")) {
        return false;
    }
    const qsizetype mark = parts[1].indexOf('?');
    path = QString::fromLatin1(parts[1].left(mark));
    query = mark < 0 ? QByteArray() : parts[1].mid(mark + 1);
    return true;
}

QHostAddress plainAddress(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

}  // namespace

ProductHttpServer::ProductHttpServer(ProductService& service, QObject* parent)
    : QAbstractHttpServer(parent), service_(service) {
    uptime_.start();
}

bool ProductHttpServer::useTls(const QString& certificateFile, const QString& keyFile,
                               QString* error) {
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificateFile, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = u"no PEM certificate in " + certificateFile;
        return false;
    }
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = u"cannot read " + keyFile + u": " + file.errorString();
        return false;
    }
    const QByteArray pem = file.readAll();
    QSslKey key;
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem);
        if (!key.isNull()) {
            break;
        }
    }
    if (key.isNull()) {
        *error = u"no unencrypted PEM private key in " + keyFile;
        return false;
    }
    tlsConfiguration_ = QSslConfiguration::defaultConfiguration();
    tlsConfiguration_.setLocalCertificateChain(chain);
    tlsConfiguration_.setPrivateKey(key);
    tlsConfiguration_.setProtocol(QSsl::TlsV1_2OrLater);
    tlsConfiguration_.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls_ = true;
    return true;
}

bool ProductHttpServer::listenOn(const QHostAddress& address, quint16 port, QString* error) {
    const Adopt adopt = [this](QTcpSocket* socket) { return this->adopt(socket); };
    QTcpServer* server = nullptr;
    if (tls_) {
        auto* sslServer = new GuardedServer<QSslServer>(adopt, this);
        sslServer->setSslConfiguration(tlsConfiguration_);
        sslServer->setHandshakeTimeout(idleTimeoutMs_ / 3);
        server = sslServer;
    } else {
        server = new GuardedServer<QTcpServer>(adopt, this);
    }
    // A burst of new connections waits in the kernel rather than being dropped
    // (the client then retries only after a second).
    server->setListenBacklogSize(kListenBacklog);
    if (!server->listen(address, port)) {
        *error = QStringLiteral("cannot listen on %1 port %2: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(server->errorString());
        delete server;
        return false;
    }
    bind(server);
    port_ = server->serverPort();
    return true;
}

bool ProductHttpServer::evictIdlest() {
    QTcpSocket* idlest = nullptr;
    qint64 oldest = 0;
    for (auto it = lastActiveMs_.cbegin(); it != lastActiveMs_.cend(); ++it) {
        if (idlest == nullptr || it.value() < oldest) {
            idlest = it.key();
            oldest = it.value();
        }
    }
    if (idlest == nullptr) {
        return false;
    }
    lastActiveMs_.remove(idlest);  // its place is free now, though the socket goes later
    idlest->abort();
    return true;
}

void ProductHttpServer::forget(QTcpSocket* socket) {
    lastActiveMs_.remove(socket);
    // Each connection's buffers (up to kMaxBufferedBytes) are freed, but the
    // allocator keeps the pages; once a crowd has gone, hand them back.
    constexpr int kCrowd = 64;
    if (crowd_ >= kCrowd && lastActiveMs_.size() <= crowd_ / 8) {
        crowd_ = static_cast<int>(lastActiveMs_.size());
        malloc_trim(0);
    }
}

bool ProductHttpServer::adopt(QTcpSocket* socket) {
    if (lastActiveMs_.size() >= maxConnections_) {
        if (refusedLog_.tick()) {
            qCWarning(lcServer,
                      "%lld connections open: the one idle longest closed for one from %s "
                      "(%llu so far)",
                      static_cast<long long>(lastActiveMs_.size()),
                      qUtf8Printable(socket->peerAddress().toString()), refusedLog_.count());
        }
        if (!evictIdlest()) {
            return false;
        }
    }
    lastActiveMs_.insert(socket, uptime_.elapsed());
    crowd_ = std::max(crowd_, static_cast<int>(lastActiveMs_.size()));
    connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });
    const auto touch = [this, socket] {
        if (const auto it = lastActiveMs_.find(socket); it != lastActiveMs_.end()) {
            *it = uptime_.elapsed();
        }
    };
    connect(socket, &QIODevice::readyRead, this, touch);
    connect(socket, &QIODevice::bytesWritten, this, touch);
    // A request still unread when the buffer is full is never completed: the
    // peer stalls and the idle time-out ends it, so memory stays bounded.
    socket->setReadBufferSize(kMaxBufferedBytes);
    connect(socket, &QIODevice::readyRead, socket, [socket] { keepRequestLine(socket); });
    if (admin_ != nullptr) {
        // Runs before the HTTP server reads, so an upload can be taken over whole.
        connect(socket, &QIODevice::readyRead, socket, [this, socket] {
            if (AdminUpload::starts(socket)) {
                AdminUpload::takeOver(socket, this, *admin_, tls_);
            }
        });
    }
    auto* idle = new QTimer(socket);
    idle->setObjectName(QLatin1String(AdminUpload::kIdleTimerName));
    idle->setSingleShot(true);
    idle->setInterval(idleTimeoutMs_);
    connect(idle, &QTimer::timeout, socket, [this, socket] {
        if (idleLog_.tick()) {
            qCInfo(lcServer, "Idle connection from %s closed (%llu so far)",
                   qUtf8Printable(socket->peerAddress().toString()), idleLog_.count());
        }
        socket->abort();
    });
    // Only a reply restarts the time-out: a request trickling in a byte at a
    // time must still be complete within it.
    connect(socket, &QIODevice::bytesWritten, idle, qOverload<>(&QTimer::start));
    idle->start();
    return true;
}

bool ProductHttpServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    QString path = request.url().path();
    QByteArray query = request.url().query(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty() && !slashesTarget(socket, path, query)) {
        path = QStringLiteral("?");
    }
    if (admin_ != nullptr && AdminPages::serves(path)) {
        answerAdmin(request, path, std::move(responder), socket);
        return true;
    }
    // Only slashes: a SERVER setting that ends in one asks for "//".
    if (path.isEmpty() || path.count(u'/') != path.size()) {
        writeStatus(responder, QHttpServerResponder::StatusCode::NotFound, "Not found");
        return true;
    }
    if (request.method() != QHttpServerRequest::Method::Get) {
        responder.write("Only GET is served\n",
                        {{"Content-Type", "text/plain; charset=utf-8"}, {"Allow", "GET"}},
                        QHttpServerResponder::StatusCode::MethodNotAllowed);
        return true;
    }
    // A lookup that waits for the upstream is answered later, so the
    // responder is kept; the socket may be gone by then.
    auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
    const QPointer<QTcpSocket> alive(socket);
    service_.answer(
        query, plainAddress(request.remoteAddress()),
        [held, alive](const ProductService::Reply& reply) {
            if (!alive) {
                return;
            }
            if (reply.status != 200) {
                held->write(reply.page + '\n',
                            {{"Content-Type", "text/plain; charset=utf-8"},
                             {"Cache-Control", "no-store"},
                             {"Retry-After", "5"}},
                            static_cast<QHttpServerResponder::StatusCode>(reply.status));
                return;
            }
            // The page carries names as they are; a browser must not run anything in
            // it.
            held->write(reply.page, {{"Content-Type", ProductProtocol::kContentType},
                                     {"Cache-Control", "no-store"},
                                     {"X-Content-Type-Options", "nosniff"},
                                     {"Content-Security-Policy", "default-src 'none'"}});
        });
    return true;
}

void ProductHttpServer::answerAdmin(const QHttpServerRequest& request, const QString& path,
                                    QHttpServerResponder&& responder, QTcpSocket* socket) {
    AdminRequest admin;
    using Method = QHttpServerRequest::Method;
    switch (request.method()) {
        case Method::Get:
            admin.method = "GET";
            break;
        case Method::Post:
            admin.method = "POST";
            break;
        default:
            admin.method = "OTHER";
    }
    admin.path = path;
    admin.query = request.url().query(QUrl::FullyEncoded).toLatin1();
    admin.headers = request.headers();
    admin.body = request.body();
    admin.peer = plainAddress(request.remoteAddress());
    admin.tls = tls_;
    auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
    const QPointer<QTcpSocket> alive(socket);
    admin_->handle(admin, [held, alive](const AdminReply& reply) {
        if (!alive) {
            return;
        }
        held->writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
        for (const auto& [key, value] : reply.headers) {
            held->writeHeader(key, value);
        }
        held->writeHeader("Content-Length", QByteArray::number(reply.body.size()));
        held->writeBody(reply.body);
    });
}

void ProductHttpServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    writeStatus(responder, QHttpServerResponder::StatusCode::NotFound, "Not found");
}
