#include "server/product_service.h"

#include "server/password_hash.h"
#include "server/product_store.h"
#include "server/product_upstream.h"
#include "server/server_log.h"

namespace {

// Text fit for a log line: no control characters, not too long.
QString loggable(const QString& text) {
    QString out = text.left(64);
    for (QChar& ch : out) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) {
            ch = u'?';
        }
    }
    return text.size() > 64 ? out + u"..." : out;
}

QString peerText(const QHostAddress& peer) {
    return peer.toString();
}

}  // namespace

ProductService::ProductService(ProductStore& store) : store_(store) {}

QByteArray ProductService::reply(QByteArrayView encodedQuery, const QHostAddress& peer) {
    return respond(encodedQuery, peer, nullptr);
}

void ProductService::answer(QByteArrayView encodedQuery, const QHostAddress& peer,
                            const Answer& answer) {
    const QByteArray page = respond(encodedQuery, peer, &answer);
    if (!page.isNull()) {
        answer(page);
    }
}

QByteArray ProductService::respond(QByteArrayView encodedQuery, const QHostAddress& peer,
                                   const Answer* later) {
    ProductProtocol::Request request = ProductProtocol::parse(encodedQuery);
    if (auto* lookup = std::get_if<ProductProtocol::Lookup>(&request)) {
        return lookUp(lookup->barcode, later);
    }
    if (auto* registration = std::get_if<ProductProtocol::Registration>(&request)) {
        return registerProduct(*registration, peer);
    }
    const auto& malformed = std::get<ProductProtocol::Malformed>(request);
    if (failedLog_.tick()) {
        qCWarning(lcServer, "Registration from %s failed: %s (%llu so far)",
                  qUtf8Printable(peerText(peer)), qUtf8Printable(loggable(malformed.reason)),
                  failedLog_.count());
    }
    return ProductProtocol::page(QString::fromUtf16(ProductProtocol::kFailed));
}

QByteArray ProductService::lookUp(const QString& barcode, const Answer* later) {
    const QString unknown = QString::fromUtf16(ProductProtocol::kUnknown);
    const QString problem = ProductProtocol::barcodeProblem(barcode);
    if (!problem.isEmpty()) {
        if (badLookupLog_.tick()) {
            qCInfo(lcServer, "Lookup refused: %s (%llu so far)", qUtf8Printable(problem),
                   badLookupLog_.count());
        }
        return ProductProtocol::page(unknown);
    }
    if (const auto name = store_.productName(barcode)) {
        return ProductProtocol::page(*name);
    }
    if (!store_.recordUnknown(barcode, QDateTime::fromMSecsSinceEpoch(clock(), Qt::UTC)) &&
        storeErrorLog_.tick()) {
        qCWarning(lcServer, "Unknown barcode not recorded: %s (%llu so far)",
                  qUtf8Printable(store_.lastError()), storeErrorLog_.count());
    }
    if (unknownLog_.tick()) {
        qCInfo(lcServer, "Unknown barcode %s (%llu unknown lookups so far)",
               qUtf8Printable(loggable(barcode)), unknownLog_.count());
    }
    if (upstream_ != nullptr && later != nullptr &&
        upstream_->ask(barcode, [answer = *later, unknown](const std::optional<QString>& name) {
            answer(ProductProtocol::page(name.value_or(unknown)));
        })) {
        return {};
    }
    return ProductProtocol::page(unknown);
}

QByteArray ProductService::failed(const QString& why, const QString& user) {
    if (failedLog_.tick()) {
        qCWarning(lcServer, "Registration by %s failed: %s (%llu so far)",
                  qUtf8Printable(loggable(user)), qUtf8Printable(why), failedLog_.count());
    }
    return ProductProtocol::page(QString::fromUtf16(ProductProtocol::kFailed));
}

ProductService::Login ProductService::logIn(const QString& user, const QString& password,
                                            const QHostAddress& peer) {
    const qint64 now = clock();
    if (!logins_.allows(peer, now)) {
        if (unauthorisedLog_.tick()) {
            qCWarning(lcServer,
                      "Login from %s refused unchecked after repeated failures (%llu so far)",
                      qUtf8Printable(peerText(peer)), unauthorisedLog_.count());
        }
        return Login::Throttled;
    }
    const std::optional<QByteArray> hash = store_.passwordHash(user);
    const bool valid = hash ? PasswordHash::verify(*hash, password)
                            : (PasswordHash::verifyNothing(password), false);
    if (!valid) {
        logins_.failed(peer, now);
        if (unauthorisedLog_.tick()) {
            qCWarning(lcServer, "Login as %s from %s refused: %s (%llu so far)",
                      qUtf8Printable(loggable(user)), qUtf8Printable(peerText(peer)),
                      hash ? "wrong password" : "no such user", unauthorisedLog_.count());
        }
        return Login::Refused;
    }
    logins_.succeeded(peer);
    return Login::Accepted;
}

QByteArray ProductService::registerProduct(const ProductProtocol::Registration& r,
                                           const QHostAddress& peer) {
    if (logIn(r.user, r.password, peer) != Login::Accepted) {
        return ProductProtocol::page(QString::fromUtf16(ProductProtocol::kUnauthorised));
    }
    QString problem = ProductProtocol::barcodeProblem(r.barcode);
    if (problem.isEmpty()) {
        problem = ProductProtocol::nameProblem(r.description);
    }
    if (!problem.isEmpty()) {
        return failed(problem, r.user);
    }
    if (!store_.saveProduct(r.barcode, r.description)) {
        return failed(u"database error: " + store_.lastError(), r.user);
    }
    if (registeredLog_.tick()) {
        qCInfo(lcServer, "%s named %s (%llu registrations so far)",
               qUtf8Printable(loggable(r.user)), qUtf8Printable(loggable(r.barcode)),
               registeredLog_.count());
    }
    return ProductProtocol::page(QString::fromUtf16(ProductProtocol::kRegistered));
}
