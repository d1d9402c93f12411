// The --mqtt address and the options around it.
#include "mqtt/mqtt_options.h"
#include "mqtt/mqtt_settings.h"

#include <QCommandLineParser>
#include <QTemporaryDir>
#include <QTest>

class TestMqttSettings : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void url_data();
    void url();
    void options_data();
    void options();
};

void TestMqttSettings::url_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");  // host port tls user password, or the error

    QTest::newRow("host only") << "mqtt://broker"
                               << "broker 1883 0  ";
    QTest::newRow("port") << "mqtt://127.0.0.1:1884"
                          << "127.0.0.1 1884 0  ";
    QTest::newRow("tls default port") << "mqtts://broker.lan"
                                      << "broker.lan 8883 1  ";
    QTest::newRow("user and password") << "mqtt://scanner:s%40cret@broker:1"
                                       << "broker 1 0 scanner s@cret";
    QTest::newRow("user only") << "mqtts://scanner@broker/"
                               << "broker 8883 1 scanner ";
    QTest::newRow("ipv6") << "mqtt://[::1]:1883"
                          << "::1 1883 0  ";
    QTest::newRow("other scheme") << "http://broker"
                                  << "error: invalid --mqtt address 'http://broker': the scheme";
    QTest::newRow("no host") << "mqtt://:1883"
                             << "error: invalid --mqtt address";
    QTest::newRow("path") << "mqtt://broker/topic"
                          << "error: no path";
    QTest::newRow("query") << "mqtt://broker?x=1"
                           << "error: no query";
    QTest::newRow("port zero") << "mqtt://broker:0"
                               << "error: the port";
    QTest::newRow("port too big") << "mqtt://broker:70000"
                                  << "error: invalid --mqtt address";
    QTest::newRow("bare host name") << "broker"
                                    << "error: the scheme";
    QTest::newRow("password without user, never shown") << "mqtt://:hunter2@broker"
                                                        << "error: invalid --mqtt address";
}

void TestMqttSettings::url() {
    QFETCH(QString, url);
    QFETCH(QString, expected);
    MqttSettings settings;
    QString error;
    if (!parseMqttUrl(url, settings, error)) {
        QVERIFY2(expected.startsWith("error: "), qPrintable(error));
        QVERIFY2(error.contains(expected.mid(7)), qPrintable(error));
        QVERIFY2(!error.contains("hunter2"), qPrintable(error));
        return;
    }
    const QString got = settings.host + u' ' + QString::number(settings.port) + u' ' +
                        QString::number(settings.tls) + u' ' + settings.username + u' ' +
                        settings.password;
    QCOMPARE(got, expected);
    QVERIFY(
        !settings.describe().contains(settings.password.isEmpty() ? "\x01" : settings.password));
}

void TestMqttSettings::options_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");  // enabled/prefix/discovery/password, or the error

    QTest::newRow("off without --mqtt") << QStringList{} << "off";
    QTest::newRow("defaults") << QStringList{"--mqtt", "mqtt://h"} << "on wedgecast homeassistant ";
    QTest::newRow("prefixes") << QStringList{"--mqtt",
                                             "mqtt://h",
                                             "--mqtt-prefix",
                                             "home/scanners/",
                                             "--mqtt-discovery-prefix",
                                             "ha"}
                              << "on home/scanners ha ";
    QTest::newRow("discovery off")
        << QStringList{"--mqtt", "mqtt://h", "--mqtt-discovery-prefix", ""} << "on wedgecast  ";
    QTest::newRow("password file")
        << QStringList{"--mqtt", "mqtt://u@h", "--mqtt-password-file", "PASSWORD_FILE"}
        << "on wedgecast homeassistant pass word";
    QTest::newRow("password twice")
        << QStringList{"--mqtt", "mqtt://u:x@h", "--mqtt-password-file", "PASSWORD_FILE"}
        << "error: either in --mqtt or in --mqtt-password-file";
    QTest::newRow("password file without user")
        << QStringList{"--mqtt", "mqtt://h", "--mqtt-password-file", "PASSWORD_FILE"}
        << "error: needs a user name";
    QTest::newRow("missing password file")
        << QStringList{"--mqtt", "mqtt://u@h", "--mqtt-password-file", "/nonexistent/pw"}
        << "error: cannot read --mqtt-password-file '/nonexistent/pw'";
    QTest::newRow("ca without tls")
        << QStringList{"--mqtt", "mqtt://h", "--mqtt-ca", "PASSWORD_FILE"}
        << "error: --mqtt-ca needs an mqtts:// address";
    QTest::newRow("missing ca") << QStringList{"--mqtt", "mqtts://h", "--mqtt-ca",
                                               "/nonexistent/ca.pem"}
                                << "error: cannot read --mqtt-ca file";
    QTest::newRow("wildcard prefix")
        << QStringList{"--mqtt", "mqtt://h", "--mqtt-prefix", "a/#"} << "error: --mqtt-prefix";
    QTest::newRow("broker's own topics")
        << QStringList{"--mqtt", "mqtt://h", "--mqtt-prefix", "$SYS/x"}
        << "error: --mqtt-prefix: invalid topic prefix '$SYS/x': topics starting with $ belong";
    QTest::newRow("discovery under the broker's own topics")
        << QStringList{"--mqtt", "mqtt://h", "--mqtt-discovery-prefix", "$share/ha"}
        << "error: --mqtt-discovery-prefix: invalid topic prefix";
    QTest::newRow("per reader neither on nor off")
        << QStringList{"--mqtt", "mqtt://h", "--mqtt-ha-per-reader", "yes"}
        << "error: --mqtt-ha-per-reader: on or off, not yes";
    QTest::newRow("option without --mqtt")
        << QStringList{"--mqtt-prefix", "x"} << "error: --mqtt-prefix needs --mqtt URL";
}

void TestMqttSettings::options() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString passwordFile = dir.filePath("pw");
    {
        QFile file(passwordFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("pass word\r\nsecond line\n");
    }
    arguments.replaceInStrings("PASSWORD_FILE", passwordFile);

    QCommandLineParser parser;
    addMqttOptions(parser);
    QVERIFY(parser.parse(QStringList{"wedgecast"} + arguments));
    MqttSettings settings;
    QString error;
    if (!readMqttOptions(parser, settings, error)) {
        QVERIFY2(expected.startsWith("error: "), qPrintable(error));
        QVERIFY2(error.contains(expected.mid(7)), qPrintable(error));
        return;
    }
    const QString got = !settings.enabled()
                            ? QStringLiteral("off")
                            : u"on " + settings.topicPrefix + u' ' + settings.discoveryPrefix +
                                  u' ' + settings.password;
    QCOMPARE(got, expected);
}

QTEST_GUILESS_MAIN(TestMqttSettings)
#include "tst_mqtt_settings.moc"
