// The UDP xPL component against the project's hub on loopback: heartbeats,
// echo detection, the configuration dialogue, renames, persistence, filters,
// hostile datagrams and sending.
#include "hub_process.h"
#include "locked_folder.h"
#include "scan/scan_handler.h"
#include "support/null_scan_view.h"
#include "xpl/udp_xpl_component.h"
#include "xpl/xpl_names.h"
#include "xpl_test_peer.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

// The identifier the program opens the link with. The component sends it lowercased, as kWire
// below, so every check on what the peer received matches on kWire rather than on this.
const QString kSource = QStringLiteral("ORVEN-SKANDO.host120000");
const QByteArray kWire = "orven-skando.host120000";

using Lines = QList<std::pair<QByteArray, QByteArray>>;

// The lines of the wedgecast.xpl category logged while a LogCapture lives.
QStringList* capturedLines = nullptr;

// Collects the log lines of the wedgecast.xpl category for as long as it lives, so a test can
// count what the component logged. The handler lambda captures nothing, because
// qInstallMessageHandler needs a plain function pointer. It therefore reaches this object's list
// through the file-wide capturedLines pointer, and only one LogCapture may exist at a time.
class LogCapture {
  public:
    LogCapture() {
        capturedLines = &lines;
        // qInstallMessageHandler returns the handler it replaces, which the destructor puts back.
        previous_ = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext& context, const QString& text) {
                // Lines of other categories are dropped here, not passed on to the previous
                // handler.
                if (qstrcmp(context.category, "wedgecast.xpl") == 0) {
                    capturedLines->append(text);
                }
            });
    }
    // The earlier handler is restored before the pointer is cleared, so the lambda is no longer
    // installed once capturedLines is null.
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        capturedLines = nullptr;
    }
    // Copying is refused because capturedLines points at this object's own list, and a copy would
    // collect nothing.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines;

  private:
    QtMessageHandler previous_;
};

// The body lines of every message of `source` and `schema` the peer got, in order.
Lines joinedBodies(const XplTestPeer& peer, const QByteArray& source, const QByteArray& schema) {
    // Replies the component splits over several datagrams are compared as one list this way, in
    // the order peer.matching gives the messages.
    Lines lines;
    for (const XplMessage& m : peer.matching(source, schema)) {
        lines += m.body;
    }
    return lines;
}

}  // namespace

// Each test gets a fresh hub, clock, settings folder and peer from init(). Most tests build the
// component through startComponent(), which configures it as the program does. They then move time
// with the manual clock and reach the component either through the hub or straight at its port.
class TestUdpXplComponent : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void heartbeatsUntilEchoThenInterval();
    void heartbeatsWithoutHub();
    void answersHeartbeatRequest();
    void configList();
    void configCurrentAndResponse();
    void everyDatagramFitsAtTheLargestConfiguration();
    void emptyValuesKeepPositions_data();
    void emptyValuesKeepPositions();
    void floodsAreLoggedSparingly_data();
    void floodsAreLoggedSparingly();
    void remoteConfiguration_data();
    void remoteConfiguration();
    void renameRaisesSourceChanged();
    void invalidNewconfIsRejected();
    void settingsSurviveRestart();
    void corruptSettingsMovedAside();
    void filtersDecideDelivery_data();
    void filtersDecideDelivery();
    void remoteFiltersReplaceProgramFilters();
    void hostileDatagramsAreCounted();
    void sendsTrigger();
    void oversizedProductIsShortened();
    void sendFailures_data();
    void sendFailures();
    void shutdownSendsEnd();
    void refusesBadIdentifier_data();
    void refusesBadIdentifier();

    // moc needs the slots in a section of their own.
    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    // Opens and starts a component the way the program does. With a `port`, it
    // talks straight to 127.0.0.1 on that port (a peer's) instead of the hub.
    std::unique_ptr<UdpXplComponent> startComponent(
        QString source = kSource, quint16 port = 0, bool start = true,
        const QString& filter = QStringLiteral("*.*.*.*.*.*"));

    // The hub the component registers with when startComponent gets no direct port.
    std::unique_ptr<HubProcess> hub_;
    // The time the component sees; tests move it with advance(), so heartbeat timing does not
    // depend on real waits.
    std::unique_ptr<ManualXplClock> clock_;
    // Holds the component's settings file. It outlives each component within a test, which the
    // restart checks rely on.
    std::unique_ptr<QTemporaryDir> dir_;
    // Registered with the hub too, so it receives what the hub relays, including the component's
    // heartbeats and replies.
    std::unique_ptr<XplTestPeer> peer_;
};

void TestUdpXplComponent::init() {
    // The hub starts first because the peer registers with its port.
    hub_ = std::make_unique<HubProcess>();
    QVERIFY2(hub_->start(), qPrintable(hub_->error()));
    clock_ = std::make_unique<ManualXplClock>();
    dir_ = std::make_unique<QTemporaryDir>();
    peer_ = std::make_unique<XplTestPeer>();
    QVERIFY(peer_->registerWith(hub_->port()));
}

// Components belong to the test functions and are already gone by now; the peer is dropped before
// the hub it registered with.
void TestUdpXplComponent::cleanup() {
    peer_.reset();
    hub_.reset();
    dir_.reset();
    clock_.reset();
}

std::unique_ptr<UdpXplComponent> TestUdpXplComponent::startComponent(QString source, quint16 port,
                                                                     bool start,
                                                                     const QString& filter) {
    XplNetworkSettings net;
    net.interfaceAddress = QHostAddress::LocalHost;
    net.broadcastAddress = port != 0 ? QHostAddress(QHostAddress::LocalHost)
                                     : QHostAddress(QStringLiteral("127.255.255.255"));
    net.port = port != 0 ? port : hub_->port();
    // The component keeps its settings under the test folder and reads time from the manual clock.
    auto xpl = std::make_unique<UdpXplComponent>(net, dir_->path(), clock_.get());
    bool configured = true;
    // 5 is the heartbeat interval: heartbeats carry interval=5, and once a hub is found the next
    // beat is due five minutes later.
    if (!xpl->OpenLink(source, configured, 5)) {
        qWarning() << xpl->errorString();
        return nullptr;
    }
    // config.list reports these items after the four built-in ones: OPTION as option, RECONF as
    // reconf, and a count of 16 as a [16] suffix.
    xpl->AddConfigItem(QStringLiteral("COMMANDS"), QStringLiteral("OPTION"), 16);
    xpl->AddConfigItem(QStringLiteral("BARCODES"), QStringLiteral("OPTION"), 16);
    xpl->AddConfigItem(QStringLiteral("SERVER"), QStringLiteral("RECONF"), 1);
    xpl->AddConfigItem(QStringLiteral("USERNAME"), QStringLiteral("OPTION"), 1);
    xpl->AddConfigItem(QStringLiteral("PASSWORD"), QStringLiteral("OPTION"), 1);
    xpl->AddConfigItem(QStringLiteral("INTERACTIVE"), QStringLiteral("OPTION"), 1);
    xpl->AddConfigItem(QStringLiteral("SERIALNUM"), QStringLiteral("OPTION"), 1);
    // Start-up defaults. settingsSurviveRestart checks that these calls on a later start do not
    // overwrite values stored from a remote configuration.
    xpl->ConfigValue(QStringLiteral("SERVER"), QStringLiteral("localhost:8780"));
    xpl->ConfigValue(QStringLiteral("INTERACTIVE"), QStringLiteral("Y"));
    xpl->ConfigValue(QStringLiteral("SERIALNUM"), QStringLiteral("N"));
    // The program's filter. filtersDecideDelivery passes its own; every other test lets every
    // message through.
    xpl->AddFilter(filter);
    // filtersDecideDelivery relies on this: a heartbeat is not delivered even under a match-all
    // filter.
    xpl->setPassHeartbeats(false);
    xpl->setPassConfigMessages(false);
    xpl->setPassOwnMessages(false);
    // Even with this empty app version, the heartbeat test expects WEDGECAST_VERSION in the
    // version field.
    xpl->setAppName(QString());
    xpl->setAppVersion(QString());
    // With start false the component comes back opened but not started, so a test can add items
    // first or check that sending fails.
    if (start && !xpl->StartLink()) {
        qWarning() << xpl->errorString();
        return nullptr;
    }
    // Requests reach the component only once the hub has registered it.
    if (start && port == 0 && !QTest::qWaitFor([&] { return xpl->hubFound(); }, 5000)) {
        qWarning() << "the hub never relayed the component's heartbeat";
        return nullptr;
    }
    return xpl;
}

void TestUdpXplComponent::heartbeatsUntilEchoThenInterval() {
    auto xpl = startComponent();
    QVERIFY(xpl);
    QVERIFY(peer_->waitFor(kWire, "hbeat.app"));
    const XplMessage beat = peer_->matching(kWire, "hbeat.app").first();
    QCOMPARE(beat.type, QByteArray("xpl-stat"));
    QCOMPARE(beat.target, QByteArray("*"));
    QCOMPARE(beat.value("interval"), QByteArray("5"));
    // port is the component's own socket port, and remote-ip is the interface address set in
    // startComponent.
    QCOMPARE(beat.value("port"), QByteArray::number(xpl->localPort()));
    QCOMPARE(beat.value("remote-ip"), QByteArray("127.0.0.1"));
    QCOMPARE(beat.value("version"), QByteArray(WEDGECAST_VERSION));
    QTRY_VERIFY(xpl->hubFound());

    // With a hub, the next heartbeat is due only after the interval.
    clock_->advance(3'000);
    // Together with the 3 s step, the clock now stands at 4 min 3 s. That is past the fast rate
    // used before a hub is found and short of the 5-minute interval. The third argument of waitFor
    // is the count already seen, so this gives a second beat 300 ms to appear.
    clock_->advance(qint64(4) * 60'000);
    QVERIFY(!peer_->waitFor(kWire, "hbeat.app", 1, 300));
    // 5 min 3 s in all, past the interval.
    clock_->advance(60'000);
    QVERIFY(peer_->waitFor(kWire, "hbeat.app", 1));
}

void TestUdpXplComponent::heartbeatsWithoutHub() {
    // Our "network" is a bare socket that never relays: no echo ever comes back.
    QUdpSocket listener;
    // The listener only counts datagrams. The component never sees its heartbeat come back, so it
    // stays on the no-hub schedule throughout.
    QVERIFY2(listener.bind(QHostAddress::LocalHost, 0), qPrintable(listener.errorString()));
    XplNetworkSettings net;
    net.interfaceAddress = QHostAddress::LocalHost;
    net.broadcastAddress = QHostAddress::LocalHost;
    net.port = listener.localPort();
    UdpXplComponent xpl(net, dir_->path(), clock_.get());
    QString source = kSource;
    bool configured = true;
    QVERIFY(xpl.OpenLink(source, configured, 5));
    QVERIFY(xpl.StartLink());
    int beats = 0;
    // Drains every pending datagram and returns the running total, so QTRY_COMPARE can call it
    // again and again.
    auto countBeats = [&] {
        while (listener.hasPendingDatagrams()) {
            listener.receiveDatagram();
            ++beats;
        }
        return beats;
    };
    QTRY_COMPARE(countBeats(), 1);
    // Every 3 s for the first 120 s ...
    for (int second = 3; second <= 117; second += 3) {
        // Each 3 s step adds one beat; at second 117 the total is 1 + 117 / 3 = 40.
        clock_->advance(3'000);
        QTRY_COMPARE(countBeats(), 1 + second / 3);
    }
    clock_->advance(3'000);  // 120 s: the last fast one
    // One beat at start plus forty fast ones over 120 s gives 41.
    QTRY_COMPARE(countBeats(), 41);
    // ... then every 30 s.
    clock_->advance(29'000);
    // QCOMPARE does not retry, so this wait gives a beat sent too early time to arrive before
    // checking that 29 s brought none.
    QTest::qWait(100);
    QCOMPARE(countBeats(), 41);
    // 30 s after the last fast beat: the first one at the slow rate.
    clock_->advance(1'000);
    QTRY_COMPARE(countBeats(), 42);
    QVERIFY(!xpl.hubFound());
}

void TestUdpXplComponent::answersHeartbeatRequest() {
    auto xpl = startComponent();
    QVERIFY(xpl);
    QVERIFY(peer_->waitFor(kWire, "hbeat.app"));
    // The one start-up heartbeat is already in; waitFor looks for more than this many.
    const int before = 1;
    const quint64 received = xpl->statistics().received;
    // Sent to every device through the hub. The received counter is awaited so the request has
    // been handled before the clock moves.
    peer_->send(hub_->port(), "xpl-cmnd", "*", "hbeat.request", {{"command", "request"}});
    QTRY_VERIFY(xpl->statistics().received > received);
    // The answer waits on the clock: 999 ms is not enough, and 3000 ms in all is.
    clock_->advance(999);
    QVERIFY(!peer_->waitFor(kWire, "hbeat.app", before, 200));
    clock_->advance(2'001);
    QVERIFY(peer_->waitFor(kWire, "hbeat.app", before));
}

void TestUdpXplComponent::configList() {
    auto xpl = startComponent();
    QVERIFY(xpl);
    peer_->send(hub_->port(), "xpl-cmnd", kWire, "config.list", {{"command", "request"}});
    QVERIFY(peer_->waitFor(kWire, "config.list"));
    const XplMessage reply = peer_->matching(kWire, "config.list").first();
    QCOMPARE(reply.type, QByteArray("xpl-stat"));
    // The four built-in items come first, in this order, then the program's items in the order
    // startComponent added them.
    const QList<std::pair<QByteArray, QByteArray>> expected = {
        {"reconf", "newconf"},     {"option", "interval"},     {"option", "group[16]"},
        {"option", "filter[16]"},  {"option", "commands[16]"}, {"option", "barcodes[16]"},
        {"reconf", "server"},      {"option", "username"},     {"option", "password"},
        {"option", "interactive"}, {"option", "serialnum"}};
    QCOMPARE(reply.body, expected);
}

void TestUdpXplComponent::configCurrentAndResponse() {
    auto xpl = startComponent();
    QVERIFY(xpl);
    QSignalSpy done(xpl.get(), &XplComponent::ConfigDone);
    // Repeated names fill the multi-valued items in the order given. The unknown name is skipped,
    // server is set to empty, and interval and group are built-in items.
    peer_->send(hub_->port(), "xpl-cmnd", kWire, "config.response",
                {{"barcodes", "0123"},
                 {"commands", "lights on"},
                 {"barcodes", "0456"},
                 {"commands", "lights off"},
                 {"server", ""},
                 {"serialnum", "Y"},
                 {"unknown", "x"},
                 {"interval", "7"},
                 {"group", "xpl-group.kitchen"}});
    QVERIFY(done.wait(5000));
    // With an index, ConfigValue reads one value counted from 0, so barcodes index 1 is the second
    // barcode given. Item names match regardless of case.
    QCOMPARE(xpl->ConfigValue(QStringLiteral("BARCODES"), 1), QStringLiteral("0456"));
    // int(0) selects the index overload; a bare 0 could also be read as a null pointer for the
    // string overload.
    QCOMPARE(xpl->ConfigValue(QStringLiteral("commands"), int(0)), QStringLiteral("lights on"));
    QCOMPARE(xpl->ConfigValue(QStringLiteral("SERVER"), 1), QString());
    QCOMPARE(xpl->ConfigValue(QStringLiteral("SERIALNUM")), QStringLiteral("Y"));
    // INTERACTIVE was not in the response and keeps its default. On this single-valued item, index
    // 1 still yields the value.
    QCOMPARE(xpl->ConfigValue(QStringLiteral("INTERACTIVE"), 1), QStringLiteral("Y"));

    peer_->send(hub_->port(), "xpl-cmnd", kWire, "config.current", {{"command", "request"}});
    QVERIFY(peer_->waitFor(kWire, "config.current"));
    const XplMessage current = peer_->matching(kWire, "config.current").first();
    // newconf reports the instance part of the identifier. An item with no values, such as filter,
    // appears once with an empty value, so the program's AddFilter filter is not listed. The
    // unknown name never appears.
    const QList<std::pair<QByteArray, QByteArray>> expected = {{"newconf", "host120000"},
                                                               {"interval", "7"},
                                                               {"group", "xpl-group.kitchen"},
                                                               {"filter", ""},
                                                               {"commands", "lights on"},
                                                               {"commands", "lights off"},
                                                               {"barcodes", "0123"},
                                                               {"barcodes", "0456"},
                                                               {"server", ""},
                                                               {"username", ""},
                                                               {"password", ""},
                                                               {"interactive", "Y"},
                                                               {"serialnum", "Y"}};
    QCOMPARE(current.body, expected);

    // A message to our group now reaches us; the new interval is in our heartbeats.
    // The start-up heartbeat and the one that follows the configuration.
    QTRY_COMPARE(peer_->matching(kWire, "hbeat.app").size(), 2);
    // Counts the two heartbeats above; a third one must answer the group request.
    const int beats = 2;
    peer_->send(hub_->port(), "xpl-cmnd", "xpl-group.kitchen", "hbeat.request", {});
    // Moves time on in 3 s steps (far less than the interval) until the answer comes.
    QTRY_VERIFY((clock_->advance(3'000), peer_->matching(kWire, "hbeat.app").size() > beats));
    QCOMPARE(peer_->matching(kWire, "hbeat.app").last().value("interval"), QByteArray("7"));
}

void TestUdpXplComponent::everyDatagramFitsAtTheLargestConfiguration() {
    // The replies go straight to the peer, so it sees every datagram as sent, however long.
    const QString source = QStringLiteral("ORVEN-SKANDO.abcdefghijklmnop");
    // The 16-character instance is the longest; refusesBadIdentifier refuses 17.
    const QByteArray wire = source.toLower().toUtf8();
    // Not started, so the 60 extra items can still be added before StartLink. With the peer's
    // port, the component's datagrams go straight to the peer.
    auto xpl = startComponent(source, peer_->port(), false);
    QVERIFY(xpl);
    // Both are far longer than any datagram, and each character of the version takes two UTF-8
    // bytes.
    xpl->setAppName(QString(2000, u'n'));
    xpl->setAppVersion(QString(2000, QChar(0x00e9)));
    // Many more items than the program's, so that config.list needs several messages too.
    Lines expectedList = {
        {"reconf", "newconf"},     {"option", "interval"},     {"option", "group[16]"},
        {"option", "filter[16]"},  {"option", "commands[16]"}, {"option", "barcodes[16]"},
        {"reconf", "server"},      {"option", "username"},     {"option", "password"},
        {"option", "interactive"}, {"option", "serialnum"}};
    Lines extraItems;
    for (int i = 0; i < 60; ++i) {
        // extra-item- plus a five-digit number, for example extra-item-00007, is 16 characters.
        const QByteArray name = "extra-item-" + QByteArray::number(i).rightJustified(5, '0');
        xpl->AddConfigItem(QString::fromLatin1(name), QStringLiteral("OPTION"), 16);
        expectedList.append({"option", name + "[16]"});
        extraItems.append({name, QByteArray()});
    }
    QVERIFY2(xpl->StartLink(), qPrintable(xpl->errorString()));

    // Every value at its largest: 16 of 64 bytes (the commands in two-byte
    // characters), 255 bytes for the single-valued items, the longest groups and filters.
    Lines groups;
    Lines filters;
    Lines commands;
    Lines barcodes;
    for (int i = 0; i < 16; ++i) {
        // Two digits, 00 to 15, make each value distinct.
        const QByteArray n = QByteArray::number(i).rightJustified(2, '0');
        // 10 + 2 + 14 = 26 characters per group.
        groups.append({"group", "xpl-group." + n + QByteArray(14, 'g')});
        // The vendor and device have 8 characters each, the instance 16, and the class and type 8
        // each.
        filters.append({"filter", "xpl-trig.vend" + n + "xx.devi" + n + "xx." + n +
                                      QByteArray(14, 'i') + ".clas" + n + "xx.type" + n + "xx"});
        // Two digits plus 31 two-byte characters: 64 bytes in 33 characters.
        commands.append({"commands", n + QString(31, QChar(0x00e9)).toUtf8()});
        // 2 + 62 = 64 bytes.
        barcodes.append({"barcodes", n + QByteArray(62, 'b')});
    }
    Lines singles;
    for (const char* name : {"server", "username", "password", "interactive", "serialnum"}) {
        // Each value is filled with its name's first letter, so password becomes 255 p's.
        singles.append({name, QByteArray(255, name[0])});
    }
    QSignalSpy done(xpl.get(), &XplComponent::ConfigDone);
    // Each body goes out as its own config.response, and each one emits ConfigDone, hence the 5
    // below.
    for (const Lines& body : {groups, filters, commands, barcodes, singles}) {
        peer_->send(xpl->localPort(), "xpl-cmnd", wire, "config.response", body);
    }
    QTRY_COMPARE(done.size(), 5);
    QCOMPARE(xpl->ConfigValue(QStringLiteral("PASSWORD")), QString(255, u'p'));

    // interval stays at 5. The extra items were never set, so each appears once with an empty
    // value, after the program's items.
    const Lines expectedCurrent = Lines{{"newconf", "abcdefghijklmnop"}, {"interval", "5"}} +
                                  groups + filters + commands + barcodes + singles + extraItems;
    peer_->send(xpl->localPort(), "xpl-cmnd", wire, "config.current", {{"command", "request"}});
    // QTRY because the reply arrives in several datagrams.
    QTRY_COMPARE(joinedBodies(*peer_, wire, "config.current"), expectedCurrent);
    peer_->send(xpl->localPort(), "xpl-cmnd", wire, "config.list", {{"command", "request"}});
    QTRY_COMPARE(joinedBodies(*peer_, wire, "config.list"), expectedList);

    // More than one message each, so the splitting is really exercised.
    QVERIFY(peer_->matching(wire, "config.current").size() > 1);
    QVERIFY(peer_->matching(wire, "config.list").size() > 1);
    // Each item whole in one message: no name is in two of them.
    QSet<QByteArray> seen;
    for (const XplMessage& m : peer_->matching(wire, "config.current")) {
        QSet<QByteArray> names;
        for (const auto& line : m.body) {
            names.insert(line.first);
        }
        // Prints the message's raw text if an item's lines were spread over two messages.
        QVERIFY2(!seen.intersects(names), m.backing.constData());
        seen.unite(names);
    }
    // Heartbeats included.
    QVERIFY(peer_->waitFor(wire, "hbeat.app"));
    const XplMessage beat = peer_->matching(wire, "hbeat.app").first();
    QVERIFY(!beat.value("appname").isEmpty());
    // The app name is shortened, not replaced: what arrives is a leading part of the 2000 n's.
    QVERIFY(QString(2000, u'n').startsWith(QString::fromUtf8(beat.value("appname"))));
    const QString version = QString::fromUtf8(beat.value("version"));
    QCOMPARE(version, QString(version.size(), QChar(0x00e9)));  // no character cut in two
    // Every datagram the peer received, heartbeats and replies alike.
    for (const QByteArray& datagram : std::as_const(peer_->datagrams)) {
        QVERIFY2(datagram.size() <= xpl::kMaxDatagram,
                 qPrintable(QString::number(datagram.size())));
    }
}

void TestUdpXplComponent::emptyValuesKeepPositions_data() {
    QTest::addColumn<QByteArrayList>("barcodes");
    QTest::addColumn<QByteArrayList>("commands");
    QTest::addColumn<QString>("scanned");
    QTest::addColumn<QByteArray>("command");  // empty: no command line
    const QByteArrayList three = {"AAA", "BBB", "CCC"};
    const QByteArrayList threeCommands = {"cmd-a", "cmd-b", "cmd-c"};
    // Barcodes and commands pair by position. The empty barcode at index 1 leaves CCC at index 2,
    // still paired with cmd-c.
    QTest::newRow("empty barcode keeps its place")
        << QByteArrayList{"AAA", "", "CCC"} << threeCommands << "CCC" << QByteArray("cmd-c");
    // Scanning ccc finds CCC, so the match ignores case. The empty command at index 1 does not
    // shift cmd-c.
    QTest::newRow("empty command keeps its place")
        << three << QByteArrayList{"cmd-a", "", "cmd-c"} << "ccc" << QByteArray("cmd-c");
    // BBB pairs with the empty command, so the trigger carries no command line at all.
    QTest::newRow("barcode paired with an empty command")
        << three << QByteArrayList{"cmd-a", "", "cmd-c"} << "BBB" << QByteArray();
    // A 65-byte barcode, one byte over 64, is rejected. Its slot stays empty, so scanning it finds
    // no command.
    QTest::newRow("over-long barcode leaves its place empty")
        << QByteArrayList{"AAA", QByteArray(65, 'B'), "CCC"} << threeCommands << QString(65, u'B')
        << QByteArray();
    // The 65-byte command is rejected, so BBB at index 1 finds its slot empty.
    QTest::newRow("over-long command leaves its place empty")
        << three << QByteArrayList{"cmd-a", QByteArray(65, 'x'), "cmd-c"} << "BBB" << QByteArray();
}

void TestUdpXplComponent::emptyValuesKeepPositions() {
    QFETCH(QByteArrayList, barcodes);
    QFETCH(QByteArrayList, commands);
    QFETCH(QString, scanned);
    QFETCH(QByteArray, command);
    Lines body;
    // All barcodes first, then all commands, in one response.
    for (const QByteArray& value : barcodes) {
        body.append({"barcodes", value});
    }
    for (const QByteArray& value : commands) {
        body.append({"commands", value});
    }
    // A scan's trigger goes out through the component: the command it carries
    // comes from the configuration as the component keeps it.
    auto scanAndCheck = [&](UdpXplComponent& xpl) {
        NullScanView view;
        ScanHandler handler(view, xpl);
        const int before = int(peer_->matching(kWire, "barcode.basic").size());
        handler.submitRecord(scanned);
        QVERIFY(peer_->waitFor(kWire, "barcode.basic", before));
        const XplMessage trigger = peer_->matching(kWire, "barcode.basic").last();
        QCOMPARE(trigger.has("command"), !command.isEmpty());
        QCOMPARE(trigger.value("command"), command);
    };
    {
        // Talks to the peer directly. The block ends this component's life before the restart
        // below.
        auto xpl = startComponent(kSource, peer_->port());
        QVERIFY(xpl);
        QSignalSpy done(xpl.get(), &XplComponent::ConfigDone);
        peer_->send(xpl->localPort(), "xpl-cmnd", kWire, "config.response", body);
        QVERIFY(done.wait(5000));
        scanAndCheck(*xpl);
        // A failing QVERIFY inside the lambda returns only from the lambda, so the test has to
        // stop here itself.
        if (QTest::currentTestFailed()) {
            return;
        }
    }
    // The settings file keeps the positions too.
    auto xpl = startComponent(kSource, peer_->port());
    QVERIFY(xpl);
    scanAndCheck(*xpl);
}

void TestUdpXplComponent::floodsAreLoggedSparingly_data() {
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("copies");
    QTest::addColumn<QString>("logged");       // what the lines about them say
    QTest::addColumn<bool>("lockedSettings");  // the settings file cannot be written
    // 300 copies of bytes that form no xPL message.
    QTest::newRow("malformed datagrams") << QByteArray("garbage") << 300 << "malformed" << false;
    XplMessage response;
    response.type = "xpl-cmnd";
    response.source = "acme-peer.test";
    response.target = kWire;
    response.schema = "config.response";
    // Sixty invalid group values in one response; five copies make 300 rejected values.
    for (int i = 0; i < 60; ++i) {
        response.add("group", "bad name!");
    }
    QTest::newRow("rejected configuration values")
        << serializeXplMessage(response) << 5 << "Ignored group value" << false;
    // username accepts this value, but with the folder locked each of the 130 responses fails to
    // save.
    response.body = {{"username", "ann"}};
    QTest::newRow("settings that cannot be saved")
        << serializeXplMessage(response) << 130 << "Could not save" << true;
}

void TestUdpXplComponent::floodsAreLoggedSparingly() {
    QFETCH(QByteArray, datagram);
    QFETCH(int, copies);
    QFETCH(QString, logged);
    QFETCH(bool, lockedSettings);
    auto xpl = startComponent(kSource, peer_->port());
    QVERIFY(xpl);
    // Unlocks the folder however the test ends, the skip below included, so QTemporaryDir can
    // remove it.
    auto unlock = qScopeGuard([&] {
        if (lockedSettings) {
            lockFolder(dir_->path(), false);
        }
    });
    // lockFolder returns false when the folder cannot be kept from being written.
    if (lockedSettings && !lockFolder(dir_->path(), true)) {
        QSKIP("this file system cannot keep root from writing to a folder");
    }
    // Only lines logged from here on are captured, after start-up.
    LogCapture log;
    // In bursts the socket's buffer surely holds.
    for (int sent = 0; sent < copies;) {
        const quint64 before = xpl->statistics().received;
        // At most 50 per burst: 300 copies make six bursts, and 130 make 50, 50 and 30.
        const int burst = qMin(50, copies - sent);
        for (int i = 0; i < burst; ++i) {
            peer_->sendRaw(xpl->localPort(), datagram);
        }
        sent += burst;
        // The received counter counts every datagram, malformed or not, so it shows when the whole
        // burst has been handled before the next is sent.
        QTRY_COMPARE(xpl->statistics().received, before + quint64(burst));
    }
    // Counts only the lines naming this row's kind of event.
    const qsizetype lines = log.lines.filter(logged).size();
    // 1st, 2nd, 4th ... 64th, and at most one more should the test take over a minute.
    QVERIFY2(lines >= 1 && lines <= 8, qPrintable(log.lines.join(u'\n')));
}

void TestUdpXplComponent::remoteConfiguration_data() {
    QTest::addColumn<XplRemoteConfig>("policy");
    QTest::addColumn<bool>("writeBack");  // the response is what config.current gave, as it came
    QTest::addColumn<Lines>("response");
    QTest::addColumn<QString>("server");    // afterwards
    QTest::addColumn<QString>("interval");  // afterwards
    QTest::addColumn<QString>("logged");    // in the line about the response
    const Lines none;
    // Asks for a new server and an interval of 9. server is among the items setRemoteConfig holds
    // back, and interval is not.
    const Lines redirect{{"server", "evil.example:80"}, {"interval", "9"}};
    const Lines newPassword{{"password", "guessed"}};
    // Writing back config.current under All brings back the masked password and every other value
    // unchanged. The line names the sender and the datagram's loopback address.
    QTest::newRow("all: written back, nothing changes")
        << XplRemoteConfig::All << true << none << "db.lan:8780"
        << "5"
        << "acme-peer.test (datagram from 127.0.0.1:";
    // Under All the held-back server is taken too, and the line lists the changed items.
    QTest::newRow("all: a new server is taken, and said")
        << XplRemoteConfig::All << false << redirect << "evil.example:80"
        << "9"
        << "changed interval, server";
    // Under Safe the written-back values match the current ones, so nothing is refused.
    QTest::newRow("safe: written back, nothing refused")
        << XplRemoteConfig::Safe << true << none << "db.lan:8780"
        << "5"
        << "changed nothing (";
    // Safe takes the interval and refuses the server, and one line names both.
    QTest::newRow("safe: the server is refused, the interval taken")
        << XplRemoteConfig::Safe << false << redirect << "db.lan:8780"
        << "9"
        << "changed interval; refused server";
    // PASSWORD is held back, so Safe refuses it. The line names the item but not the value.
    QTest::newRow("safe: a new password is refused")
        << XplRemoteConfig::Safe << false << newPassword << "db.lan:8780"
        << "5"
        << "changed nothing; refused password";
    // Off refuses the whole response, the interval included.
    QTest::newRow("off: every change is refused")
        << XplRemoteConfig::Off << false << redirect << "db.lan:8780"
        << "5"
        << "Refused a configuration change from acme-peer.test (datagram from 127.0.0.1:";
}

// A configuration tool on the network, through the hub: it never sees the
// password, writing back what it read changes nothing, and what the policy
// keeps from it the local config command still sets.
void TestUdpXplComponent::remoteConfiguration() {
    QFETCH(XplRemoteConfig, policy);
    QFETCH(bool, writeBack);
    QFETCH(Lines, response);
    QFETCH(QString, server);
    QFETCH(QString, interval);
    QFETCH(QString, logged);
    auto xpl = startComponent();
    QVERIFY(xpl);
    // Masks PASSWORD in config.current.
    xpl->markSecretItem(QStringLiteral("PASSWORD"));
    // The items the Safe policy refuses to change remotely.
    xpl->setRemoteConfig(
        policy, {QStringLiteral("SERVER"), QStringLiteral("USERNAME"), QStringLiteral("PASSWORD")});
    // configureLocally returns an empty list when every value is taken.
    QVERIFY(xpl->configureLocally(
                   {{"server", "db.lan:8780"}, {"username", "ann"}, {"password", "hunter2"}})
                .isEmpty());

    peer_->send(hub_->port(), "xpl-cmnd", kWire, "config.current", {{"command", "request"}});
    QVERIFY(peer_->waitFor(kWire, "config.current"));
    const Lines current = joinedBodies(*peer_, kWire, "config.current");
    // The masked password reads as eight asterisks.
    QVERIFY(current.contains(std::pair<QByteArray, QByteArray>("password", "********")));
    for (const QByteArray& datagram : std::as_const(peer_->datagrams)) {
        QVERIFY2(!datagram.contains("hunter2"), datagram.constData());
    }

    // Capturing starts here, so the only line is the one about this response.
    LogCapture log;
    // writeBack sends back exactly the lines config.current gave, the masked password included.
    peer_->send(hub_->port(), "xpl-cmnd", kWire, "config.response", writeBack ? current : response);
    QTRY_VERIFY2(!log.lines.filter(logged).isEmpty(), qPrintable(log.lines.join(u'\n')));
    QCOMPARE(log.lines.size(), 1);  // once per response
    // The refused password value never reaches the log.
    QVERIFY(!log.lines.first().contains(QStringLiteral("guessed")));
    QCOMPARE(xpl->ConfigValue(QStringLiteral("SERVER")), server);
    // The password and username stay as set locally in every row, the masked write-back included.
    QCOMPARE(xpl->ConfigValue(QStringLiteral("PASSWORD")), QStringLiteral("hunter2"));
    QCOMPARE(xpl->ConfigValue(QStringLiteral("USERNAME")), QStringLiteral("ann"));
    // The second line of the first config.current message is interval, right after newconf.
    QCOMPARE(xpl->currentConfiguration().first().at(1).second, interval.toUtf8());

    // The local config command is never held back.
    QVERIFY(xpl->configureLocally({{"server", "db2.lan:8780"}}).isEmpty());
    QCOMPARE(xpl->ConfigValue(QStringLiteral("SERVER")), QStringLiteral("db2.lan:8780"));
}

void TestUdpXplComponent::renameRaisesSourceChanged() {
    auto xpl = startComponent();
    QVERIFY(xpl);
    QSignalSpy changed(xpl.get(), &XplComponent::SourceChanged);
    // The new instance is taken in lowercase, while the vendor-device part keeps its case.
    peer_->send(hub_->port(), "xpl-cmnd", kWire, "config.response", {{"newconf", "Kitchen-1"}});
    QVERIFY(changed.wait(5000));
    QCOMPARE(changed.first().first().toString(), QStringLiteral("ORVEN-SKANDO.kitchen-1"));
    QCOMPARE(xpl->source(), QStringLiteral("ORVEN-SKANDO.kitchen-1"));
    // The old identifier signs off with hbeat.end, and the new one starts with hbeat.app.
    QVERIFY(peer_->waitFor(kWire, "hbeat.end"));
    QVERIFY(peer_->waitFor("orven-skando.kitchen-1", "hbeat.app"));
    // Requests to the old identifier are no longer ours.
    peer_->send(hub_->port(), "xpl-cmnd", kWire, "config.list", {});
    // The request to the old identifier went first, so its answer, were there one, would be
    // expected by the time this one arrives.
    peer_->send(hub_->port(), "xpl-cmnd", "orven-skando.kitchen-1", "config.list", {});
    QVERIFY(peer_->waitFor("orven-skando.kitchen-1", "config.list"));
    QVERIFY(peer_->matching(kWire, "config.list").isEmpty());
}

void TestUdpXplComponent::invalidNewconfIsRejected() {
    auto xpl = startComponent();
    QVERIFY(xpl);
    QSignalSpy changed(xpl.get(), &XplComponent::SourceChanged);
    QSignalSpy done(xpl.get(), &XplComponent::ConfigDone);
    // The invalid newconf is dropped alone: the username in the same response is still applied,
    // and ConfigDone still fires.
    peer_->send(hub_->port(), "xpl-cmnd", kWire, "config.response",
                {{"newconf", "bad name!"}, {"username", "ann"}});
    QVERIFY(done.wait(5000));
    QCOMPARE(changed.size(), 0);
    QCOMPARE(xpl->source(), kSource);
    QCOMPARE(xpl->ConfigValue(QStringLiteral("USERNAME")), QStringLiteral("ann"));
}

void TestUdpXplComponent::settingsSurviveRestart() {
    {
        auto xpl = startComponent();
        QVERIFY(xpl);
        QSignalSpy changed(xpl.get(), &XplComponent::SourceChanged);
        // server and interactive also get defaults in startComponent, so the restart shows which
        // value wins.
        peer_->send(hub_->port(), "xpl-cmnd", kWire, "config.response",
                    {{"newconf", "hall"},
                     {"server", "db.example:80"},
                     {"password", "s3cret"},
                     {"interactive", "N"}});
        QVERIFY(changed.wait(5000));
        const QFile file(xpl->settingsFilePath());
        // It holds the password: readable by its owner only.
        QVERIFY(file.permissions().testFlags(QFile::ReadOwner | QFile::WriteOwner));
        QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                       QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
                 QFile::Permissions());
    }
    // The program did not get to record the rename: the stored identifier wins.
    QString source = kSource;
    // kSource is the identifier the first component opened with, so the stored rename replaces it.
    auto xpl = startComponent(source);
    QVERIFY(xpl);
    QCOMPARE(xpl->source(), QStringLiteral("ORVEN-SKANDO.hall"));
    // Defaults written at start-up do not replace remotely configured values.
    QCOMPARE(xpl->ConfigValue(QStringLiteral("SERVER")), QStringLiteral("db.example:80"));
    QCOMPARE(xpl->ConfigValue(QStringLiteral("INTERACTIVE")), QStringLiteral("N"));
    QCOMPARE(xpl->ConfigValue(QStringLiteral("PASSWORD"), 1), QStringLiteral("s3cret"));
    // SERIALNUM was never changed remotely and keeps the start-up default.
    QCOMPARE(xpl->ConfigValue(QStringLiteral("SERIALNUM")), QStringLiteral("N"));
    xpl.reset();
    // An identifier the program chose itself wins over the stored one.
    auto other = startComponent(QStringLiteral("ORVEN-SKANDO.garage"));
    QVERIFY(other);
    QCOMPARE(other->source(), QStringLiteral("ORVEN-SKANDO.garage"));
    QCOMPARE(other->ConfigValue(QStringLiteral("SERVER")), QStringLiteral("db.example:80"));
}

void TestUdpXplComponent::corruptSettingsMovedAside() {
    // The settings file under its fixed name in the test folder, filled with text that is not
    // JSON.
    const QString path = dir_->filePath(QString::fromLatin1(UdpXplComponent::kSettingsFileName));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{ not json");
    file.close();
    auto xpl = startComponent();
    QVERIFY(xpl);
    // The default from startComponent holds, since nothing could be read from the file.
    QCOMPARE(xpl->ConfigValue(QStringLiteral("SERVER")), QStringLiteral("localhost:8780"));
    // The unreadable file is kept under its name plus .corrupt, and none is left at the original
    // path.
    QVERIFY(QFile::exists(path + QStringLiteral(".corrupt")));
    QVERIFY(!QFile::exists(path));
}

void TestUdpXplComponent::filtersDecideDelivery_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("schema");
    QTest::addColumn<bool>("delivered");
    // Filters have six parts, type.vendor.device.instance.class.type. The last two are matched
    // against the two halves of the schema.
    QTest::newRow("match all") << "*.*.*.*.*.*" << QByteArray("xpl-trig") << QByteArray("*")
                               << QByteArray("sensor.basic") << true;
    QTest::newRow("class matches") << "xpl-trig.*.*.*.sensor.*" << QByteArray("xpl-trig")
                                   << QByteArray("*") << QByteArray("sensor.basic") << true;
    // Only the message type differs, and that alone keeps the message from being delivered.
    QTest::newRow("type differs") << "xpl-cmnd.*.*.*.sensor.*" << QByteArray("xpl-trig")
                                  << QByteArray("*") << QByteArray("sensor.basic") << false;
    QTest::newRow("vendor differs") << "*.other.*.*.*.*" << QByteArray("xpl-trig")
                                    << QByteArray("*") << QByteArray("sensor.basic") << false;
    // Aimed at another device, it is not delivered, whatever the filter.
    QTest::newRow("aimed at another device")
        << "*.*.*.*.*.*" << QByteArray("xpl-cmnd") << QByteArray("acme-other.x")
        << QByteArray("sensor.basic") << false;
    // setPassHeartbeats(false) in startComponent holds back heartbeats even under a match-all
    // filter.
    QTest::newRow("heartbeats held back") << "*.*.*.*.*.*" << QByteArray("xpl-stat")
                                          << QByteArray("*") << QByteArray("hbeat.basic") << false;
}

void TestUdpXplComponent::filtersDecideDelivery() {
    QFETCH(QString, filter);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, schema);
    QFETCH(bool, delivered);
    auto xpl = startComponent(kSource, 0, true, filter);
    QVERIFY(xpl);
    QTRY_VERIFY(xpl->hubFound());
    QSignalSpy received(xpl.get(), &XplComponent::MessageReceived);
    // The received counter rises whether the message is delivered or not, so awaiting it shows the
    // filter's verdict is in.
    const quint64 before = xpl->statistics().received;
    peer_->send(hub_->port(), type, target, schema, {{"device", "t1"}});
    QTRY_VERIFY(xpl->statistics().received > before);
    QCOMPARE(received.size(), delivered ? 1 : 0);
    if (delivered) {
        // MessageReceived carries the body text, the type and the schema at positions 0, 1 and 2.
        QCOMPARE(received.first().at(1).toString(), QString::fromUtf8(type));
        QCOMPARE(received.first().at(2).toString(), QString::fromUtf8(schema));
        QVERIFY(received.first().at(0).toString().contains(u"device=t1"));
    }
}

void TestUdpXplComponent::remoteFiltersReplaceProgramFilters() {
    auto xpl = startComponent();  // the program's filter lets everything through
    QVERIFY(xpl);
    QSignalSpy done(xpl.get(), &XplComponent::ConfigDone);
    // Remote filters replace the program's match-all one, and the invalid second value is dropped.
    peer_->send(hub_->port(), "xpl-cmnd", kWire, "config.response",
                {{"filter", "xpl-trig.*.*.*.barcode.*"}, {"filter", "not a filter"}});
    QVERIFY(done.wait(5000));
    QSignalSpy received(xpl.get(), &XplComponent::MessageReceived);
    // Sensor first, barcode second: by the time the barcode message arrives, the sensor message
    // has had its chance.
    peer_->send(hub_->port(), "xpl-trig", "*", "sensor.basic", {});
    peer_->send(hub_->port(), "xpl-trig", "*", "barcode.basic", {});
    QVERIFY(received.wait(5000));
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().at(2).toString(), QStringLiteral("barcode.basic"));
}

void TestUdpXplComponent::hostileDatagramsAreCounted() {
    auto xpl = startComponent();
    QVERIFY(xpl);
    QUdpSocket attacker;
    QVERIFY(attacker.bind(QHostAddress::LocalHost, 0));
    // Five malformed forms: empty, a type with no block, an unclosed block, 100 zero bytes, and a
    // body line without an equals sign.
    const QList<QByteArray> bad = {
        "", "xpl-trig", "garbage\n{\n", QByteArray(100, '\0'),
        "xpl-trig\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\nx.y\n{\nno equals\n}\n"};
    for (const QByteArray& bytes : bad) {
        attacker.writeDatagram(bytes, QHostAddress::LocalHost, xpl->localPort());
    }
    // 2000 bytes is counted as oversized, not malformed.
    attacker.writeDatagram(QByteArray(2000, 'x'), QHostAddress::LocalHost, xpl->localPort());
    QTRY_COMPARE(xpl->statistics().malformed, quint64(bad.size()));
    QTRY_COMPARE(xpl->statistics().oversized, quint64(1));
    // Still answering.
    peer_->send(hub_->port(), "xpl-cmnd", kWire, "config.list", {});
    QVERIFY(peer_->waitFor(kWire, "config.list"));
}

void TestUdpXplComponent::sendsTrigger() {
    auto xpl = startComponent();
    QVERIFY(xpl);
    // A product name with a line break, a tab and a control character stays one value.
    const QString body = QStringLiteral(
        "barcode=012345678905\nproduct=Tea\r\nbreak\tand\x01more\n"
        "symbol=UPA\ncuecat=000000002152520801\n");
    // The product line and the next line, which has no equals sign, become one value. A single
    // space stands where each of the line break, the tab and the control character was.
    QVERIFY2(xpl->SendMessage(QStringLiteral("xpl-trig"), QStringLiteral("*"),
                              QStringLiteral("barcode.basic"), body),
             qPrintable(xpl->errorString()));
    QVERIFY(peer_->waitFor(kWire, "barcode.basic"));
    const XplMessage m = peer_->matching(kWire, "barcode.basic").first();
    QCOMPARE(m.type, QByteArray("xpl-trig"));
    QCOMPARE(m.target, QByteArray("*"));
    const QList<std::pair<QByteArray, QByteArray>> expected = {{"barcode", "012345678905"},
                                                               {"product", "Tea break and more"},
                                                               {"symbol", "UPA"},
                                                               {"cuecat", "000000002152520801"}};
    QCOMPARE(m.body, expected);
}

void TestUdpXplComponent::oversizedProductIsShortened() {
    auto xpl = startComponent();
    QVERIFY(xpl);
    // 6000 UTF-8 bytes, far more than one datagram holds.
    const QString product = QString(3000, QChar(0x00e9));  // two UTF-8 bytes each
    QVERIFY2(xpl->SendMessage(QStringLiteral("xpl-trig"), QStringLiteral("*"),
                              QStringLiteral("barcode.basic"),
                              u"barcode=123\nproduct=" + product + u"\nsymbol=UPA\n"),
             qPrintable(xpl->errorString()));
    QVERIFY(peer_->waitFor(kWire, "barcode.basic"));
    const XplMessage m = peer_->matching(kWire, "barcode.basic").first();
    QCOMPARE(m.value("barcode"), QByteArray("123"));
    QCOMPARE(m.value("symbol"), QByteArray("UPA"));
    const QString got = QString::fromUtf8(m.value("product"));
    // More than 600 characters survive, so the product is not cut further than it has to be.
    QVERIFY(got.size() > 600);
    QCOMPARE(got, QString(got.size(), QChar(0x00e9)));  // no character cut in two
    QVERIFY(serializeXplMessage(m).size() <= xpl::kMaxDatagram);
    // The datagram is full to the limit or one byte short, the byte a two-byte character could not
    // fill.
    QVERIFY(serializeXplMessage(m).size() >= xpl::kMaxDatagram - 1);
    // lastSentBody holds the body as it went out, with the shortened product.
    QCOMPARE(xpl->lastSentBody(), u"barcode=123\nproduct=" + got + u"\nsymbol=UPA\n");
}

void TestUdpXplComponent::sendFailures_data() {
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("schema");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("error");
    QTest::newRow("not started") << false << "xpl-trig"
                                 << "barcode.basic"
                                 << "barcode=1\n"
                                 << "not started";
    // Only the product can be shortened, and a 1500-digit barcode alone does not fit.
    QTest::newRow("barcode alone too long")
        << true << "xpl-trig"
        << "barcode.basic" << u"barcode=" + QString(1500, u'1') + u"\n"
        << "cannot be shortened";
    // symbol is not cut either, however long.
    QTest::newRow("symbol too long: not cut")
        << true << "xpl-trig"
        << "barcode.basic" << u"barcode=1\nproduct=Tea\nsymbol=" + QString(1500, u'S') + u"\n"
        << "cannot be shortened";
    // Nor is cuecat.
    QTest::newRow("cuecat too long: not cut")
        << true << "xpl-trig"
        << "barcode.basic" << u"barcode=1\nsymbol=UPA\ncuecat=" + QString(1500, u'7') + u"\n"
        << "cannot be shortened";
    // xpl-info is not one of the accepted types.
    QTest::newRow("bad type") << true << "xpl-info"
                              << "barcode.basic"
                              << "barcode=1\n"
                              << "invalid xPL message type";
    // A schema without a dot fails with the same message text as a bad type.
    QTest::newRow("bad schema") << true << "xpl-trig"
                                << "barcode"
                                << "barcode=1\n"
                                << "invalid xPL message type";
    // A body whose first line has no name before the equals sign.
    QTest::newRow("first line without name") << true << "xpl-trig"
                                             << "barcode.basic"
                                             << "=1\n"
                                             << "invalid xPL body line";
}

void TestUdpXplComponent::sendFailures() {
    QFETCH(bool, started);
    QFETCH(QString, type);
    QFETCH(QString, schema);
    QFETCH(QString, body);
    QFETCH(QString, error);
    // Through the hub. With started false, the component is only opened.
    auto xpl = startComponent(kSource, 0, started);
    QVERIFY(xpl);
    const quint64 sentBefore = xpl->statistics().sent;
    QVERIFY(!xpl->SendMessage(type, QStringLiteral("*"), schema, body));
    QVERIFY2(xpl->errorString().contains(error), qPrintable(xpl->errorString()));
    // A refused send leaves the sent counter as it was.
    QCOMPARE(xpl->statistics().sent, sentBefore);
}

void TestUdpXplComponent::shutdownSendsEnd() {
    auto xpl = startComponent();
    QVERIFY(xpl);
    QVERIFY(peer_->waitFor(kWire, "hbeat.app"));
    // The second shutdown sends nothing more: exactly one hbeat.end arrives.
    xpl->shutdown();
    xpl->shutdown();
    QVERIFY(peer_->waitFor(kWire, "hbeat.end"));
    QCOMPARE(peer_->matching(kWire, "hbeat.end").size(), 1);
    // After shutdown, sending fails.
    QVERIFY(!xpl->SendMessage(QStringLiteral("xpl-trig"), QStringLiteral("*"),
                              QStringLiteral("barcode.basic"), QStringLiteral("barcode=1\n")));
}

void TestUdpXplComponent::refusesBadIdentifier_data() {
    QTest::addColumn<QString>("source");
    QTest::newRow("empty") << "";
    QTest::newRow("no instance") << "ORVEN-SKANDO";
    // A 17-character instance, one more than everyDatagramFitsAtTheLargestConfiguration uses.
    QTest::newRow("instance too long") << "ORVEN-SKANDO.host1234567890123";
    QTest::newRow("space in instance") << "ORVEN-SKANDO.my host";
}

void TestUdpXplComponent::refusesBadIdentifier() {
    QFETCH(QString, source);
    // Default network settings are enough, since OpenLink fails on the identifier.
    UdpXplComponent xpl(XplNetworkSettings{}, dir_->path(), clock_.get());
    bool configured = true;
    QString given = source;
    QVERIFY(!xpl.OpenLink(given, configured, 5));
    QVERIFY2(xpl.errorString().contains(u"invalid xPL source identifier"),
             qPrintable(xpl.errorString()));
    // The caller's identifier is left as given when it is refused.
    QCOMPARE(given, source);
    // StartLink fails too after a refused OpenLink, and the component is not running.
    QVERIFY(!xpl.StartLink());
    QVERIFY(!xpl.isRunning());
}

// A core application without a GUI runs the event loop that the sockets and the QTRY macros need.
// The moc include is needed because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestUdpXplComponent)
#include "tst_udp_xpl_component.moc"
