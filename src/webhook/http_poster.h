// POSTs one JSON body at a time to one URL over a kept-alive HTTP/1.1
// connection (TLS for https://), reading the reply with the project's bounded
// reply reader. A request is never sent twice by the poster itself, except
// once on a fresh connection when a kept-alive one turns out closed before
// any reply byte came.
#pragma once

#include "productdb/http_reply_reader.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <memory>

class QTcpSocket;

class HttpPoster : public QObject {
    Q_OBJECT

  public:
    // Besides an HTTP status (100-599), what finished() may carry.
    static constexpr int kTimedOut = 1000;
    static constexpr int kNetworkFailed = 1001;  // refused, reset, TLS, not HTTP...

    HttpPoster(QUrl url, const QList<QPair<QByteArray, QByteArray>>& headers,
               QObject* parent = nullptr);
    ~HttpPoster() override;

    // Bounds each request from its start to the end of its reply.
    void setTimeout(int ms) { timer_.setInterval(ms); }
    // Starts a POST of `body` as application/json; one at a time.
    void post(const QByteArray& body);
    bool isBusy() const { return busy_; }
    // Why the last request ended in kNetworkFailed (refused, TLS, ...).
    const QString& lastError() const { return lastError_; }

  Q_SIGNALS:
    // Once per post(): the reply's status, kTimedOut or kNetworkFailed.
    void finished(int status);

  private:
    void openConnection();
    void sendRequest();
    void onReadyRead();
    void onConnectionEnded();
    void dropConnection();
    void end(int status);

    QUrl url_;
    QByteArray head_;  // request line and headers up to Content-Length
    QTimer timer_;
    QTcpSocket* socket_ = nullptr;
    std::unique_ptr<HttpReplyReader> reader_;
    QByteArray body_;
    bool busy_ = false;
    bool reused_ = false;  // sent over a connection kept from an earlier request
    bool replying_ = false;
    QString lastError_;  // the reply's first bytes came
};
