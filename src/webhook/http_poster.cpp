/*
 * Sends HTTP/1.1 POST requests one at a time over a socket kept between requests, and reports each
 * outcome through finished(). The constructor builds the fixed request head. post() reuses a
 * connected, quiet socket or opens a new one, and sendRequest() writes the head, Content-Length
 * and body once the socket is connected or encrypted. Each request gets a fresh HttpReplyReader;
 * onReadyRead and onConnectionEnded turn its state into a status, and the single-shot timer turns
 * silence into kTimedOut. end() is where busy_ is cleared and finished() is emitted, once per
 * request.
 */
#include "webhook/http_poster.h"

#include "productdb/http_transfer.h"

#include <QSslSocket>
#include <QTcpSocket>

namespace {

constexpr int kDefaultTimeoutMs = 10'000;
constexpr qsizetype kReplyBytesKept = 4096;

}  // namespace

HttpPoster::HttpPoster(QUrl url, const QList<QPair<QByteArray, QByteArray>>& headers,
                       QObject* parent)
    : QObject(parent), url_(std::move(url)) {
    const bool tls = url_.scheme() == u"https";
    const int port = url_.port(tls ? 443 : 80);
    const bool defaultPort = port == (tls ? 443 : 80);
    QByteArray host = url_.host(QUrl::EncodeUnicode).toLatin1();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    if (!defaultPort) {
        host += ':' + QByteArray::number(port);
    }
    head_ = "POST " + HttpTransfer::requestTarget(url_.toString()) + " HTTP/1.1\r\nHost: " + host +
            "\r\nUser-Agent: wedgecast/" WEDGECAST_VERSION
            "\r\nContent-Type: application/json\r\nAccept: */*\r\n";
    // Each given header is appended as it is, after the fixed ones.
    for (const auto& [name, value] : headers) {
        head_ += name + ": " + value + "\r\n";
    }
    timer_.setSingleShot(true);
    timer_.setInterval(kDefaultTimeoutMs);
    // The timer spans connect, send and reply. On expiry the socket is dropped too, so a late
    // reply cannot reach the next request.
    connect(&timer_, &QTimer::timeout, this, [this] {
        dropConnection();
        end(kTimedOut);
    });
}

HttpPoster::~HttpPoster() {
    dropConnection();
}

void HttpPoster::post(const QByteArray& body) {
    // One request at a time: finished() must have come before the next post().
    Q_ASSERT(!busy_);
    busy_ = true;
    body_ = body;
    timer_.start();
    // Unread bytes on an idle socket mean the stream is out of step, so such a connection is
    // replaced rather than reused.
    if (socket_ != nullptr && socket_->state() == QAbstractSocket::ConnectedState &&
        socket_->bytesAvailable() == 0) {
        reused_ = true;
        sendRequest();
        return;
    }
    reused_ = false;
    openConnection();
}

void HttpPoster::openConnection() {
    dropConnection();
    const bool tls = url_.scheme() == u"https";
    // The socket is a child of the poster; dropConnection() schedules its deletion.
    socket_ = tls ? new QSslSocket(this) : new QTcpSocket(this);
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket_, &QTcpSocket::readyRead, this, &HttpPoster::onReadyRead);
    connect(socket_, &QTcpSocket::disconnected, this, &HttpPoster::onConnectionEnded);
    connect(socket_, &QTcpSocket::errorOccurred, this, &HttpPoster::onConnectionEnded);
    const quint16 port = static_cast<quint16>(url_.port(tls ? 443 : 80));
    if (tls) {
        auto* ssl = static_cast<QSslSocket*>(socket_);
        // For TLS the request waits for the handshake, not just for the TCP connection.
        connect(ssl, &QSslSocket::encrypted, this, &HttpPoster::sendRequest);
        ssl->connectToHostEncrypted(url_.host(), port);
    } else {
        connect(socket_, &QTcpSocket::connected, this, &HttpPoster::sendRequest);
        socket_->connectToHost(url_.host(), port);
    }
}

void HttpPoster::sendRequest() {
    // A new reader per request, so nothing read for the previous reply carries over.
    reader_ = std::make_unique<HttpReplyReader>(kReplyBytesKept);
    replying_ = false;
    socket_->write(head_ + "Content-Length: " + QByteArray::number(body_.size()) + "\r\n\r\n" +
                   body_);
}

void HttpPoster::onReadyRead() {
    if (!busy_ || reader_ == nullptr) {
        socket_->readAll();  // nothing asked for: the connection is not to be trusted
        dropConnection();
        return;
    }
    // A reply has begun from here on, so a closed connection no longer counts as a stale kept one
    // (see onConnectionEnded).
    replying_ = true;
    reader_->readFrom(*socket_);
    if (reader_->state() == HttpReplyReader::State::Done) {
        const int status = reader_->status();
        reader_.reset();
        end(status);
    } else if (reader_->state() == HttpReplyReader::State::Failed) {
        lastError_ = QStringLiteral("not an HTTP reply");
        dropConnection();
        end(kNetworkFailed);
    }
}

void HttpPoster::onConnectionEnded() {
    if (!busy_) {
        dropConnection();  // an idle kept-alive connection the server closed
        return;
    }
    if (reader_ != nullptr) {
        // Bytes still buffered are read first. The reader is then told the stream ended, which
        // completes a reply whose end is marked only by the close.
        reader_->readFrom(*socket_);
        reader_->connectionClosed();
        if (reader_->state() == HttpReplyReader::State::Done) {
            const int status = reader_->status();
            dropConnection();
            end(status);
            return;
        }
    }
    // Only a reused connection that gave no reply byte is tried again. reused_ is cleared so that
    // the retry on a fresh connection cannot repeat.
    if (reused_ && !replying_) {
        // The server had closed the kept connection before it read the request.
        reused_ = false;
        openConnection();
        return;
    }
    lastError_ = socket_->errorString();
    dropConnection();
    end(kNetworkFailed);
}

void HttpPoster::dropConnection() {
    reader_.reset();
    if (socket_ == nullptr) {
        return;
    }
    QTcpSocket* socket = std::exchange(socket_, nullptr);
    // Disconnecting first keeps abort() from calling onConnectionEnded again. deleteLater is used
    // because this may run inside one of the socket's own signals.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void HttpPoster::end(int status) {
    // Ensures one post() produces only one outcome, for example when a time-out and a reply both
    // arrive.
    if (!busy_) {
        return;
    }
    timer_.stop();
    busy_ = false;
    body_.clear();
    Q_EMIT finished(status);
}
