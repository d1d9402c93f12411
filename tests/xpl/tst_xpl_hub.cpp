// The standalone hub: registration by heartbeat, relaying to every client
// (the sender too), leaving on hbeat.end or silence, refusing oversize; and
// the wedgecast-hub program itself.
#include "hub/xpl_hub.h"
#include "hub_process.h"
#include "xpl/xpl_names.h"
#include "xpl_test_peer.h"

#include <QTest>

class TestXplHub : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void relaysToEveryClientIncludingSender();
    void registersOnlyLocalHeartbeats_data();
    void registersOnlyLocalHeartbeats();
    void endMessageRemovesClient();
    void silentClientsExpire();
    void refusesOversizedDatagrams();
    void programReportsPortAndErrors_data();
    void programReportsPortAndErrors();

    // moc needs the slots in a section of their own.
    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    std::unique_ptr<ManualXplClock> clock_;
    std::unique_ptr<XplHub> hub_;
};

void TestXplHub::init() {
    clock_ = std::make_unique<ManualXplClock>();
    XplNetworkSettings net;
    net.interfaceAddress = QHostAddress::LocalHost;
    net.broadcastAddress = QHostAddress(QStringLiteral("127.255.255.255"));
    net.port = 0;
    hub_ = std::make_unique<XplHub>(net, clock_.get());
    QVERIFY2(hub_->start(), qPrintable(hub_->errorString()));
}

void TestXplHub::cleanup() {
    hub_.reset();
    clock_.reset();
}

void TestXplHub::relaysToEveryClientIncludingSender() {
    XplTestPeer a("acme-a.one");
    XplTestPeer b("acme-b.two");
    QVERIFY(a.registerWith(hub_->port()));
    QVERIFY(b.registerWith(hub_->port()));
    QCOMPARE(hub_->clientCount(), 2);
    // Sent to the broadcast address, as applications do.
    QUdpSocket sender;
    QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
    XplMessage m;
    m.type = "xpl-trig";
    m.source = "acme-a.one";
    m.target = "*";
    m.schema = "barcode.basic";
    m.body = {{"barcode", "1"}};
    sender.writeDatagram(serializeXplMessage(m), QHostAddress(QStringLiteral("127.255.255.255")),
                         hub_->port());
    QVERIFY(a.waitFor("acme-a.one", "barcode.basic"));
    QVERIFY(b.waitFor("acme-a.one", "barcode.basic"));
    // Malformed datagrams are relayed as they are; a hub does not judge content.
    a.sendRaw(hub_->port(), "not xpl");
    QTRY_COMPARE(hub_->statistics().malformed, quint64(1));
}

void TestXplHub::registersOnlyLocalHeartbeats_data() {
    QTest::addColumn<QByteArray>("schema");
    QTest::addColumn<QByteArray>("remoteIp");
    QTest::addColumn<bool>("registered");
    QTest::newRow("hbeat.app from here")
        << QByteArray("hbeat.app") << QByteArray("127.0.0.1") << true;
    QTest::newRow("config.app from here")
        << QByteArray("config.app") << QByteArray("127.0.0.1") << true;
    QTest::newRow("other machine") << QByteArray("hbeat.app") << QByteArray("192.0.2.7") << false;
    QTest::newRow("no address") << QByteArray("hbeat.app") << QByteArray("") << false;
    QTest::newRow("not a heartbeat")
        << QByteArray("sensor.basic") << QByteArray("127.0.0.1") << false;
}

void TestXplHub::registersOnlyLocalHeartbeats() {
    QFETCH(QByteArray, schema);
    QFETCH(QByteArray, remoteIp);
    XplTestPeer peer;
    peer.send(
        hub_->port(), "xpl-stat", "*", schema,
        {{"interval", "5"}, {"port", QByteArray::number(peer.port())}, {"remote-ip", remoteIp}});
    QTRY_COMPARE(hub_->statistics().received, quint64(1));
    QTEST(hub_->hasClient(QHostAddress::LocalHost, peer.port()), "registered");
}

void TestXplHub::endMessageRemovesClient() {
    XplTestPeer a("acme-a.one");
    XplTestPeer b("acme-b.two");
    QVERIFY(a.registerWith(hub_->port()));
    QVERIFY(b.registerWith(hub_->port()));
    a.send(hub_->port(), "xpl-stat", "*", "hbeat.end",
           {{"interval", "5"}, {"port", QByteArray::number(a.port())}, {"remote-ip", "127.0.0.1"}});
    QVERIFY(b.waitFor("acme-a.one", "hbeat.end"));
    QVERIFY(a.waitFor("acme-a.one", "hbeat.end"));  // the leaver still hears its own end
    QCOMPARE(hub_->clientCount(), 1);
    QVERIFY(!hub_->hasClient(QHostAddress::LocalHost, a.port()));
}

void TestXplHub::silentClientsExpire() {
    XplTestPeer a("acme-a.one");
    QVERIFY(a.registerWith(hub_->port()));  // interval 5: silent for 11 minutes drops it
    clock_->advance((2 * 5 + 1) * 60'000 - 1);
    QCOMPARE(hub_->clientCount(), 1);
    clock_->advance(1);
    QCOMPARE(hub_->clientCount(), 0);
}

void TestXplHub::refusesOversizedDatagrams() {
    XplTestPeer a("acme-a.one");
    QVERIFY(a.registerWith(hub_->port()));
    const quint64 relayed = hub_->statistics().relayed;
    a.sendRaw(hub_->port(), QByteArray(xpl::kMaxDatagram + 1, 'x'));
    QTRY_COMPARE(hub_->statistics().oversized, quint64(1));
    QCOMPARE(hub_->statistics().relayed, relayed);
}

void TestXplHub::programReportsPortAndErrors_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QString>("error");
    QTest::newRow("loopback, free port") << QStringList{} << true << "";
    QTest::newRow("bad port") << QStringList{"--xpl-port", "x"} << false
                              << "invalid --xpl-port value 'x'";
    QTest::newRow("bad interface") << QStringList{"--xpl-interface", "nowhere"} << false
                                   << "invalid --xpl-interface value 'nowhere'";
}

void TestXplHub::programReportsPortAndErrors() {
    QFETCH(QStringList, args);
    QFETCH(bool, starts);
    QFETCH(QString, error);
    HubProcess hub;
    QCOMPARE(hub.start(args), starts);
    if (starts) {
        // A second hub on the same port says what is wrong.
        HubProcess second;
        QVERIFY(!second.start({"--xpl-port", QString::number(hub.port())}));
        QVERIFY2(second.error().contains(u"another xPL hub"), qPrintable(second.error()));
        // The running hub relays for a client.
        XplTestPeer peer;
        QVERIFY(peer.registerWith(hub.port()));
        return;
    }
    QVERIFY(hub.process().state() == QProcess::NotRunning || hub.process().waitForFinished(5000));
    QCOMPARE(hub.process().exitCode(), 2);
    QVERIFY2(hub.error().contains(error), qPrintable(hub.error()));
}

QTEST_GUILESS_MAIN(TestXplHub)
#include "tst_xpl_hub.moc"
