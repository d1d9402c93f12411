#include "server/product_service.h"

#include "server/password_hash.h"
#include "server/product_store.h"
#include "server/product_upstream.h"
#include "server/server_log.h"
#include "server/store_workers.h"

#include <QEventLoop>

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

ProductService::Reply page(const QString& text) {
    return {200, ProductProtocol::page(text)};
}

ProductService::Reply protocolPage(const char16_t* text) {
    return page(QString::fromUtf16(text));
}

// What a password check found out on its worker.
struct Check {
    bool valid = false;
    bool userExists = false;
};

}  // namespace

ProductService::ProductService(StorePools& pools, QObject* parent)
    : QObject(parent), pools_(pools) {}

ProductService::Reply ProductService::reply(QByteArrayView encodedQuery, const QHostAddress& peer) {
    Reply result;
    bool done = false;
    QEventLoop loop;
    answer(encodedQuery, peer, [&](const Reply& r) {
        result = r;
        done = true;
        loop.quit();
    });
    if (!done) {
        loop.exec();
    }
    pools_.drain();
    return result;
}

void ProductService::answer(QByteArrayView encodedQuery, const QHostAddress& peer,
                            const Answer& answer) {
    ProductProtocol::Request request = ProductProtocol::parse(encodedQuery);
    if (auto* lookup = std::get_if<ProductProtocol::Lookup>(&request)) {
        lookUp(lookup->barcode, answer);
        return;
    }
    if (auto* registration = std::get_if<ProductProtocol::Registration>(&request)) {
        registerProduct(*registration, peer, answer);
        return;
    }
    const auto& malformed = std::get<ProductProtocol::Malformed>(request);
    if (failedLog_.tick()) {
        qCWarning(lcServer, "Registration from %s failed: %s (%llu so far)",
                  qUtf8Printable(peer.toString()), qUtf8Printable(loggable(malformed.reason)),
                  failedLog_.count());
    }
    answer(protocolPage(ProductProtocol::kFailed));
}

ProductService::Reply ProductService::storeError(const QString& what, const QString& error) {
    if (storeErrorLog_.tick()) {
        qCWarning(lcServer, "Database error on %s: %s (%llu so far)", qUtf8Printable(what),
                  qUtf8Printable(error), storeErrorLog_.count());
    }
    return {500, "The product database cannot be read: see the server's log."};
}

void ProductService::lookUp(const QString& barcode, const Answer& answer) {
    const QString problem = ProductProtocol::barcodeProblem(barcode);
    if (!problem.isEmpty()) {
        if (badLookupLog_.tick()) {
            qCInfo(lcServer, "Lookup refused: %s (%llu so far)", qUtf8Printable(problem),
                   badLookupLog_.count());
        }
        answer(protocolPage(ProductProtocol::kUnknown));
        return;
    }
    using Outcome = ProductStore::Lookup::Outcome;
    struct Found {
        ProductStore::Lookup lookup;
        QString error;
    };
    pools_.readers.run(
        this,
        [barcode](ProductStore& store) {
            Found found{store.lookUp(barcode), {}};
            if (found.lookup.outcome == Outcome::Failed) {
                found.error = store.lastError();
            }
            return found;
        },
        [this, barcode, answer](const Found& found) {
            switch (found.lookup.outcome) {
                case Outcome::Found:
                    answer(page(found.lookup.name));
                    break;
                case Outcome::Failed:
                    answer(storeError(u"lookup of "_qs + loggable(barcode), found.error));
                    break;
                case Outcome::Missing:
                    unknown(barcode, answer);
                    break;
            }
        });
}

void ProductService::unknown(const QString& barcode, const Answer& answer) {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock(), Qt::UTC);
    // The reply does not wait for the record.
    pools_.writer.post([this, barcode, now](ProductStore& store) {
        if (!store.recordUnknown(barcode, now) && unrecordedLog_.tick()) {
            qCWarning(lcServer, "Unknown barcode not recorded: %s (%llu so far)",
                      qUtf8Printable(store.lastError()), unrecordedLog_.count());
        }
    });
    if (unknownLog_.tick()) {
        qCInfo(lcServer, "Unknown barcode %s (%llu unknown lookups so far)",
               qUtf8Printable(loggable(barcode)), unknownLog_.count());
    }
    const QString unknownText = QString::fromUtf16(ProductProtocol::kUnknown);
    if (upstream_ != nullptr &&
        upstream_->ask(barcode, [answer, unknownText](const std::optional<QString>& name) {
            answer(page(name.value_or(unknownText)));
        })) {
        return;
    }
    answer(page(unknownText));
}

ProductService::Reply ProductService::failed(const QString& why, const QString& user) {
    if (failedLog_.tick()) {
        qCWarning(lcServer, "Registration by %s failed: %s (%llu so far)",
                  qUtf8Printable(loggable(user)), qUtf8Printable(why), failedLog_.count());
    }
    return protocolPage(ProductProtocol::kFailed);
}

void ProductService::checked(bool valid, bool userExists, const QString& user,
                             const QHostAddress& peer) {
    std::lock_guard lock(loginsMutex_);
    if (valid) {
        logins_.succeeded(peer);
        return;
    }
    if (logins_.failed(peer, clock())) {
        qCWarning(lcServer, "Login as %s from %s refused: %s (%d failures from there)",
                  qUtf8Printable(loggable(user)), qUtf8Printable(peer.toString()),
                  userExists ? "wrong password" : "no such user", logins_.failures(peer));
    }
}

ProductService::Login ProductService::logIn(const QString& user, const QString& password,
                                            const QHostAddress& peer, ProductStore& store) {
    {
        std::lock_guard lock(loginsMutex_);
        if (!logins_.begin(peer, clock())) {
            if (unauthorisedLog_.tick()) {
                qCWarning(lcServer,
                          "Login from %s refused unchecked after repeated failures (%llu so far)",
                          qUtf8Printable(peer.toString()), unauthorisedLog_.count());
            }
            return Login::Throttled;
        }
    }
    const std::optional<QByteArray> hash = store.passwordHash(user);
    const bool valid = hash ? PasswordHash::verify(*hash, password)
                            : (PasswordHash::verifyNothing(password), false);
    checked(valid, hash.has_value(), user, peer);
    return valid ? Login::Accepted : Login::Refused;
}

void ProductService::registerProduct(const ProductProtocol::Registration& r,
                                     const QHostAddress& peer, const Answer& answer) {
    {
        std::lock_guard lock(loginsMutex_);
        if (!logins_.begin(peer, clock())) {
            if (unauthorisedLog_.tick()) {
                qCWarning(lcServer,
                          "Login from %s refused unchecked after repeated failures (%llu so far)",
                          qUtf8Printable(peer.toString()), unauthorisedLog_.count());
            }
            answer(protocolPage(ProductProtocol::kUnauthorised));
            return;
        }
    }
    // Few checks at once, few waiting: beyond that the server is busy.
    const bool queued = pools_.passwords.run(
        this,
        [user = r.user, password = r.password](ProductStore& store) {
            const std::optional<QByteArray> hash = store.passwordHash(user);
            Check check;
            check.userExists = hash.has_value();
            check.valid = hash ? PasswordHash::verify(*hash, password)
                               : (PasswordHash::verifyNothing(password), false);
            return check;
        },
        [this, r, peer, answer](const Check& check) {
            checked(check.valid, check.userExists, r.user, peer);
            if (!check.valid) {
                answer(protocolPage(ProductProtocol::kUnauthorised));
                return;
            }
            save(r, answer);
        });
    if (!queued) {
        {
            std::lock_guard lock(loginsMutex_);
            logins_.abandoned(peer);
        }
        if (busyLog_.tick()) {
            qCWarning(lcServer,
                      "Registration from %s refused: too many password checks waiting "
                      "(%llu so far)",
                      qUtf8Printable(peer.toString()), busyLog_.count());
        }
        answer({503, "Too many password checks at once: try again in a moment."});
    }
}

void ProductService::save(const ProductProtocol::Registration& r, const Answer& answer) {
    QString problem = ProductProtocol::barcodeProblem(r.barcode);
    if (problem.isEmpty()) {
        problem = ProductProtocol::nameProblem(r.description);
    }
    if (!problem.isEmpty()) {
        answer(failed(problem, r.user));
        return;
    }
    pools_.writer.run(
        this,
        [barcode = r.barcode, name = r.description](ProductStore& store) {
            return store.saveProduct(barcode, name) ? QString() : store.lastError();
        },
        [this, r, answer](const QString& error) {
            if (!error.isEmpty()) {
                answer(failed(u"database error: " + error, r.user));
                return;
            }
            if (registeredLog_.tick()) {
                qCInfo(lcServer, "%s named %s (%llu registrations so far)",
                       qUtf8Printable(loggable(r.user)), qUtf8Printable(loggable(r.barcode)),
                       registeredLog_.count());
            }
            answer(protocolPage(ProductProtocol::kRegistered));
        });
}
