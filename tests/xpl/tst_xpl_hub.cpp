// The standalone hub: registration by heartbeat (only for this host, never
// itself, up to a cap), relaying to every client (the sender too), leaving on
// the owner's hbeat.end or silence, refusing oversize, thinned-out log lines;
// and the wedgecast-hub program itself.
#include "hub/xpl_hub.h"
#include "hub_process.h"
#include "xpl/xpl_names.h"
#include "xpl_test_peer.h"

#include <QMap>
#include <QTest>

namespace {

// Counts the hub's log lines by their first word while it lives.
class HubLogLines {
  public:
    HubLogLines() : previous_(qInstallMessageHandler(count)) { counts_.clear(); }
    ~HubLogLines() { qInstallMessageHandler(previous_); }
    HubLogLines(const HubLogLines&) = delete;
    HubLogLines& operator=(const HubLogLines&) = delete;
    const QMap<QString, int>& counts() const { return counts_; }

  private:
    static void count(QtMsgType, const QMessageLogContext& context, const QString& text) {
        if (qstrcmp(context.category, "wedgecast.hub") == 0) {
            ++counts_[text.section(u' ', 0, 0)];
        }
    }
    static inline QMap<QString, int> counts_;
    QtMessageHandler previous_;
};

XplMessage trigger(const QByteArray& source, const QByteArray& barcode) {
    XplMessage m;
    m.type = "xpl-trig";
    m.source = source;
    m.target = "*";
    m.schema = "barcode.basic";
    m.body = {{"barcode", barcode}};
    return m;
}

int countBarcodes(const XplTestPeer& peer, const QByteArray& barcode) {
    int count = 0;
    for (const XplMessage& m : peer.received) {
        count += m.schema == "barcode.basic" && m.value("barcode") == barcode ? 1 : 0;
    }
    return count;
}

}  // namespace

class TestXplHub : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void relaysToEveryClientIncludingSender();
    void registersOnlyLocalHeartbeats_data();
    void registersOnlyLocalHeartbeats();
    void neverRelaysToItself_data();
    void neverRelaysToItself();
    void dropsDatagramsFromTheXplPort();
    void capsTheClientTable();
    void endMessageRemovesClient_data();
    void endMessageRemovesClient();
    void throttlesLogLines();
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
    const XplMessage m = trigger("acme-a.one", "1");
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
    QTest::addColumn<bool>("hubPort");  // claims the hub's port instead of the sender's
    QTest::addColumn<bool>("registered");
    QTest::newRow("hbeat.app from here")
        << QByteArray("hbeat.app") << QByteArray("127.0.0.1") << false << true;
    QTest::newRow("config.app from here")
        << QByteArray("config.app") << QByteArray("127.0.0.1") << false << true;
    QTest::newRow("other machine")
        << QByteArray("hbeat.app") << QByteArray("192.0.2.7") << false << false;
    QTest::newRow("no address") << QByteArray("hbeat.app") << QByteArray("") << false << false;
    QTest::newRow("not a heartbeat")
        << QByteArray("sensor.basic") << QByteArray("127.0.0.1") << false << false;
    QTest::newRow("the hub's own port")
        << QByteArray("hbeat.app") << QByteArray("127.0.0.1") << true << false;
    QTest::newRow("a broadcast address")
        << QByteArray("hbeat.app") << QByteArray("127.255.255.255") << false << false;
    QTest::newRow("IPv6 loopback, unreachable for the hub")
        << QByteArray("hbeat.app") << QByteArray("::1") << false << false;
    QTest::newRow("IPv4 loopback written as IPv6")
        << QByteArray("hbeat.app") << QByteArray("::ffff:127.0.0.1") << false << false;
    QTest::newRow("a loopback address not the sender's")
        << QByteArray("hbeat.app") << QByteArray("127.0.0.2") << false << false;
}

void TestXplHub::registersOnlyLocalHeartbeats() {
    QFETCH(QByteArray, schema);
    QFETCH(QByteArray, remoteIp);
    QFETCH(bool, hubPort);
    QFETCH(bool, registered);
    XplTestPeer peer;
    const quint16 port = hubPort ? hub_->port() : peer.port();
    peer.send(hub_->port(), "xpl-stat", "*", schema,
              {{"interval", "5"}, {"port", QByteArray::number(port)}, {"remote-ip", remoteIp}});
    QTRY_VERIFY(hub_->statistics().received >= 1);
    QCOMPARE(hub_->clientCount(), registered ? 1 : 0);
    QCOMPARE(hub_->hasClient(QHostAddress::LocalHost, peer.port()), registered);
}

void TestXplHub::neverRelaysToItself_data() {
    QTest::addColumn<QByteArray>("hubAddress");
    QTest::newRow("interface socket") << QByteArray("127.0.0.1");
    QTest::newRow("broadcast socket") << QByteArray("127.255.255.255");
}

void TestXplHub::neverRelaysToItself() {
    QFETCH(QByteArray, hubAddress);
    XplTestPeer forger("acme-forger.x");
    XplTestPeer listener("acme-b.two");
    QVERIFY(listener.registerWith(hub_->port()));
    // One heartbeat naming the hub itself.
    forger.send(
        hub_->port(), "xpl-stat", "*", "hbeat.app",
        {{"interval", "5"}, {"port", QByteArray::number(hub_->port())}, {"remote-ip", hubAddress}});
    QVERIFY(listener.waitFor("acme-forger.x", "hbeat.app"));
    // Datagrams that follow reach the client once each, not over and over.
    forger.sendRaw(hub_->port(), serializeXplMessage(trigger("acme-forger.x", "1")));
    QVERIFY(listener.waitFor("acme-forger.x", "barcode.basic"));
    forger.sendRaw(hub_->port(), serializeXplMessage(trigger("acme-forger.x", "2")));
    QVERIFY(listener.waitFor("acme-forger.x", "barcode.basic", 1));
    QCOMPARE(countBarcodes(listener, "1"), 1);
    QCOMPARE(countBarcodes(listener, "2"), 1);
    QVERIFY(!hub_->hasClient(QHostAddress(QString::fromLatin1(hubAddress)), hub_->port()));
    QCOMPARE(hub_->clientCount(), 1);
}

void TestXplHub::dropsDatagramsFromTheXplPort() {
    // What comes from the xPL port of this host (another hub) is not relayed:
    // two hubs relaying to each other would never stop.
    XplTestPeer listener("acme-b.two");
    QVERIFY(listener.registerWith(hub_->port()));
    QUdpSocket otherHub;
    QVERIFY(otherHub.bind(QHostAddress(QStringLiteral("127.0.0.2")), hub_->port()));
    otherHub.writeDatagram(serializeXplMessage(trigger("acme-other.hub", "1")),
                           QHostAddress::LocalHost, hub_->port());
    QTRY_COMPARE(hub_->statistics().received, quint64(2));
    listener.sendRaw(hub_->port(), serializeXplMessage(trigger("acme-b.two", "2")));
    QVERIFY(listener.waitFor("acme-b.two", "barcode.basic"));
    QCOMPARE(countBarcodes(listener, "1"), 0);
}

void TestXplHub::capsTheClientTable() {
    std::vector<std::unique_ptr<QUdpSocket>> clients;
    for (int i = 0; i <= XplHub::kMaxClients; ++i) {
        clients.push_back(std::make_unique<QUdpSocket>());
        QVERIFY(clients.back()->bind(QHostAddress::LocalHost, 0));
    }
    // One application per port; their heartbeats all come from one socket.
    XplTestPeer sender("acme-many.x");
    auto heartbeat = [&](const QByteArray& schema, const QUdpSocket& client) {
        sender.send(hub_->port(), "xpl-stat", "*", schema,
                    {{"interval", "5"},
                     {"port", QByteArray::number(client.localPort())},
                     {"remote-ip", "127.0.0.1"}});
    };
    const HubLogLines log;
    for (size_t i = 0; i < clients.size(); ++i) {
        heartbeat("hbeat.app", *clients[i]);
        if (i % 32 == 31 || i + 1 == clients.size()) {  // not more than the hub's queue holds
            QTRY_COMPARE(hub_->statistics().received, quint64(i + 1));
        }
    }
    QCOMPARE(hub_->clientCount(), XplHub::kMaxClients);
    QCOMPARE(log.counts().value(QStringLiteral("Ignored")), 1);  // a warning says why
    QVERIFY(!hub_->hasClient(QHostAddress::LocalHost, clients.back()->localPort()));
    // Room again once one leaves.
    heartbeat("hbeat.end", *clients.front());
    heartbeat("hbeat.app", *clients.back());
    QTRY_VERIFY(hub_->hasClient(QHostAddress::LocalHost, clients.back()->localPort()));
    QCOMPARE(hub_->clientCount(), XplHub::kMaxClients);
}

void TestXplHub::endMessageRemovesClient_data() {
    QTest::addColumn<QByteArray>("schema");
    QTest::addColumn<bool>("fromOwner");
    QTest::newRow("hbeat.end of its own") << QByteArray("hbeat.end") << true;
    QTest::newRow("config.end of its own") << QByteArray("config.end") << true;
    QTest::newRow("hbeat.end of another source") << QByteArray("hbeat.end") << false;
    QTest::newRow("config.end of another source") << QByteArray("config.end") << false;
}

void TestXplHub::endMessageRemovesClient() {
    QFETCH(QByteArray, schema);
    QFETCH(bool, fromOwner);
    XplTestPeer a("acme-a.one");
    XplTestPeer b("acme-b.two");
    QVERIFY(a.registerWith(hub_->port()));
    QVERIFY(b.registerWith(hub_->port()));
    // An end naming a's port and address, sent by a itself or by b.
    XplTestPeer& sender = fromOwner ? a : b;
    sender.send(
        hub_->port(), "xpl-stat", "*", schema,
        {{"interval", "5"}, {"port", QByteArray::number(a.port())}, {"remote-ip", "127.0.0.1"}});
    QVERIFY(b.waitFor(sender.source(), schema));
    QVERIFY(a.waitFor(sender.source(), schema));  // the leaver still hears its own end
    QCOMPARE(hub_->clientCount(), fromOwner ? 1 : 2);
    QCOMPARE(hub_->hasClient(QHostAddress::LocalHost, a.port()), !fromOwner);
}

void TestXplHub::silentClientsExpire() {
    XplTestPeer a("acme-a.one");
    QVERIFY(a.registerWith(hub_->port()));  // interval 5: silent for 11 minutes drops it
    clock_->advance((2 * 5 + 1) * 60'000 - 1);
    QCOMPARE(hub_->clientCount(), 1);
    clock_->advance(1);
    QCOMPARE(hub_->clientCount(), 0);
}

void TestXplHub::throttlesLogLines() {
    // Lines about 20 occurrences of a kind: the 1st, 2nd, 4th, 8th and 16th.
    const HubLogLines log;
    std::vector<std::unique_ptr<XplTestPeer>> peers;
    for (int i = 0; i < 20; ++i) {
        peers.push_back(std::make_unique<XplTestPeer>("acme-peer.n" + QByteArray::number(i)));
        peers.back()->send(hub_->port(), "xpl-stat", "*", "hbeat.app",
                           {{"interval", "1"},
                            {"port", QByteArray::number(peers.back()->port())},
                            {"remote-ip", "127.0.0.1"}});
        peers.back()->send(hub_->port(), "xpl-stat", "*", "hbeat.app",
                           {{"interval", "1"}, {"port", "1"}, {"remote-ip", "192.0.2.7"}});
    }
    QTRY_COMPARE(hub_->statistics().received, quint64(40));
    // Ten leave, ten fall silent: 1st, 2nd, 4th and 8th.
    for (int i = 0; i < 10; ++i) {
        peers[i]->send(hub_->port(), "xpl-stat", "*", "hbeat.end",
                       {{"interval", "1"},
                        {"port", QByteArray::number(peers[i]->port())},
                        {"remote-ip", "127.0.0.1"}});
    }
    QTRY_COMPARE(hub_->clientCount(), 10);
    clock_->advance(qint64(3) * 60'000);  // interval 1: three silent minutes
    QCOMPARE(hub_->clientCount(), 0);
    const QMap<QString, int> expected = {
        {QStringLiteral("Registered"), 5},
        {QStringLiteral("Ignored"), 5},
        {QStringLiteral("Removed"), 4},
        {QStringLiteral("Dropped"), 4},
    };
    QCOMPARE(log.counts(), expected);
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
