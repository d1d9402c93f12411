// One HTTP transfer role (lookup or registration): its own network access
// manager, one GET at a time, a request time-out over the whole request, and
// only the start of the reply kept.
#pragma once

#include "common/runtime_errors.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;

// A request could not be started: its URL is not an http(s) URL, or the
// transfer still carries a request.
class RequestStartError : public RuntimeError {
  public:
    using RuntimeError::RuntimeError;
};

class HttpTransfer : public QObject {
    Q_OBJECT

  public:
    // Error codes besides 0 (the request ended with a 2xx reply). A non-2xx
    // reply gives its HTTP status (100-599) instead.
    static constexpr int kTimedOut = 1000;
    static constexpr int kNetworkFailed = 1001;    // no reply: refused, reset, DNS...
    static constexpr int kRedirectRefused = 1002;  // to another scheme, or too many
    static constexpr int kMaxRedirects = 5;

    explicit HttpTransfer(QObject* parent = nullptr);
    ~HttpTransfer() override;

    // Bounds every later request from its start to its end.
    void setRequestTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds requestTimeout() const { return timeout_; }

    // The most characters GetChunk will be asked for; the transfer keeps no
    // more of a reply than that many characters can take, and ends a reply
    // early once it holds them.
    void setChunkLimit(int maxChars) { chunkLimit_ = maxChars; }

    // Starts a GET. A URL without a scheme is reached over http://; one that
    // starts with http:// or https:// is used as it is. Throws
    // RequestStartError for anything else that is not a valid URL with a
    // host, and while a request is still executing. Returns at once.
    void Execute(const QString& url);

    bool StillExecuting() const { return reply_ != nullptr; }

    // Of the last request that ended: 0 when it ended with a 2xx reply.
    int ErrorCode() const { return errorCode_; }

    // The reply body from its beginning, at most `maxChars` characters.
    QString GetChunk(int maxChars) const { return text_.left(maxChars); }

    // Ends the running request, if any, without `finished`.
    void abort();

    // The URL Execute would request for `url` (scheme rule and checks above).
    static QUrl requestUrl(const QString& url);

  Q_SIGNALS:
    // The request ended: reply, failure or time-out. Once per Execute,
    // unless abort() comes first.
    void finished();

  private:
    void onReadyRead();
    void get(const QUrl& url);
    // Lets go of the current reply without hearing from it again.
    void dropReply();
    // Follows the current reply's redirect, or ends the request when it may
    // not be followed; false when the reply names no target.
    bool followRedirect();
    void onReplyFinished();
    void onTimeout();
    bool holdsEnough() const;
    void end(int errorCode);

    QNetworkAccessManager* manager_;
    QTimer timer_;
    std::chrono::milliseconds timeout_{10000};
    int chunkLimit_ = 1000;

    QNetworkReply* reply_ = nullptr;
    QUrl url_;  // of the current request, which relative redirects resolve against
    QString scheme_;
    int redirects_ = 0;
    QByteArray contentType_;
    QByteArray body_;
    QString text_;
    int errorCode_ = 0;
};
