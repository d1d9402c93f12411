// Posts every scan's JSON to one webhook, in order, through a queue of its own
// on disk (so a dead webhook holds up no other output and loses nothing).
// A 2xx reply delivers the scan; 408, 429, 5xx, a time-out or a failed
// connection retry it after a back-off (1 s, doubling to 60 s); any other
// status drops it, with a warning naming the status.
#pragma once

#include "common/log_throttle.h"
#include "common/scan_queue.h"
#include "webhook/http_poster.h"

#include <QObject>
#include <QTimer>
#include <QUrl>

class WebhookOutput : public QObject {
    Q_OBJECT

  public:
    static constexpr int kFirstRetryMs = 1'000;
    static constexpr int kLastRetryMs = 60'000;

    WebhookOutput(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                  const QString& queuePath, QObject* parent = nullptr);

    // The queue file for `url` in `folder`: one per webhook address.
    static QString queuePathFor(const QString& folder, const QUrl& url);
    // Queue files in `folder` that still hold something but belong to none
    // of `urls` (an address since changed or removed).
    static QStringList forgottenQueues(const QString& folder, const QList<QUrl>& urls);

    // Opens the queue and sends what waits in it.
    void start();
    // Queues one scan's JSON and sends it as soon as the ones before it are delivered.
    void publish(const QByteArray& json);

    void setFirstRetry(int ms) { firstRetryMs_ = retryMs_ = ms; }
    void setRequestTimeout(int ms) { poster_.setTimeout(ms); }
    const ScanQueue& queue() const { return queue_; }
    // The address as logged: no password, no query (it may hold a token).
    QString shownUrl() const;

  Q_SIGNALS:
    void delivered();
    void dropped(int status);

  private:
    void sendNext();
    void onFinished(int status);

    QUrl url_;
    ScanQueue queue_;
    HttpPoster poster_;
    QTimer retryTimer_;
    int firstRetryMs_ = kFirstRetryMs;
    int retryMs_ = kFirstRetryMs;
    quint64 sendingSeq_ = 0;
    bool failing_ = false;
    LogThrottle dropLog_;
};

// Whether a reply status (or HttpPoster's failure codes) is worth a retry.
bool webhookShouldRetry(int status);
