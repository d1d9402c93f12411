#include "server/product_upstream.h"

#include "server/product_protocol.h"
#include "server/product_store.h"
#include "server/server_log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

namespace {

// Product codes are digits; anything else is not worth a request.
bool askable(const QString& barcode) {
    if (barcode.isEmpty() || barcode.size() > 32) {
        return false;
    }
    return std::all_of(barcode.begin(), barcode.end(),
                       [](QChar ch) { return ch >= u'0' && ch <= u'9'; });
}

enum class Outcome { Hit, Miss, Failure };

// Reads the API's answer: {"status":1,"product":{"product_name":"..."}} or status 0.
Outcome readAnswer(const QByteArray& body, QString& name, QString& why) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (!document.isObject()) {
        why = u"not a JSON object: "_qs + error.errorString();
        return Outcome::Failure;
    }
    const QJsonObject answer = document.object();
    const QJsonValue status = answer.value(u"status");
    if (!status.isDouble()) {
        why = u"no status"_qs;
        return Outcome::Failure;
    }
    if (status.toInt() != 1) {
        return Outcome::Miss;
    }
    name = answer.value(u"product").toObject().value(u"product_name").toString().trimmed();
    // A product without a usable name is as good as unknown here.
    return ProductProtocol::nameProblem(name).isEmpty() ? Outcome::Hit : Outcome::Miss;
}

}  // namespace

ProductUpstream::ProductUpstream(ProductStore& store, QUrl base, int ratePerMinute, QObject* parent)
    : QObject(parent),
      clock([] { return QDateTime::currentMSecsSinceEpoch(); }),
      store_(store),
      base_(std::move(base)),
      ratePerMinute_(ratePerMinute) {}

QByteArray ProductUpstream::userAgent() {
    return "wedgecast-productdb/" + QCoreApplication::applicationVersion().toUtf8() +
           " (+the wedgecast README)";
}

void ProductUpstream::tell(const Waiter& waiter, const std::optional<QString>& name) {
    if (*waiter) {
        const Done done = std::move(*waiter);
        *waiter = nullptr;
        done(name);
    }
}

bool ProductUpstream::withinRate(qint64 now) {
    while (!sentMs_.isEmpty() && sentMs_.first() <= now - 60'000) {
        sentMs_.removeFirst();
    }
    return sentMs_.size() < ratePerMinute_;
}

bool ProductUpstream::ask(const QString& barcode, Done done) {
    if (!askable(barcode)) {
        return false;
    }
    const qint64 now = clock();
    auto waiter = std::make_shared<Done>(std::move(done));
    const auto waitingFor = pending_.find(barcode);
    if (waitingFor == pending_.end()) {
        if (const auto missed = store_.upstreamMiss(barcode);
            missed && missed->toMSecsSinceEpoch() > now - kMissMemoryMs) {
            return false;
        }
        if (!withinRate(now)) {
            if (rateLog_.tick()) {
                qCInfo(lcServer,
                       "Upstream not asked for %s: %d requests a minute reached "
                       "(%llu so far)",
                       qUtf8Printable(barcode), ratePerMinute_, rateLog_.count());
            }
            return false;
        }
        sentMs_.append(now);
        QUrl url = base_;
        QString path = url.path();
        while (path.endsWith(u'/')) {
            path.chop(1);
        }
        url.setPath(path + u"/api/v2/product/" + barcode);
        url.setQuery(QStringLiteral("fields=product_name"));
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
        request.setRawHeader("Accept", "application/json");
        request.setTransferTimeout(kTransferTimeoutMs);
        QNetworkReply* reply = network_.get(request);
        connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received) {
            if (received > kMaxReplyBytes) {
                reply->abort();
            }
        });
        connect(reply, &QNetworkReply::finished, this,
                [this, reply, barcode] { finished(reply, barcode); });
        pending_.insert(barcode, {waiter});
    } else {
        waitingFor->append(waiter);
    }
    QTimer::singleShot(answerWaitMs_, this, [waiter] { tell(waiter, std::nullopt); });
    return true;
}

void ProductUpstream::finished(QNetworkReply* reply, const QString& barcode) {
    reply->deleteLater();
    const QList<Waiter> waiters = pending_.take(barcode);
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString name;
    QString why;
    // The API answers an unknown product with status 0, sometimes under HTTP 404.
    Outcome outcome = Outcome::Failure;
    if (httpStatus == 200 || httpStatus == 404) {
        outcome = readAnswer(reply->readAll(), name, why);
    } else {
        why = httpStatus > 0 ? QStringLiteral("HTTP status %1").arg(httpStatus)
                             : reply->errorString();
    }
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock(), Qt::UTC);
    switch (outcome) {
        case Outcome::Hit:
            if (!store_.saveProduct(barcode, name, ProductStore::Source::Upstream)) {
                why = u"not saved: "_qs + store_.lastError();
            } else if (hitLog_.tick()) {
                qCInfo(lcServer, "Upstream named %s (%llu so far)", qUtf8Printable(barcode),
                       hitLog_.count());
            }
            break;
        case Outcome::Miss:
            if (!store_.recordUpstreamMiss(barcode, now, now.addMSecs(-kMissMemoryMs))) {
                why = u"miss not recorded: "_qs + store_.lastError();
            }
            break;
        case Outcome::Failure:
            break;
    }
    if (!why.isEmpty() && failureLog_.tick()) {
        qCWarning(lcServer, "Upstream lookup of %s failed: %s (%llu so far)",
                  qUtf8Printable(barcode), qUtf8Printable(why.left(200)), failureLog_.count());
    }
    const std::optional<QString> answer =
        outcome == Outcome::Hit ? std::optional<QString>(name) : std::nullopt;
    for (const Waiter& waiter : waiters) {
        tell(waiter, answer);
    }
}
