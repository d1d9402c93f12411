#include "server/server_options.h"

#include <QDir>
#include <QStandardPaths>

QString defaultDatabasePath() {
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u"/wedgecast";
    return QDir(folder).filePath(QStringLiteral("productdb.sqlite"));
}

bool parseListen(const QString& text, QHostAddress& address, quint16& port) {
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0) {
        return false;
    }
    QString host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        host = host.mid(1, host.size() - 2);
    } else if (host.contains(u':')) {
        return false;  // an IPv6 address needs its brackets
    }
    bool ok = false;
    const uint number = text.mid(colon + 1).toUInt(&ok);
    if (!ok || number > 65535 || !address.setAddress(host)) {
        return false;
    }
    port = static_cast<quint16>(number);
    return true;
}

bool readServerCommand(const QStringList& positional, ServerOptions& options, QString* error) {
    using Command = ServerOptions::Command;
    const QString word = positional.value(0);
    if (positional.isEmpty()) {
        options.command = Command::Serve;
        return true;
    }
    if (word == u"user") {
        const QString action = positional.value(1);
        if (action == u"add") {
            options.command = Command::UserAdd;
        } else if (action == u"passwd") {
            options.command = Command::UserPasswd;
        } else if (action == u"remove") {
            options.command = Command::UserRemove;
        } else {
            *error = QStringLiteral("user needs add, passwd or remove, then a name");
            return false;
        }
        if (positional.size() != 3) {
            *error = QStringLiteral("user %1 needs exactly one name").arg(action);
            return false;
        }
        options.argument = positional[2];
        return true;
    }
    if (word == u"import") {
        if (positional.size() != 2) {
            *error = QStringLiteral("import needs one file (- for standard input)");
            return false;
        }
        options.command = Command::Import;
        options.argument = positional[1];
        return true;
    }
    if (word == u"export") {
        if (positional.size() > 2) {
            *error = QStringLiteral("export takes at most one file");
            return false;
        }
        options.command = Command::Export;
        options.argument = positional.value(1, QStringLiteral("-"));
        return true;
    }
    *error = u"unknown command \"" + word + u"\" (see --help)";
    return false;
}
