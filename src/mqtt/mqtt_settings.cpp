/*
 * Checks the command-line MQTT address, password file and topic prefix, and turns the address into
 * MqttSettings fields. describe() renders those settings back for messages without the password.
 * Each check returns false and fills `error` with a single line for the caller to report.
 */
#include "mqtt/mqtt_settings.h"

#include <QFile>
#include <QUrl>

QString MqttSettings::describe() const {
    QString text = tls ? QStringLiteral("mqtts://") : QStringLiteral("mqtt://");
    if (!username.isEmpty()) {
        text += username + u'@';
    }
    const bool ipv6 = host.contains(u':');
    text += ipv6 ? u'[' + host + u']' : host;
    return text + u':' + QString::number(port);
}

bool parseMqttUrl(const QString& text, MqttSettings& settings, QString& error) {
    const QUrl url(text, QUrl::StrictMode);
    // An invalid URL is not quoted at all, and a valid one is quoted without its password, so no
    // error text ever carries the secret.
    const QString shown = url.isValid() ? url.toString(QUrl::RemovePassword) : QString();
    const auto fail = [&error, &shown](const QString& why) {
        error = QStringLiteral("invalid --mqtt address");
        if (!shown.isEmpty()) {
            error += QStringLiteral(" '") + shown + u'\'';
        }
        error += QStringLiteral(": ") + why;
        return false;
    };
    if (!url.isValid()) {
        return fail(QStringLiteral("expected mqtt://[user[:password]@]host[:port] or mqtts://..."));
    }
    const QString scheme = url.scheme();
    if (scheme != u"mqtt" && scheme != u"mqtts") {
        return fail(QStringLiteral("the scheme must be mqtt:// or mqtts://"));
    }
    if (url.host().isEmpty()) {
        return fail(QStringLiteral("no host"));
    }
    if (!url.path().isEmpty() && url.path() != u"/") {
        return fail(QStringLiteral("no path is allowed"));
    }
    if (url.hasQuery() || url.hasFragment()) {
        return fail(QStringLiteral("no query or fragment is allowed"));
    }
    // port() is -1 when none was written, so only an explicit ":0" fails here.
    if (url.port() == 0) {
        return fail(QStringLiteral("the port must be 1 to 65535"));
    }
    settings.tls = scheme == u"mqtts";
    settings.host = url.host();
    const quint16 defaultPort =
        settings.tls ? MqttSettings::kDefaultTlsPort : MqttSettings::kDefaultPort;
    settings.port = static_cast<quint16>(url.port(defaultPort));
    settings.username = url.userName(QUrl::FullyDecoded);
    settings.password = url.password(QUrl::FullyDecoded);
    if (!settings.password.isEmpty() && settings.username.isEmpty()) {
        return fail(QStringLiteral("a password needs a user name"));
    }
    return true;
}

bool readMqttPasswordFile(const QString& path, QString& password, QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read --mqtt-password-file '") + path +
                QStringLiteral("': ") + file.errorString();
        return false;
    }
    // Only the first line is taken, up to 64 KiB; CR and LF are both stripped so Windows line ends
    // go too. An empty file yields an empty password and true.
    QByteArray line = file.readLine(qint64{64} * 1024);
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    password = QString::fromUtf8(line);
    return true;
}

bool normaliseTopicPrefix(QString& prefix, QString& error) {
    // Slashes go before the emptiness check, so "wedgecast/" becomes "wedgecast" while "///"
    // becomes empty and fails.
    while (prefix.endsWith(u'/')) {
        prefix.chop(1);
    }
    if (prefix.isEmpty() || prefix.contains(u'+') || prefix.contains(u'#') ||
        prefix.contains(QChar(0))) {
        error = QStringLiteral("invalid topic prefix '") + prefix +
                QStringLiteral("': it must not be empty nor hold + or #");
        return false;
    }
    // Brokers keep topics starting with $ for themselves ($SYS) and drop
    // what clients publish there.
    if (prefix.startsWith(u'$')) {
        error = QStringLiteral("invalid topic prefix '") + prefix +
                QStringLiteral("': topics starting with $ belong to the broker");
        return false;
    }
    return true;
}
