#include "server/server_commands.h"

#include "common/signal_watcher.h"
#include "common/terminal_password.h"
#include "common/windows1252.h"
#include "server/admin_worker.h"
#include "server/password_hash.h"
#include "server/product_http_server.h"
#include "server/product_service.h"
#include "server/product_store.h"
#include "server/product_transfer.h"
#include "server/product_upstream.h"
#include "server/server_log.h"
#include "server/store_workers.h"

#include <sys/resource.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <memory>

namespace {

void say(FILE* stream, const QString& text) {
    std::fprintf(stream, "wedgecast-productdb: %s\n", qUtf8Printable(text));
    std::fflush(stream);
}

bool isLoopback(const QHostAddress& address) {
    return address.isLoopback();
}

// Every connection is a file descriptor: allow as many as the system lets us.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

namespace ServerCommands {

QString credentialProblem(const QString& text, const char* what, int maxChars) {
    if (text.isEmpty()) {
        return QStringLiteral("the %1 is empty").arg(QLatin1String(what));
    }
    if (text.size() > maxChars) {
        return QStringLiteral("the %1 is longer than %2 characters")
            .arg(QLatin1String(what))
            .arg(maxChars);
    }
    for (const QChar ch : text) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) {
            return QStringLiteral("the %1 holds a control character").arg(QLatin1String(what));
        }
        if (Windows1252::toCode(ch) < 0) {
            return QStringLiteral("the %1 holds %2, which clients cannot send (Windows-1252 only)")
                .arg(QLatin1String(what), QString(ch));
        }
    }
    return {};
}

int serve(const ServerOptions& options, ProductStore& store, const StoreWorkers::Opener& opener) {
    // A damaged file would be answered as unknown products, one lookup at a time.
    if (const QString damage = store.damage(); !damage.isEmpty()) {
        say(stderr, store.location() + u" is damaged (" + damage +
                        u"): restore a backup, or recover what is left with sqlite3's .recover");
        return 1;
    }
    if (store.readOnly()) {
        say(stderr, u"warning: " + store.location() +
                        u" cannot be written: lookups work, but registrations, unknown barcodes "
                        u"and the admin page's changes fail");
    }
    hideRequestDebugLines();
    // The stand-in hash for unknown users is made now, not at the first refusal.
    PasswordHash::verifyNothing(QString());
    raiseDescriptorLimit();
    QString error;
    StorePools pools;
    if (!pools.start(opener, &error)) {
        say(stderr, error);
        return 1;
    }
    ProductService service(pools);
    std::unique_ptr<ProductUpstream> upstream;
    if (!options.upstream.isEmpty()) {
        upstream = std::make_unique<ProductUpstream>(store, options.upstream,
                                                     options.upstreamRatePerMinute);
        service.setUpstream(upstream.get());
    }
    AdminWorker admin(service);
    if (!admin.start(opener, &error)) {
        say(stderr, error);
        return 1;
    }
    ProductHttpServer server(service);
    server.setAdmin(&admin);
    if (!options.tlsCertificate.isEmpty() &&
        !server.useTls(options.tlsCertificate, options.tlsKey, &error)) {
        say(stderr, error);
        return 1;
    }
    if (!server.listenOn(options.address, options.port, &error)) {
        say(stderr, error);
        return 1;
    }
    if (!server.tls() && !isLoopback(options.address)) {
        say(stderr, QStringLiteral("warning: serving on %1 without TLS: passwords of "
                                   "registrations travel in clear text (use --tls-cert and "
                                   "--tls-key)")
                        .arg(options.address.toString()));
    }
    const QString host = options.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? u'[' + options.address.toString() + u']'
                             : options.address.toString();
    say(stdout, QStringLiteral("serving %1 on %2://%3:%4")
                    .arg(store.location(), server.tls() ? u"https"_qs : u"http"_qs, host)
                    .arg(server.port()));
    qCInfo(lcServer, "Admin page at %s://%s:%d/admin/", server.tls() ? "https" : "http",
           qUtf8Printable(host), server.port());
    SignalWatcher signals;
    QObject::connect(&signals, &SignalWatcher::stopRequested, qApp, &QCoreApplication::quit);
    const int status = QCoreApplication::exec();
    // The workers end (their queued jobs done) before what they answer to.
    admin.stop();
    pools.stop();
    return status;
}

int user(const ServerOptions& options, ProductStore& store) {
    using Command = ServerOptions::Command;
    const QString& name = options.argument;
    if (const QString problem = credentialProblem(name, "user name", 64); !problem.isEmpty()) {
        say(stderr, problem);
        return 2;
    }
    if (options.command == Command::UserRemove) {
        if (!store.removeUser(name)) {
            say(stderr, u"no user " + name);
            return 1;
        }
        say(stdout, u"user " + name + u" removed");
        return 0;
    }
    const bool adding = options.command == Command::UserAdd;
    if (adding == store.passwordHash(name).has_value()) {
        say(stderr, adding ? QString(u"user " + name + u" exists already (use user passwd)")
                           : QString(u"no user " + name + u" (use user add)"));
        return 1;
    }
    QString error;
    const std::optional<QString> password =
        readPassword(u"Password for " + name + u": ", PasswordPrompt::Confirmed, &error);
    if (!password) {
        say(stderr, error);
        return 1;
    }
    if (const QString problem = credentialProblem(*password, "password", 1024);
        !problem.isEmpty()) {
        say(stderr, problem);
        return 1;
    }
    if (password->size() < kMinPasswordChars) {
        say(stderr,
            QStringLiteral("the password is shorter than %1 characters").arg(kMinPasswordChars));
        return 1;
    }
    const QByteArray hash = PasswordHash::hash(*password);
    const bool saved =
        !hash.isEmpty() && (adding ? store.addUser(name, hash) : store.setPasswordHash(name, hash));
    if (!saved) {
        say(stderr, u"cannot save the user: " + store.lastError());
        return 1;
    }
    say(stdout, u"user " + name + (adding ? u" added" : u" has a new password"));
    return 0;
}

int importFile(const ServerOptions& options, ProductStore& store) {
    QFile file;
    const bool fromStdin = options.argument == u"-";
    const bool opened = fromStdin
                            ? file.open(stdin, QIODevice::ReadOnly)
                            : (file.setFileName(options.argument), file.open(QIODevice::ReadOnly));
    if (!opened) {
        say(stderr, u"cannot read " + options.argument + u": " + file.errorString());
        return 1;
    }
    const qint64 size = fromStdin ? 0 : file.size();
    const bool showProgress = isatty(STDERR_FILENO) != 0;
    QElapsedTimer sinceShown;
    sinceShown.start();
    const auto progress = [&](qint64 bytes, qint64 rows, qint64 /*skipped*/) {
        if (!showProgress || sinceShown.elapsed() < 200) {
            return;
        }
        sinceShown.restart();
        if (size > 0) {
            const int percent = static_cast<int>(bytes * 100 / size);
            const int filled = percent * 30 / 100;
            std::fprintf(stderr, "\r[%-30s] %3d%% %lld rows", QByteArray(filled, '#').constData(),
                         percent, static_cast<long long>(rows));
        } else {
            std::fprintf(stderr, "\r%lld rows", static_cast<long long>(rows));
        }
        std::fflush(stderr);
    };
    const ProductTransfer::ImportResult result =
        ProductTransfer::importProducts(file, store, progress);
    if (showProgress) {
        std::fprintf(stderr, "\r%60s\r", "");
    }
    if (!result.ok) {
        say(stderr, QStringLiteral("import stopped after %1 products: %2")
                        .arg(result.imported)
                        .arg(result.error));
        return 1;
    }
    say(stdout, QStringLiteral("imported %1 products, skipped %2 rows")
                    .arg(result.imported)
                    .arg(result.skipped));
    return 0;
}

int exportFile(const ServerOptions& options, ProductStore& store) {
    QFile file;
    const bool toStdout = options.argument == u"-";
    const bool opened = toStdout ? file.open(stdout, QIODevice::WriteOnly)
                                 : (file.setFileName(options.argument),
                                    file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    if (!opened) {
        say(stderr, u"cannot write " + options.argument + u": " + file.errorString());
        return 1;
    }
    QString error;
    if (!ProductTransfer::exportProducts(store, file, &error) || !file.flush()) {
        say(stderr, u"export failed: " + (error.isEmpty() ? file.errorString() : error));
        return 1;
    }
    return 0;
}

}  // namespace ServerCommands
