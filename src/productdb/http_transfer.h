// One HTTP transfer role (lookup or registration): one GET at a time over
// its own connection, a request time-out over the whole request, and only
// the start of the reply read and kept.
//
// A small HTTP/1.1 client of its own rather than QNetworkAccessManager: that
// reads reply headers without any bound, sends a request again by itself
// after a broken connection (a registration would be made twice), rewrites
// the path ("/a/../b/" goes out as "/b/"), and keeps reading a given-up reply
// on its own thread, which holds up the next request.
#pragma once

#include "common/runtime_errors.h"
#include "productdb/http_reply_reader.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <memory>

class QTcpSocket;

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
    static constexpr int kNetworkFailed = 1001;    // no reply: refused, reset, DNS, not HTTP...
    static constexpr int kRedirectRefused = 1002;  // to another scheme, or too many
    static constexpr int kHeadTooLarge = 1003;     // see HttpReplyReader::kMaxHeadBytes
    static constexpr int kMaxRedirects = 5;

    explicit HttpTransfer(QObject* parent = nullptr);
    ~HttpTransfer() override;

    // Bounds every later request from its start to its end.
    void setRequestTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds requestTimeout() const { return timeout_; }

    // The most characters GetChunk will be asked for; the transfer reads and
    // keeps no more of a reply body than that many characters can take (four
    // bytes each), and ends the request once it holds that many bytes. The
    // bytes become text only then, or at the end of the reply, so the same
    // reply always gives the same text however it arrives.
    void setChunkLimit(int maxChars) { chunkLimit_ = maxChars; }

    // Starts a GET. A URL without a scheme is reached over http://; one that
    // starts with http:// or https:// is used as it is. Throws
    // RequestStartError for anything else that is not a valid URL with a
    // host, and while a request is still executing. Returns at once. The
    // request is sent once, never repeated; its path and query go out as
    // written in `url` (see requestTarget).
    void Execute(const QString& url);

    bool StillExecuting() const { return socket_ != nullptr; }

    // Of the last request that ended: 0 when it ended with a 2xx reply.
    int ErrorCode() const { return errorCode_; }

    // The reply body from its beginning, at most `maxChars` characters.
    QString GetChunk(int maxChars) const { return text_.left(maxChars); }

    // Ends the running request, if any, without `finished`.
    void abort();

    // The URL Execute would request for `url` (scheme rule and checks above).
    static QUrl requestUrl(const QString& url);
    // What the request line carries for `url`: everything after the host and
    // port as written, up to a "#"; only bytes that cannot stand in a request
    // line (controls, space, non-ASCII) are percent-encoded.
    static QByteArray requestTarget(const QString& url);

  Q_SIGNALS:
    // The request ended: reply, failure or time-out. Once per Execute,
    // unless abort() comes first.
    void finished();

  private:
    void get(const QUrl& url, const QByteArray& target);
    void sendRequest();
    void onReadyRead();
    void onConnectionEnded();
    // Lets go of the current connection without hearing from it again.
    void dropConnection();
    // Follows the current reply's redirect, or ends the request when it may
    // not be followed; false when the reply names no target.
    bool followRedirect(const QByteArray& location);
    void onTimeout();
    void end(int errorCode);

    QTimer timer_;
    std::chrono::milliseconds timeout_{10000};
    int chunkLimit_ = 1000;

    QTcpSocket* socket_ = nullptr;
    std::unique_ptr<HttpReplyReader> reader_;  // of the current reply
    QUrl url_;  // of the current request, which relative redirects resolve against
    QByteArray target_;
    QString scheme_;
    int redirects_ = 0;
    QString text_;
    int errorCode_ = 0;
};
