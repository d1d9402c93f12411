#include "mqtt/mqtt_options.h"

#include <QCommandLineParser>
#include <QFileInfo>

void addMqttOptions(QCommandLineParser& parser) {
    parser.addOption({QStringLiteral("mqtt"),
                      QStringLiteral("Also publish each scan to this MQTT broker: "
                                     "mqtt://[user[:password]@]host[:port] or mqtts://... (TLS)."),
                      QStringLiteral("URL")});
    parser.addOption({QStringLiteral("mqtt-ca"),
                      QStringLiteral("Certificate authorities (PEM) for mqtts:// (default: the "
                                     "system's)."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("mqtt-password-file"),
                      QStringLiteral("Read the MQTT password from the first line of FILE."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("mqtt-prefix"),
                      QStringLiteral("Topic prefix of the MQTT messages (default: wedgecast)."),
                      QStringLiteral("PREFIX")});
    parser.addOption({QStringLiteral("mqtt-discovery-prefix"),
                      QStringLiteral("Home Assistant discovery prefix (default: homeassistant; "
                                     "empty: no discovery)."),
                      QStringLiteral("PREFIX")});
    parser.addOption({QStringLiteral("mqtt-ha-tags"),
                      QStringLiteral("Also announce a Home Assistant tag scanner: on or off "
                                     "(default off; every distinct barcode becomes a tag)."),
                      QStringLiteral("on|off")});
    parser.addOption({QStringLiteral("mqtt-ha-per-reader"),
                      QStringLiteral("Also give each captured reader its own Home Assistant "
                                     "device with its own event and last barcode: on or off "
                                     "(default off)."),
                      QStringLiteral("on|off")});
}

bool readMqttOptions(const QCommandLineParser& parser, MqttSettings& settings, QString& error) {
    const QString url = parser.value(QStringLiteral("mqtt"));
    const QStringList needUrl{
        QStringLiteral("mqtt-ca"),      QStringLiteral("mqtt-password-file"),
        QStringLiteral("mqtt-prefix"),  QStringLiteral("mqtt-discovery-prefix"),
        QStringLiteral("mqtt-ha-tags"), QStringLiteral("mqtt-ha-per-reader")};
    if (url.isEmpty()) {
        for (const QString& name : needUrl) {
            if (parser.isSet(name)) {
                error = u"--" + name + QStringLiteral(" needs --mqtt URL");
                return false;
            }
        }
        return true;
    }
    if (!parseMqttUrl(url, settings, error)) {
        return false;
    }
    if (parser.isSet(QStringLiteral("mqtt-ca"))) {
        settings.caFile = parser.value(QStringLiteral("mqtt-ca"));
        if (!settings.tls) {
            error = QStringLiteral("--mqtt-ca needs an mqtts:// address");
            return false;
        }
        if (!QFileInfo(settings.caFile).isReadable()) {
            error = QStringLiteral("cannot read --mqtt-ca file '") + settings.caFile + u'\'';
            return false;
        }
    }
    if (parser.isSet(QStringLiteral("mqtt-password-file"))) {
        if (!settings.password.isEmpty()) {
            error = QStringLiteral(
                "give the MQTT password either in --mqtt or in "
                "--mqtt-password-file, not both");
            return false;
        }
        if (settings.username.isEmpty()) {
            error = QStringLiteral("--mqtt-password-file needs a user name in --mqtt");
            return false;
        }
        if (!readMqttPasswordFile(parser.value(QStringLiteral("mqtt-password-file")),
                                  settings.password, error)) {
            return false;
        }
    }
    if (parser.isSet(QStringLiteral("mqtt-prefix"))) {
        settings.topicPrefix = parser.value(QStringLiteral("mqtt-prefix"));
        if (!normaliseTopicPrefix(settings.topicPrefix, error)) {
            error = QStringLiteral("--mqtt-prefix: ") + error;
            return false;
        }
    }
    if (parser.isSet(QStringLiteral("mqtt-discovery-prefix"))) {
        settings.discoveryPrefix = parser.value(QStringLiteral("mqtt-discovery-prefix"));
        if (!settings.discoveryPrefix.isEmpty() &&
            !normaliseTopicPrefix(settings.discoveryPrefix, error)) {
            error = QStringLiteral("--mqtt-discovery-prefix: ") + error;
            return false;
        }
    }
    for (const auto& [name, flag] :
         {std::pair{QStringLiteral("mqtt-ha-tags"), &settings.haTags},
          std::pair{QStringLiteral("mqtt-ha-per-reader"), &settings.haPerReader}}) {
        if (parser.isSet(name)) {
            const QString value = parser.value(name);
            if (value != u"on" && value != u"off") {
                error = u"--" + name + QStringLiteral(": on or off, not ") + value;
                return false;
            }
            *flag = value == u"on";
        }
    }
    return true;
}
