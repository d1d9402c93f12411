/*
 * Delivers scans to one webhook in queue order, one request at a time. publish() appends to the
 * ScanQueue and calls sendNext(), which posts the oldest pending entry unless a request or a
 * back-off is already running. onFinished() acknowledges the entry on 2xx or on a permanent
 * refusal; otherwise it starts retryTimer_, whose timeout calls sendNext() again. failing_ makes
 * the outage warning and the recovery note appear once each per outage.
 */
#include "webhook/webhook_output.h"

#include "webhook/webhook_log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

Q_LOGGING_CATEGORY(lcWebhook, "wedgecast.webhook", QtInfoMsg)

namespace {

// Text for the logs. kNetworkFailed falls back to a fixed text when the poster recorded no error.
QString describe(int status, const HttpPoster& poster) {
    if (status == HttpPoster::kTimedOut) {
        return QStringLiteral("no answer in time");
    }
    if (status == HttpPoster::kNetworkFailed) {
        return poster.lastError().isEmpty() ? QStringLiteral("no HTTP reply") : poster.lastError();
    }
    return QStringLiteral("HTTP ") + QString::number(status);
}

}  // namespace

bool webhookShouldRetry(int status) {
    // The poster's kTimedOut (1000) and kNetworkFailed (1001) are above 500, so they are retried
    // too.
    return status == 408 || status == 429 || status >= 500;
}

WebhookOutput::WebhookOutput(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                             const QString& queuePath, QObject* parent)
    : QObject(parent), url_(url), queue_(queuePath), poster_(url, headers) {
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &WebhookOutput::sendNext);
    connect(&poster_, &HttpPoster::finished, this, &WebhookOutput::onFinished);
}

QString WebhookOutput::queuePathFor(const QString& folder, const QUrl& url) {
    // The file is named after the first 12 hex digits of the SHA-1 of the encoded URL, so the same
    // address always finds the same file.
    const QByteArray hash =
        QCryptographicHash::hash(url.toEncoded(), QCryptographicHash::Sha1).toHex().left(12);
    return QDir(folder).filePath(QStringLiteral("webhook-queue-") + QString::fromLatin1(hash) +
                                 QStringLiteral(".bin"));
}

QStringList WebhookOutput::forgottenQueues(const QString& folder, const QList<QUrl>& urls) {
    QStringList inUse;
    for (const QUrl& url : urls) {
        inUse << QFileInfo(queuePathFor(folder, url)).fileName();
    }
    QStringList out;
    const QFileInfoList files =
        QDir(folder).entryInfoList({QStringLiteral("webhook-queue-*.bin")}, QDir::Files);
    for (const QFileInfo& file : files) {
        // Empty files are left out; only queues still holding bytes are reported.
        if (file.size() > 0 && !inUse.contains(file.fileName())) {
            out << file.filePath();
        }
    }
    return out;
}

QString WebhookOutput::shownUrl() const {
    return url_.toString(QUrl::RemovePassword | QUrl::RemoveQuery);
}

void WebhookOutput::start() {
    QString error;
    // A queue that fails to open still takes scans, but only in memory.
    if (!queue_.open(&error)) {
        qCWarning(lcWebhook).noquote()
            << QStringLiteral("cannot open the webhook queue %1 (%2); scans wait in memory only")
                   .arg(queue_.path(), error);
    }
    if (!queue_.isEmpty()) {
        qCInfo(lcWebhook).noquote()
            << queue_.size() << "scans wait to be posted to the webhook" << shownUrl();
    }
    // Sends whatever the queue already holds.
    sendNext();
}

void WebhookOutput::publish(const QByteArray& json) {
    queue_.append(QString(), json);
    sendNext();
    // When the poster is free, the request for the new scan starts before the queue file is
    // synced.
    queue_.sync();
}

void WebhookOutput::sendNext() {
    if (poster_.isBusy() || retryTimer_.isActive() || queue_.isEmpty()) {
        return;
    }
    // The oldest pending entry goes first. Its seq is kept so that the reply acknowledges exactly
    // that entry.
    const ScanQueue::Entry& next = queue_.pending().front();
    sendingSeq_ = next.seq;
    poster_.post(next.payload);
}

void WebhookOutput::onFinished(int status) {
    if (status >= 200 && status < 300) {
        if (failing_) {
            failing_ = false;
            qCInfo(lcWebhook).noquote() << "the webhook" << shownUrl() << "takes scans again";
        }
        // A success resets the back-off to its first step.
        retryMs_ = firstRetryMs_;
        queue_.acknowledge(sendingSeq_);
        Q_EMIT delivered();
        sendNext();
        return;
    }
    if (webhookShouldRetry(status)) {
        if (!failing_) {
            failing_ = true;
            qCWarning(lcWebhook).noquote()
                << QStringLiteral("the webhook %1 fails (%2): scans wait and are tried again")
                       .arg(shownUrl(), describe(status, poster_));
        }
        // The wait uses the current step, then the step doubles up to kLastRetryMs. With a first
        // step of 1000 ms the waits are 1, 2, 4, 8, 16 and 32 s, then 60 s (64 capped).
        retryTimer_.start(retryMs_);
        retryMs_ = std::min(retryMs_ * 2, kLastRetryMs);
        return;
    }
    // The webhook refuses this scan for good (404, 401, 400...): sending it
    // again would only hold up every scan behind it.
    if (dropLog_.tick()) {
        qCWarning(lcWebhook).noquote()
            << QStringLiteral("the webhook %1 refused a scan with %2: it is dropped (%3 so far)")
                   .arg(shownUrl(), describe(status, poster_))
                   .arg(dropLog_.count());
    }
    queue_.acknowledge(sendingSeq_);
    Q_EMIT dropped(status);
    sendNext();
}
