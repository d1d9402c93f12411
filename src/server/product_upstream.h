// Asks a remote products API (the Open Food Facts JSON API) for the names of
// barcodes unknown here. Hits become local products marked as from upstream;
// misses are remembered for a day so they are not asked again. It keeps to a
// request rate, and a caller hears back within a short wait even when the
// upstream is slower: a later answer is still kept for the next lookup.
#pragma once

#include "common/log_throttle.h"

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class ProductStore;
class QNetworkReply;

class ProductUpstream : public QObject {
    Q_OBJECT

  public:
    static constexpr int kDefaultRatePerMinute = 10;
    static constexpr qint64 kMissMemoryMs = qint64{24} * 3600 * 1000;
    static constexpr int kAnswerWaitMs = 3000;
    static constexpr int kTransferTimeoutMs = 30'000;
    static constexpr qint64 kMaxReplyBytes = qint64{256} * 1024;

    // `base` is the API's root, such as https://world.openfoodfacts.org.
    ProductUpstream(ProductStore& store, QUrl base, int ratePerMinute, QObject* parent = nullptr);

    // The name, or nothing when the upstream does not know it or has not answered in time.
    using Done = std::function<void(const std::optional<QString>& name)>;
    // Asks for `barcode`; `done` is called once, within the answer wait. False
    // (and `done` never called) when the upstream is not asked: a barcode it
    // cannot hold, a recent miss, or the rate limit reached.
    bool ask(const QString& barcode, Done done);

    static QByteArray userAgent();

    // For tests.
    void setAnswerWaitMs(int ms) { answerWaitMs_ = ms; }
    std::function<qint64()> clock;

  private:
    using Waiter = std::shared_ptr<Done>;
    static void tell(const Waiter& waiter, const std::optional<QString>& name);
    bool withinRate(qint64 now);
    void finished(QNetworkReply* reply, const QString& barcode);

    ProductStore& store_;
    QUrl base_;
    int ratePerMinute_;
    int answerWaitMs_ = kAnswerWaitMs;
    QNetworkAccessManager network_;
    QList<qint64> sentMs_;                   // requests of the last minute
    QHash<QString, QList<Waiter>> pending_;  // barcode -> callers waiting for it
    LogThrottle rateLog_, failureLog_, hitLog_;
};
