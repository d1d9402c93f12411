#include "productdb/http_transfer.h"

#include "productdb/productdb_log.h"
#include "productdb/reply_text.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace {

// No text encoding takes more than four bytes per character (UTF-16 unit).
constexpr int kBytesPerChar = 4;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHttpScheme(const QString& scheme) {
    return scheme == u"http" || scheme == u"https";
}

// Qt's request line drops one of the slashes that begin a path when there
// are two or more (SERVER "host/" would go out as "GET /?..." instead of
// "GET //?..."). Where this Qt does so, one more slash makes the path go out
// as written.
QUrl keepLeadingSlashes(QUrl url) {
    static const bool folds =
        QUrl(QStringLiteral("http://h//"))
            .toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded |
                       QUrl::NormalizePathSegments) == "/";
    if (folds && url.path().startsWith(u"//")) {
        url.setPath(u'/' + url.path(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    return url;
}

}  // namespace

HttpTransfer::HttpTransfer(QObject* parent)
    : QObject(parent), manager_(new QNetworkAccessManager(this)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &HttpTransfer::onTimeout);
}

HttpTransfer::~HttpTransfer() {
    abort();
}

QUrl HttpTransfer::requestUrl(const QString& url) {
    static const QRegularExpression schemePrefix(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    QString text = url;
    const QRegularExpressionMatch scheme = schemePrefix.match(text);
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

void HttpTransfer::Execute(const QString& url) {
    if (StillExecuting()) {
        throw RequestStartError("still executing the last request");
    }
    const QUrl target = requestUrl(url);
    scheme_ = target.scheme().toLower();
    redirects_ = 0;
    contentType_.clear();
    body_.clear();
    text_.clear();
    errorCode_ = 0;
    get(target);
    timer_.start(timeout_);
}

void HttpTransfer::get(const QUrl& url) {
    url_ = url;
    QNetworkRequest request(keepLeadingSlashes(url));
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("wedgecast/" WEDGECAST_VERSION));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    // Redirects are followed in onReplyFinished, which checks scheme and count.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    reply_ = manager_->get(request);
    // Qt buffers no more than we keep, so a large reply is not read ahead.
    reply_->setReadBufferSize(static_cast<qint64>(chunkLimit_) * kBytesPerChar);
    connect(reply_, &QNetworkReply::readyRead, this, &HttpTransfer::onReadyRead);
    connect(reply_, &QNetworkReply::finished, this, &HttpTransfer::onReplyFinished);
}

void HttpTransfer::abort() {
    timer_.stop();
    dropReply();
}

void HttpTransfer::dropReply() {
    if (reply_ != nullptr) {
        QNetworkReply* reply = std::exchange(reply_, nullptr);
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void HttpTransfer::onReadyRead() {
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (isRedirect(status) && followRedirect()) {
        return;  // a redirect's own body is never looked at
    }
    if (status < 200 || status > 299) {
        end(status > 0 ? status : kNetworkFailed);  // its body is never looked at
        return;
    }
    const qint64 room = static_cast<qint64>(chunkLimit_) * kBytesPerChar - body_.size();
    if (room > 0) {
        body_ += reply_->read(room);
    }
    contentType_ = reply_->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    text_ = ReplyText::decode(body_, contentType_, ReplyText::Cut);
    if (holdsEnough()) {
        end(0);  // the rest of the reply is never looked at
    }
}

bool HttpTransfer::holdsEnough() const {
    return text_.size() >= chunkLimit_ ||
           body_.size() >= static_cast<qsizetype>(chunkLimit_) * kBytesPerChar;
}

void HttpTransfer::onReplyFinished() {
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (isRedirect(status) && followRedirect()) {
        return;
    }
    if (status != 0 && (status < 200 || status > 299)) {
        end(status);
    } else if (reply_->error() != QNetworkReply::NoError || status == 0) {
        end(kNetworkFailed);
    } else {
        onReadyRead();  // whatever arrived with the end
        if (reply_ != nullptr) {
            text_ = ReplyText::decode(body_, contentType_, ReplyText::Whole);
            end(0);
        }
    }
}

bool HttpTransfer::followRedirect() {
    const QUrl location = reply_->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!location.isValid()) {
        return false;  // a redirect status without a place to go: a failed request
    }
    const QUrl target = url_.resolved(location);
    if (++redirects_ > kMaxRedirects || target.scheme().toLower() != scheme_ ||
        target.host().isEmpty()) {
        qCInfo(lcProductDb).noquote() << "redirect not followed (another scheme, or more than"
                                      << kMaxRedirects << "redirects)";
        end(kRedirectRefused);
        return true;
    }
    dropReply();
    get(target);  // the request time-out keeps running
    return true;
}

void HttpTransfer::onTimeout() {
    end(kTimedOut);
}

void HttpTransfer::end(int errorCode) {
    errorCode_ = errorCode;
    if (errorCode != 0) {
        text_.clear();
    }
    abort();
    Q_EMIT finished();
}
