// The --xpl-interface, --xpl-broadcast and --xpl-port options.
#include "xpl/xpl_options.h"

#include <QCommandLineParser>
#include <QTest>

class TestXplOptions : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void reads_data();
    void reads();
    void helpListsThem();
};

void TestXplOptions::reads_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("interface");  // empty: the default
    QTest::addColumn<QString>("broadcast");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("error");
    QTest::newRow("loopback") << QStringList{"--xpl-interface", "127.0.0.1"} << "127.0.0.1"
                              << "127.255.255.255" << 3865 << "";
    QTest::newRow("all three") << QStringList{"--xpl-interface=127.0.0.1", "--xpl-broadcast",
                                              "127.0.0.1", "--xpl-port", "50000"}
                               << "127.0.0.1"
                               << "127.0.0.1" << 50000 << "";
    QTest::newRow("defaults") << QStringList{} << ""
                              << "" << 3865 << "";
    QTest::newRow("bad address") << QStringList{"--xpl-interface", "localhost"} << ""
                                 << "" << 0 << "invalid --xpl-interface value 'localhost'";
    QTest::newRow("IPv6 refused") << QStringList{"--xpl-broadcast", "::1"} << ""
                                  << "" << 0 << "invalid --xpl-broadcast value '::1'";
    QTest::newRow("port text") << QStringList{"--xpl-port", "abc"} << ""
                               << "" << 0 << "invalid --xpl-port value 'abc'";
    QTest::newRow("port 0") << QStringList{"--xpl-port", "0"} << ""
                            << "" << 0 << "invalid --xpl-port value '0'";
    QTest::newRow("port too big") << QStringList{"--xpl-port", "65536"} << ""
                                  << "" << 0 << "invalid --xpl-port value '65536'";
}

void TestXplOptions::reads() {
    QFETCH(QStringList, args);
    QFETCH(QString, interface);
    QFETCH(QString, broadcast);
    QFETCH(int, port);
    QFETCH(QString, error);
    QCommandLineParser parser;
    addXplOptions(parser);
    QVERIFY(parser.parse(QStringList{"prog"} + args));
    XplNetworkSettings settings;
    QString message;
    const bool ok = readXplOptions(parser, settings, message);
    QCOMPARE(ok, error.isEmpty());
    if (!ok) {
        QVERIFY2(message.startsWith(error), qPrintable(message));
        return;
    }
    const XplNetworkSettings defaults = XplNetworkSettings::defaults();
    QCOMPARE(settings.interfaceAddress,
             interface.isEmpty() ? defaults.interfaceAddress : QHostAddress(interface));
    QCOMPARE(settings.broadcastAddress,
             broadcast.isEmpty() ? defaults.broadcastAddress : QHostAddress(broadcast));
    QCOMPARE(int(settings.port), port);
}

void TestXplOptions::helpListsThem() {
    QCommandLineParser parser;
    addXplOptions(parser);
    const QString help = parser.helpText();
    QVERIFY(help.contains(u"--xpl-interface <ADDR>"));
    QVERIFY(help.contains(u"--xpl-broadcast <ADDR>"));
    QVERIFY(help.contains(u"--xpl-port <N>"));
}

QTEST_GUILESS_MAIN(TestXplOptions)
#include "tst_xpl_options.moc"
