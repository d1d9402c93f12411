// The command line of wedgecast-productdb: serving (the default), the account
// commands, import and export.
#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QUrl>

struct ServerOptions {
    enum class Command { Serve, UserAdd, UserPasswd, UserRemove, Import, Export };

    static constexpr quint16 kDefaultPort = 8780;

    Command command = Command::Serve;
    QString database;  // the file; defaults to the configuration folder
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = kDefaultPort;
    QString tlsCertificate;
    QString tlsKey;
    QUrl upstream;  // the remote products API asked about unknown barcodes; empty: none
    int upstreamRatePerMinute = 10;
    QString argument;  // the user name, or the import/export file ("-" for standard input/output)
};

// The default database file: productdb.sqlite in wedgecast's configuration folder.
QString defaultDatabasePath();

// "ADDR:PORT" (IPv6 addresses in brackets) into `address` and `port`.
bool parseListen(const QString& text, QHostAddress& address, quint16& port);

// Reads `arguments` (without the program name) after QCommandLineParser has
// handled --help and --version. False with `error` set for a usage mistake.
bool readServerCommand(const QStringList& positional, ServerOptions& options, QString* error);
