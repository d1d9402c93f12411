#include "productdb/http_transfer.h"

#include "common/log_throttle.h"
#include "productdb/productdb_log.h"
#include "productdb/reply_text.h"

#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>

namespace {

// No text encoding takes more than four bytes per character (UTF-16 unit).
constexpr int kBytesPerChar = 4;
// What the socket may hold unread: the reply reader takes only what it needs.
constexpr qint64 kSocketBufferBytes = 64 * 1024LL;

const QRegularExpression& schemePrefix() {
    static const QRegularExpression prefix(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return prefix;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHttpScheme(const QString& scheme) {
    return scheme == u"http" || scheme == u"https";
}

// "host", "host:port" or "[v6]:port" for the Host header.
QByteArray hostHeader(const QUrl& url) {
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    if (url.port() != -1) {
        host += ':' + QByteArray::number(url.port());
    }
    return host;
}

// A target QUrl resolved for a redirect, as its path and query.
QByteArray targetOf(const QUrl& url) {
    QByteArray target =
        url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    return target.startsWith('/') ? target : '/' + target;
}

}  // namespace

HttpTransfer::HttpTransfer(QObject* parent) : QObject(parent) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &HttpTransfer::onTimeout);
}

HttpTransfer::~HttpTransfer() {
    abort();
}

QUrl HttpTransfer::requestUrl(const QString& url) {
    QString text = url;
    const QRegularExpressionMatch scheme = schemePrefix().match(text);
    if (!scheme.hasMatch()) {
        text = u"http://" + text;
    } else if (!isHttpScheme(scheme.captured().chopped(3).toLower())) {
        throw RequestStartError("not an http or https address");
    }
    QUrl result(text, QUrl::StrictMode);
    if (!result.isValid() || result.host().isEmpty()) {
        throw RequestStartError("not a valid address");
    }
    return result;
}

QByteArray HttpTransfer::requestTarget(const QString& url) {
    const QRegularExpressionMatch scheme = schemePrefix().match(url);
    const qsizetype authority = scheme.hasMatch() ? scheme.capturedLength() : 0;
    qsizetype start = url.size();
    for (const char16_t mark : {u'/', u'?', u'#'}) {
        const qsizetype at = url.indexOf(mark, authority);
        if (at >= 0 && at < start) {
            start = at;
        }
    }
    const qsizetype fragment = url.indexOf(u'#', start);
    const QByteArray written = url.mid(start, fragment < 0 ? -1 : fragment - start).toUtf8();
    QByteArray target = written.startsWith('/') ? QByteArray() : QByteArray("/");
    static const char hexDigits[] = "0123456789ABCDEF";
    for (const char byte : written) {
        const auto code = static_cast<unsigned char>(byte);
        if (code <= 0x20 || code >= 0x7F) {
            target += '%';
            target += hexDigits[code >> 4];
            target += hexDigits[code & 0xF];
        } else {
            target += byte;
        }
    }
    return target;
}

void HttpTransfer::Execute(const QString& url) {
    if (StillExecuting()) {
        throw RequestStartError("still executing the last request");
    }
    const QUrl target = requestUrl(url);
    scheme_ = target.scheme().toLower();
    redirects_ = 0;
    text_.clear();
    errorCode_ = 0;
    timer_.start(timeout_);  // first: a connection may fail while it is being started
    get(target, requestTarget(url));
}

void HttpTransfer::get(const QUrl& url, const QByteArray& target) {
    url_ = url;
    target_ = target;
    reader_ =
        std::make_unique<HttpReplyReader>(static_cast<qsizetype>(chunkLimit_) * kBytesPerChar);
    const bool tls = scheme_ == u"https";
    socket_ = tls ? new QSslSocket(this) : new QTcpSocket(this);
    socket_->setReadBufferSize(kSocketBufferBytes);
    connect(socket_, &QTcpSocket::readyRead, this, &HttpTransfer::onReadyRead);
    connect(socket_, &QTcpSocket::disconnected, this, &HttpTransfer::onConnectionEnded);
    connect(socket_, &QTcpSocket::errorOccurred, this, &HttpTransfer::onConnectionEnded);
    const quint16 port = static_cast<quint16>(url.port(tls ? 443 : 80));
    if (tls) {
        auto* ssl = static_cast<QSslSocket*>(socket_);
        connect(ssl, &QSslSocket::encrypted, this, &HttpTransfer::sendRequest);
        ssl->connectToHostEncrypted(url.host(), port);
    } else {
        connect(socket_, &QTcpSocket::connected, this, &HttpTransfer::sendRequest);
        socket_->connectToHost(url.host(), port);
    }
}

void HttpTransfer::sendRequest() {
    socket_->write("GET " + target_ + " HTTP/1.1\r\nHost: " + hostHeader(url_) +
                   "\r\nUser-Agent: wedgecast/" WEDGECAST_VERSION
                   "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

void HttpTransfer::abort() {
    timer_.stop();
    dropConnection();
}

void HttpTransfer::dropConnection() {
    if (socket_ != nullptr) {
        QTcpSocket* socket = std::exchange(socket_, nullptr);
        socket->disconnect(this);
        socket->abort();  // closed at once: nothing of it stays behind
        socket->deleteLater();
    }
}

void HttpTransfer::onReadyRead() {
    reader_->readFrom(*socket_);
    using State = HttpReplyReader::State;
    const State state = reader_->state();
    if (state == State::Failed) {
        end(reader_->failure() == HttpReplyReader::Failure::HeadTooLarge ? kHeadTooLarge
                                                                         : kNetworkFailed);
        return;
    }
    if (state == State::Head) {
        return;
    }
    const int status = reader_->status();
    if (isRedirect(status) && followRedirect(reader_->location())) {
        return;  // a redirect's own body is never looked at
    }
    if (status < 200 || status > 299) {
        end(status);  // its body is never looked at
        return;
    }
    if (state == State::Done) {
        // Decided over the whole kept body, never over what has arrived so far.
        text_ = ReplyText::decode(reader_->body(), reader_->contentType(),
                                  reader_->cut() ? ReplyText::Cut : ReplyText::Whole);
        end(0);  // any rest of the reply is never read
    }
}

void HttpTransfer::onConnectionEnded() {
    if (socket_ == nullptr) {
        return;
    }
    if (socket_->bytesAvailable() > 0) {
        onReadyRead();
        if (socket_ == nullptr) {
            return;
        }
    }
    // A close ends a body without a length; a reset or any other error does not.
    if (socket_->error() == QAbstractSocket::RemoteHostClosedError ||
        socket_->state() == QAbstractSocket::UnconnectedState) {
        reader_->connectionClosed();
    }
    if (reader_->state() == HttpReplyReader::State::Done) {
        onReadyRead();
    } else {
        end(kNetworkFailed);
    }
}

bool HttpTransfer::followRedirect(const QByteArray& location) {
    const QUrl relative = QUrl::fromEncoded(location);
    if (location.isEmpty() || !relative.isValid()) {
        return false;  // a redirect status without a place to go: a failed request
    }
    const QUrl target = url_.resolved(relative);
    if (++redirects_ > kMaxRedirects || target.scheme().toLower() != scheme_ ||
        target.host().isEmpty()) {
        static LogThrottle throttle;  // one line per request would flood the log
        if (throttle.tick()) {
            qCInfo(lcProductDb).noquote()
                << "redirect not followed (another scheme, or more than" << kMaxRedirects
                << "redirects), seen" << throttle.count() << "times";
        }
        end(kRedirectRefused);
        return true;
    }
    dropConnection();
    get(target, targetOf(target));  // the request time-out keeps running
    return true;
}

void HttpTransfer::onTimeout() {
    if (StillExecuting()) {
        end(kTimedOut);
    }
}

void HttpTransfer::end(int errorCode) {
    errorCode_ = errorCode;
    if (errorCode != 0) {
        text_.clear();
    }
    abort();
    reader_.reset();
    Q_EMIT finished();
}
