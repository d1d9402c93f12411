// Entry point of wedgecast-productdb, the product database server.
#include "server/password_hash.h"
#include "server/postgres_product_store.h"
#include "server/server_commands.h"
#include "server/server_options.h"
#include "server/sqlite_product_store.h"
#include "server/store_workers.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <memory>

namespace {

int fail(int status, const QString& text) {
    std::fprintf(stderr, "wedgecast-productdb: %s\n", qUtf8Printable(text));
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("wedgecast-productdb"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WEDGECAST_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The product database that wedgecast asks for product names.\n\n"
        "Commands:\n"
        "  (none)                 serve lookups and registrations over HTTP; prints the\n"
        "                         address it serves on as its first line\n"
        "  user add NAME          add an account (password from the terminal, or the\n"
        "                         first line of standard input)\n"
        "  user passwd NAME       give an account a new password\n"
        "  user remove NAME       remove an account\n"
        "  import FILE            add or rename products from barcode,name CSV or the\n"
        "                         Open Food Facts CSV export (- for standard input)\n"
        "  export [FILE]          write every product as barcode,name CSV"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption database(
        QStringLiteral("database"),
        QStringLiteral("The SQLite database file (default %1), or a PostgreSQL database "
                       "shared by several servers: "
                       "postgresql://USER@HOST[:PORT]/DBNAME[?sslmode=...&host=/socket/dir] "
                       "(PGPASSWORD and ~/.pgpass count).")
            .arg(QDir::toNativeSeparators(defaultDatabasePath())),
        QStringLiteral("PATH|URI"));
    const QCommandLineOption passwordFile(
        QStringLiteral("database-password-file"),
        QStringLiteral("The PostgreSQL password: the first line of this file."),
        QStringLiteral("FILE"));
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("Address and port to serve on (default 127.0.0.1:%1; port 0 picks a "
                       "free one).")
            .arg(ServerOptions::kDefaultPort),
        QStringLiteral("ADDR:PORT"));
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"),
                                     QStringLiteral("Serve HTTPS with this PEM certificate."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"),
                                    QStringLiteral("The PEM private key of --tls-cert."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption upstream(
        QStringLiteral("upstream"),
        QStringLiteral("Ask this products API (Open Food Facts' JSON API, such as "
                       "https://world.openfoodfacts.org) about barcodes unknown here, and keep "
                       "its answers."),
        QStringLiteral("URL"));
    const QCommandLineOption upstreamRate(
        QStringLiteral("upstream-rate"),
        QStringLiteral("Requests a minute to --upstream at most (default %1).")
            .arg(ServerOptions().upstreamRatePerMinute),
        QStringLiteral("N"));
    parser.addOptions({database, passwordFile, listen, tlsCert, tlsKey, upstream, upstreamRate});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("See above."),
                                 QStringLiteral("[command]"));
    parser.process(app);

    ServerOptions options;
    QString error;
    if (!readServerCommand(parser.positionalArguments(), options, &error)) {
        return fail(2, error);
    }
    if (parser.isSet(listen) && !parseListen(parser.value(listen), options.address, options.port)) {
        return fail(2, u"--listen needs ADDR:PORT, such as 127.0.0.1:8780 or [::1]:8780, not " +
                           parser.value(listen));
    }
    options.tlsCertificate = parser.value(tlsCert);
    options.tlsKey = parser.value(tlsKey);
    if (options.tlsCertificate.isEmpty() != options.tlsKey.isEmpty()) {
        return fail(2, QStringLiteral("--tls-cert and --tls-key go together"));
    }
    if (parser.isSet(upstream)) {
        options.upstream = QUrl(parser.value(upstream), QUrl::StrictMode);
        const QString scheme = options.upstream.scheme();
        if (!options.upstream.isValid() || options.upstream.host().isEmpty() ||
            (scheme != u"http" && scheme != u"https")) {
            return fail(
                2, u"--upstream needs an http:// or https:// URL, not " + parser.value(upstream));
        }
    }
    if (parser.isSet(upstreamRate)) {
        bool ok = false;
        options.upstreamRatePerMinute = parser.value(upstreamRate).toInt(&ok);
        if (!ok || options.upstreamRatePerMinute < 1) {
            return fail(2, u"--upstream-rate needs a whole number of requests a minute, not " +
                               parser.value(upstreamRate));
        }
    }
    options.database = parser.isSet(database) ? parser.value(database) : defaultDatabasePath();

    if (!PasswordHash::init()) {
        return fail(1, QStringLiteral("libsodium cannot be initialised"));
    }
    std::unique_ptr<ProductStore> store;
    StoreWorkers::Opener opener;
    if (PostgresProductStore::isUri(options.database)) {
        QByteArray password;
        if (parser.isSet(passwordFile)) {
            QFile file(parser.value(passwordFile));
            if (!file.open(QIODevice::ReadOnly)) {
                return fail(1, u"cannot read " + file.fileName() + u": " + file.errorString());
            }
            password = file.readLine().trimmed();
        }
        opener = postgresOpener(options.database, password);
    } else {
        if (parser.isSet(passwordFile)) {
            return fail(2, QStringLiteral("--database-password-file is for a PostgreSQL "
                                          "--database (postgresql://...)"));
        }
        if (!QDir().mkpath(QFileInfo(options.database).absolutePath())) {
            return fail(1, u"cannot create the folder of " + options.database);
        }
        opener = sqliteOpener(options.database);
    }
    store = opener(&error);
    if (!store) {
        return fail(1, error);
    }
    using Command = ServerOptions::Command;
    switch (options.command) {
        case Command::Serve:
            return ServerCommands::serve(options, *store, opener);
        case Command::UserAdd:
        case Command::UserPasswd:
        case Command::UserRemove:
            return ServerCommands::user(options, *store);
        case Command::Import:
            return ServerCommands::importFile(options, *store);
        case Command::Export:
            return ServerCommands::exportFile(options, *store);
    }
    return 1;
}
