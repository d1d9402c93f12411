// MqttPublisher against Debian's mosquitto broker, started by the test on free
// loopback ports, with mosquitto_sub as an independent subscriber.
#include "mosquitto_broker.h"
#include "mqtt/mqtt_publisher.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

class TestMqttPublisher : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void scanAndStatusArrive();
    void discoveryIsRetainedAndResent();
    void renameMovesTheDevice();
    void perReaderDevices();
    void renameLeavesNothingBehind();
    void renameDuringOutageIsRemembered_data();
    void renameDuringOutageIsRemembered();
    void queuedScansGoOutUnderTheNewName();
    void brokerDownFor200Scans();
    void killedWhileBrokerDown();
    void lastWillOnKill();
    void cleanEndSaysOffline();
    void wrongPasswordIsOneClearLine();
    void tls();
    void tlsRefusedIsOneClearLine();
    void silentBrokerIsGivenUpOn();
    void brokerSilentAfterConnackIsAKeepAliveTimeOut();
    void clientIdClashIsSaidOnce();
    void connectsByName();

  private:
    MqttSettings settings(const QString& url) const;
    std::unique_ptr<MqttPublisher> connectedPublisher(
        const QString& source = "orven-skando.kitchen");
    QString queuePath() const { return dir_->filePath(MqttPublisher::kQueueFileName); }
    QString deviceId() const;

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<MosquittoBroker> broker_;
};

namespace {

constexpr int kLong = 30'000;
QStringList capturedWarnings;
QtMessageHandler previousHandler = nullptr;

void captureMqttWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (context.category != nullptr && qstrcmp(context.category, "wedgecast.mqtt") == 0) {
        if (type == QtWarningMsg) {
            capturedWarnings << text;
        }
        return;
    }
    previousHandler(type, context, text);
}

QStringList matching(const QStringList& lines, const QString& prefix) {
    QStringList out;
    for (const QString& line : lines) {
        if (line.startsWith(prefix)) {
            out << line;
        }
    }
    return out;
}

ScanPayload scan(const QString& barcode) {
    ScanPayload payload;
    payload.barcode = barcode;
    payload.symbol = QStringLiteral("E13");
    return payload;
}

QString barcodeOf(const QString& line) {
    const QString json = line.section(u' ', 2);
    return QJsonDocument::fromJson(json.toUtf8()).object().value("barcode").toString();
}

QStringList numbers(int count) {
    QStringList out;
    for (int i = 1; i <= count; ++i) {
        out << QString::number(1000 + i);
    }
    return out;
}

}  // namespace

void TestMqttPublisher::init() {
    previousHandler = qInstallMessageHandler(captureMqttWarnings);
    capturedWarnings.clear();
    dir_ = std::make_unique<QTemporaryDir>();
    broker_ = std::make_unique<MosquittoBroker>();
    if (QByteArray(QTest::currentTestFunction()) == "wrongPasswordIsOneClearLine") {
        broker_->requirePassword("scanner", "right horse");
    }
    QVERIFY2(broker_->start(), qPrintable(broker_->error()));
}

void TestMqttPublisher::cleanup() {
    broker_.reset();
    dir_.reset();
    qInstallMessageHandler(previousHandler);
}

QString TestMqttPublisher::deviceId() const {
    QFile file(dir_->filePath(MqttPublisher::kDeviceIdFileName));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed()
                                          : QString();
}

MqttSettings TestMqttPublisher::settings(const QString& url) const {
    MqttSettings settings;
    QString error;
    [&] { QVERIFY2(parseMqttUrl(url, settings, error), qPrintable(error)); }();
    return settings;
}

std::unique_ptr<MqttPublisher> TestMqttPublisher::connectedPublisher(const QString& source) {
    auto publisher = std::make_unique<MqttPublisher>(settings(broker_->url()), queuePath());
    publisher->start(source);
    [&] { QTRY_VERIFY_WITH_TIMEOUT(publisher->isConnected(), kLong); }();
    return publisher;
}

void TestMqttPublisher::scanAndStatusArrive() {
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"wedgecast/#"}));
    auto publisher = connectedPublisher();
    ScanPayload payload = scan("4006381333931");
    payload.product = "Pencil \"HB\"\n";
    payload.time = QDateTime(QDate(2026, 12, 12), QTime(17, 0), Qt::UTC);
    payload.id = "c0ffee00-0000-4000-8000-000000000001";
    publisher->publishScan(payload);
    QTRY_VERIFY_WITH_TIMEOUT(!matching(subscriber.lines(), "0 wedgecast/kitchen/scan ").isEmpty(),
                             kLong);
    QCOMPARE(matching(subscriber.lines(), "0 wedgecast/kitchen/scan "),
             QStringList{R"(0 wedgecast/kitchen/scan {"barcode":"4006381333931",)"
                         R"("id":"c0ffee00-0000-4000-8000-000000000001",)"
                         R"("product":"Pencil \"HB\"\n","source":"orven-skando.kitchen",)"
                         R"("symbol":"E13","time":"2026-12-12T17:00:00.000Z"})"});
    QVERIFY(subscriber.lines().contains("0 wedgecast/kitchen/status online"));
    QTRY_VERIFY(publisher->queue().isEmpty());
}

void TestMqttPublisher::discoveryIsRetainedAndResent() {
    auto publisher = connectedPublisher();
    publisher->publishScan(scan("1"));
    // Discovery went out before the scan, so the broker has it once the scan is acknowledged.
    QTRY_VERIFY_WITH_TIMEOUT(publisher->queue().isEmpty(), kLong);

    MqttSubscriber late;
    QVERIFY(late.start(broker_->port(), {"homeassistant/#", "wedgecast/+/status"}));
    QTRY_COMPARE_WITH_TIMEOUT(late.lines().size(), 4, kLong);
    QStringList topics;
    for (const QString& line : late.lines()) {
        QVERIFY2(line.startsWith("1 "), qPrintable(line));  // retained
        topics << line.section(u' ', 1, 1);
    }
    topics.sort();
    // Named by the device id made once in the configuration folder; no tag scanner by default.
    const QString node = "wedgecast_" + deviceId();
    QCOMPARE(topics, (QStringList{"homeassistant/event/" + node + "/scan/config",
                                  "homeassistant/sensor/" + node + "/barcode/config",
                                  "homeassistant/sensor/" + node + "/product/config",
                                  "wedgecast/kitchen/status"}));

    // Home Assistant restarted: it announces itself and gets the discovery again.
    QVERIFY(mqttPublish(broker_->port(), "homeassistant/status", "online", false));
    QTRY_COMPARE_WITH_TIMEOUT(
        matching(late.lines(), "0 homeassistant/event/" + node + "/scan/config {").size(), 1,
        kLong);
}

void TestMqttPublisher::renameMovesTheDevice() {
    auto publisher = connectedPublisher();
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"homeassistant/#", "wedgecast/#"}));
    publisher->setSource("orven-skando.hall");
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.lines().contains("0 wedgecast/hall/status online"), kLong);
    // The same device (same discovery topic, same identifiers) with new topics and name.
    const QString eventConfig = "0 homeassistant/event/wedgecast_" + deviceId() + "/scan/config ";
    QTRY_VERIFY(matching(subscriber.lines(), eventConfig).size() >= 1);
    const QJsonObject config =
        QJsonDocument::fromJson(
            matching(subscriber.lines(), eventConfig).last().section(u' ', 2).toUtf8())
            .object();
    QCOMPARE(config["state_topic"].toString(), "wedgecast/hall/scan");
    QCOMPARE(config["device"]["name"].toString(), "wedgecast hall");
    QCOMPARE(config["device"]["identifiers"][0].toString(), "wedgecast_" + deviceId());
    QTRY_VERIFY(subscriber.lines().contains("0 wedgecast/kitchen/status "));
    // A clean leave: the old identity's will never fired.
    QVERIFY(!subscriber.lines().contains("0 wedgecast/kitchen/status offline"));
    publisher->publishScan(scan("7"));
    QTRY_VERIFY(!matching(subscriber.lines(), "0 wedgecast/hall/scan ").isEmpty());
}

void TestMqttPublisher::perReaderDevices() {
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"homeassistant/+/+/+/config", "wedgecast/#"}));
    MqttSettings perReader = settings(broker_->url());
    perReader.haPerReader = true;
    MqttPublisher publisher(perReader, queuePath());
    publisher.start("orven-skando.kitchen");
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), kLong);
    ScanPayload captured = scan("111");
    captured.reader = "/dev/input/by-id/usb-Pantry_Reader-event-kbd";
    publisher.publishScan(captured);
    publisher.publishScan(scan("222"));  // typed: no reader, the main device only
    QTRY_VERIFY_WITH_TIMEOUT(publisher.queue().isEmpty(), kLong);

    // Every scan on the instance's topic; the captured one on its reader's too.
    QTRY_COMPARE_WITH_TIMEOUT(matching(subscriber.lines(), "0 wedgecast/kitchen/scan ").size(), 2,
                              kLong);
    const QStringList readerScans = matching(subscriber.lines(), "0 wedgecast/kitchen/reader/");
    QCOMPARE(readerScans.size(), 1);
    QCOMPARE(barcodeOf(readerScans.first()), "111");
    const QString readerTopic = readerScans.first().section(u' ', 1, 1);

    // The reader's own device, linked to the main one, reading that topic.
    const QString node = "wedgecast_" + deviceId();
    QStringList readerConfigs;
    for (const QString& line : subscriber.lines()) {
        const QString topic = line.section(u' ', 1, 1);
        if (topic.contains("/" + node + "_")) {
            readerConfigs << line;
        }
    }
    QCOMPARE(readerConfigs.size(), 2);  // event and last barcode
    for (const QString& line : readerConfigs) {
        const QJsonObject config = QJsonDocument::fromJson(line.section(u' ', 2).toUtf8()).object();
        QCOMPARE(config["state_topic"].toString(), readerTopic);
        QCOMPARE(config["device"]["via_device"].toString(), node);
        QCOMPARE(config["device"]["name"].toString(),
                 "wedgecast kitchen usb-Pantry_Reader-event-kbd");
    }
}

void TestMqttPublisher::renameLeavesNothingBehind() {
    // The removals and the status clear must be read by the broker before the
    // link closes, and the old identity's will must never fire, every time:
    // scans in flight at the rename leave acknowledgements unread otherwise.
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"homeassistant/#", "wedgecast/#"}));
    auto publisher = connectedPublisher("orven-skando.room0");
    QElapsedTimer clock;
    clock.start();
    constexpr int kRuns = 20;
    for (int run = 1; run <= kRuns && clock.elapsed() < 60'000; ++run) {
        const QString old = "room" + QString::number(run - 1);
        const QString now = "room" + QString::number(run);
        for (int i = 0; i < 5; ++i) {
            publisher->publishScan(scan(QString::number(run * 10 + i)));
        }
        publisher->setSource("orven-skando." + now);
        QTRY_VERIFY_WITH_TIMEOUT(publisher->isConnected() && publisher->queue().isEmpty(), kLong);
        const QStringList expected{"0 homeassistant/tag/" + old + "/config ",
                                   "0 homeassistant/sensor/" + old + "/barcode/config ",
                                   "0 homeassistant/sensor/" + old + "/product/config ",
                                   "0 wedgecast/" + old + "/status "};
        for (const QString& line : expected) {
            QTRY_VERIFY2_WITH_TIMEOUT(subscriber.lines().contains(line),
                                      qPrintable("run " + QString::number(run) + ": " + line),
                                      kLong);
        }
    }
    // A last message through the broker: any will would have come before it.
    QVERIFY(mqttPublish(broker_->port(), "wedgecast/marker", "end", false));
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.lines().contains("0 wedgecast/marker end"), kLong);
    const QStringList wills = subscriber.lines().filter(QRegularExpression("status offline$"));
    if (!wills.isEmpty()) {
        qWarning().noquote() << "the broker's log:\n" << broker_->log();
    }
    QVERIFY2(wills.isEmpty(), qPrintable(wills.join(u'\n')));
}

void TestMqttPublisher::renameDuringOutageIsRemembered_data() {
    QTest::addColumn<QString>("newSource");
    QTest::addColumn<QString>("newPrefix");
    QTest::addColumn<QStringList>("cleared");

    QTest::newRow("instance renamed")
        << "orven-skando.hall"
        << "wedgecast"
        << QStringList{"homeassistant/tag/kitchen/config",
                       "homeassistant/sensor/kitchen/barcode/config",
                       "homeassistant/sensor/kitchen/product/config", "wedgecast/kitchen/status"};
    QTest::newRow("topic prefix changed between runs")
        << "orven-skando.kitchen"
        << "scanners" << QStringList{"wedgecast/kitchen/status"};
}

void TestMqttPublisher::renameDuringOutageIsRemembered() {
    QFETCH(QString, newSource);
    QFETCH(QString, newPrefix);
    QFETCH(QStringList, cleared);
    {
        auto publisher = connectedPublisher();
        broker_->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!publisher->isConnected(), kLong);
        // Renamed and stopped before the broker is back: only the disk knows.
        publisher->setSource(newSource);
        QSignalSpy stopped(publisher.get(), &MqttPublisher::stopped);
        publisher->stop();
        QVERIFY(stopped.wait(kLong));
    }
    QVERIFY2(broker_->start(), qPrintable(broker_->error()));
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"homeassistant/#", "wedgecast/#", "scanners/#"}));
    MqttSettings next = settings(broker_->url());
    next.topicPrefix = newPrefix;
    MqttPublisher publisher(next, queuePath());
    publisher.start(newSource);
    for (const QString& topic : cleared) {
        QTRY_VERIFY2_WITH_TIMEOUT(subscriber.lines().contains("0 " + topic + " "),
                                  qPrintable(topic), kLong);
    }
    // Once cleared, the next start clears nothing.
    const auto leftToClear = [this] {
        QFile file(dir_->filePath(MqttPublisher::kCleanupFileName));
        return file.open(QIODevice::ReadOnly)
                   ? QJsonDocument::fromJson(file.readAll())["clear"].toArray().size()
                   : -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(leftToClear(), 0, kLong);
}

void TestMqttPublisher::queuedScansGoOutUnderTheNewName() {
    auto publisher = connectedPublisher();
    broker_->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!publisher->isConnected(), kLong);
    publisher->publishScan(scan("1"));
    publisher->publishScan(scan("2"));
    publisher->setSource("orven-skando.hall");
    publisher->publishScan(scan("3"));
    QVERIFY2(broker_->start(), qPrintable(broker_->error()));
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"wedgecast/+/scan"}));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lines().size(), 3, kLong);
    for (const QString& line : subscriber.lines()) {
        QVERIFY2(line.startsWith("0 wedgecast/hall/scan "), qPrintable(line));
    }
}

void TestMqttPublisher::brokerDownFor200Scans() {
    auto publisher = connectedPublisher();
    broker_->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!publisher->isConnected(), kLong);
    for (const QString& barcode : numbers(200)) {
        publisher->publishScan(scan(barcode));
    }
    QCOMPARE(publisher->queue().size(), 200);

    // Broker and subscriber come up without the event loop running, so the
    // publisher cannot reconnect before the subscriber listens.
    QVERIFY2(broker_->start(), qPrintable(broker_->error()));
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"wedgecast/+/scan"}));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lines().size(), 200, 2 * kLong);
    QStringList got;
    for (const QString& line : subscriber.lines()) {
        got << barcodeOf(line);
    }
    QCOMPARE(got, numbers(200));
    QTRY_VERIFY(publisher->queue().isEmpty());
}

void TestMqttPublisher::killedWhileBrokerDown() {
    broker_->stop();
    QProcess peer;
    const QStringList arguments{broker_->url(), queuePath(), "orven-skando.kitchen"};
    peer.start(WEDGECAST_MQTT_PEER, arguments);
    QVERIFY(peer.waitForStarted());
    for (const QString& barcode : numbers(5)) {
        peer.write(barcode.toUtf8() + '\n');
    }
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += peer.readAllStandardOutput()).contains("queued 5"), kLong);
    peer.kill();  // SIGKILL: no clean end
    QVERIFY(peer.waitForFinished());

    QVERIFY2(broker_->start(), qPrintable(broker_->error()));
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"wedgecast/+/scan"}));
    peer.start(WEDGECAST_MQTT_PEER, arguments);
    QVERIFY(peer.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lines().size(), 5, kLong);
    QStringList got;
    for (const QString& line : subscriber.lines()) {
        got << barcodeOf(line);
    }
    QCOMPARE(got, numbers(5));
    peer.closeWriteChannel();
    QVERIFY(peer.waitForFinished(kLong));
}

void TestMqttPublisher::lastWillOnKill() {
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"wedgecast/+/status"}));
    QProcess peer;
    peer.start(WEDGECAST_MQTT_PEER, {broker_->url(), queuePath(), "orven-skando.kitchen"});
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.lines().contains("0 wedgecast/kitchen/status online"),
                             kLong);
    peer.kill();
    QVERIFY(peer.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.lines().contains("0 wedgecast/kitchen/status offline"),
                             kLong);
}

void TestMqttPublisher::cleanEndSaysOffline() {
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"wedgecast/+/status"}));
    auto publisher = connectedPublisher();
    QSignalSpy stopped(publisher.get(), &MqttPublisher::stopped);
    publisher->stop();
    QVERIFY(stopped.wait(kLong));
    QTRY_COMPARE_WITH_TIMEOUT(
        subscriber.lines(),
        (QStringList{"0 wedgecast/kitchen/status online", "0 wedgecast/kitchen/status offline"}),
        kLong);
}

void TestMqttPublisher::wrongPasswordIsOneClearLine() {
    MqttSettings wrong = settings(broker_->url());
    wrong.username = "scanner";
    wrong.password = "wrong staple";
    MqttPublisher publisher(wrong, queuePath());
    QSignalSpy failed(&publisher, &MqttPublisher::attemptFailed);
    publisher.start("orven-skando.kitchen");
    QTRY_VERIFY_WITH_TIMEOUT(!capturedWarnings.isEmpty(), kLong);
    QVERIFY2(capturedWarnings.first().contains("refused the connection"),
             qPrintable(capturedWarnings.first()));
    // The retries that follow within the minute say nothing more.
    QTRY_VERIFY_WITH_TIMEOUT(failed.size() >= 3, kLong);
    QVERIFY2(capturedWarnings.size() == 1, qPrintable(capturedWarnings.join(u'\n')));
    QVERIFY(!capturedWarnings.first().contains("staple"));
    QVERIFY(!publisher.isConnected());

    MqttSettings right = wrong;
    right.password = "right horse";
    MqttPublisher good(right, dir_->filePath("other-queue.bin"));
    good.start("orven-skando.hall");
    QTRY_VERIFY_WITH_TIMEOUT(good.isConnected(), kLong);
}

void TestMqttPublisher::tls() {
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"wedgecast/+/scan"}));
    MqttSettings secure = settings(QStringLiteral("mqtts://127.0.0.1:%1").arg(broker_->tlsPort()));
    secure.caFile = broker_->caFile();
    MqttPublisher publisher(secure, queuePath());
    publisher.start("orven-skando.kitchen");
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), kLong);
    publisher.publishScan(scan("42"));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lines().size(), 1, kLong);
    QCOMPARE(barcodeOf(subscriber.lines().first()), "42");
}

void TestMqttPublisher::tlsRefusedIsOneClearLine() {
    // The broker's self-signed certificate is not among the system's authorities.
    MqttPublisher publisher(
        settings(QStringLiteral("mqtts://127.0.0.1:%1").arg(broker_->tlsPort())), queuePath());
    QSignalSpy failed(&publisher, &MqttPublisher::attemptFailed);
    publisher.start("orven-skando.kitchen");
    QTRY_VERIFY_WITH_TIMEOUT(!capturedWarnings.isEmpty(), kLong);
    QVERIFY2(capturedWarnings.first().contains("TLS"), qPrintable(capturedWarnings.first()));
    QTRY_VERIFY_WITH_TIMEOUT(failed.size() >= 3, kLong);
    QVERIFY2(capturedWarnings.size() == 1, qPrintable(capturedWarnings.join(u'\n')));
    QVERIFY(!publisher.isConnected());
}

void TestMqttPublisher::silentBrokerIsGivenUpOn() {
    // Takes connections and never says a word.
    QTcpServer silent;
    QVERIFY2(silent.listen(QHostAddress::LocalHost, 0), qPrintable(silent.errorString()));
    MqttPublisher publisher(
        settings(QStringLiteral("mqtt://127.0.0.1:%1").arg(silent.serverPort())), queuePath());
    publisher.setConnectWait(200);
    QSignalSpy failed(&publisher, &MqttPublisher::attemptFailed);
    publisher.start("orven-skando.kitchen");
    publisher.publishScan(scan("5"));
    QVERIFY(failed.wait(kLong));
    QVERIFY2(capturedWarnings.size() == 1 && capturedWarnings.first().contains("no answer"),
             qPrintable(capturedWarnings.join(u'\n')));
    // The scan waits for a broker that answers.
    QCOMPARE(publisher.queue().size(), 1);
}

void TestMqttPublisher::brokerSilentAfterConnackIsAKeepAliveTimeOut() {
    // Accepts the connection, then never says another word.
    QTcpServer silent;
    QVERIFY2(silent.listen(QHostAddress::LocalHost, 0), qPrintable(silent.errorString()));
    QList<QTcpSocket*> links;
    connect(&silent, &QTcpServer::newConnection, this, [&] {
        QTcpSocket* link = silent.nextPendingConnection();
        links << link;
        connect(link, &QTcpSocket::readyRead, link, [link] {
            link->readAll();
            if (!link->property("acked").toBool()) {
                link->setProperty("acked", true);
                link->write(QByteArray("\x20\x02\x00\x00", 4));  // CONNACK: accepted
            }
        });
    });
    MqttPublisher publisher(
        settings(QStringLiteral("mqtt://127.0.0.1:%1").arg(silent.serverPort())), queuePath());
    publisher.setKeepAlive(5);  // the least libmosquitto takes
    QSignalSpy lost(&publisher, &MqttPublisher::disconnected);
    QElapsedTimer clock;
    clock.start();
    publisher.start("orven-skando.kitchen");
    QTRY_VERIFY2_WITH_TIMEOUT(publisher.isConnected(), qPrintable(capturedWarnings.join(u'\n')),
                              kLong);
    QVERIFY(lost.wait(kLong));
    qInfo() << "noticed after" << clock.elapsed() << "ms with a keep-alive of 5 s";
    QVERIFY2(capturedWarnings.size() == 1 && capturedWarnings.first().contains("keep-alive") &&
                 !capturedWarnings.first().contains("Unknown"),
             qPrintable(capturedWarnings.join(u'\n')));
}

void TestMqttPublisher::clientIdClashIsSaidOnce() {
    // Two programs with the same identity (a copied configuration folder)
    // take the connection from each other.
    QTemporaryDir other;
    MqttPublisher first(settings(broker_->url()), queuePath());
    MqttPublisher second(settings(broker_->url()), other.filePath("queue.bin"));
    QSignalSpy firstLost(&first, &MqttPublisher::disconnected);
    QSignalSpy secondLost(&second, &MqttPublisher::disconnected);
    first.start("orven-skando.kitchen");
    second.start("orven-skando.kitchen");
    const auto clashLines = [] {
        return capturedWarnings.filter("same client id 'orven-skando.kitchen'");
    };
    QTRY_VERIFY_WITH_TIMEOUT(!clashLines().isEmpty(), kLong);
    // More take-overs follow, and say nothing more.
    const qsizetype losses = firstLost.size() + secondLost.size();
    QTRY_VERIFY_WITH_TIMEOUT(firstLost.size() + secondLost.size() >= losses + 2, kLong);
    QVERIFY2(clashLines().size() <= 2, qPrintable(capturedWarnings.join(u'\n')));  // one each
    QVERIFY2(capturedWarnings.filter("lost the MQTT broker").size() <= 2 * 2,
             qPrintable(capturedWarnings.join(u'\n')));
}

void TestMqttPublisher::connectsByName() {
    // "localhost" comes from the hosts file: no name server is asked.
    MqttPublisher publisher(settings(QStringLiteral("mqtt://localhost:%1").arg(broker_->port())),
                            queuePath());
    publisher.start("orven-skando.kitchen");
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), kLong);
}

QTEST_GUILESS_MAIN(TestMqttPublisher)
#include "tst_mqtt_publisher.moc"
