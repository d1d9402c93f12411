// The wedgecast program with --mqtt, headless, against a real mosquitto
// broker: each trigger also goes out as one MQTT message carrying the same
// scan; killing the program brings its last will, a clean end says offline.
#include "input/event_stream.h"
#include "mosquitto_broker.h"
#include "tools/scripted_http_server.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUdpSocket>
#include <QUuid>

class TestMqttProgram : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void triggerAndMessageCarryTheSameScan();
    void messageNamesTheCapturingReader();
    void webhookGetsTheSameScanAndADeadOneHoldsNothingUp();
    void waitingScanKeepsItsTimeAndShortenedProduct();
    void killBringsTheLastWill();
    void settingsFileTurnsTheOutputOn();
    void badAddressStopsTheProgram_data();
    void badAddressStopsTheProgram();

  private:
    bool startProgram(const QStringList& extra = {});
    QString source();
    // The scan messages received, parsed, once `count` are there.
    QList<QJsonObject> scanMessages(MqttSubscriber& subscriber, int count);
    void useProductServer(const ScriptedHttpServer& server);
    void writeSettings(const QByteArray& text);

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<MosquittoBroker> broker_;
    QProcess program_;
    QByteArray stdout_;
    QByteArray stderr_;
};

namespace {

constexpr int kLong = 30'000;

quint16 freeUdpPort() {
    QUdpSocket socket;
    socket.bind(QHostAddress::LocalHost, 0);
    return socket.localPort();
}

}  // namespace

void TestMqttProgram::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    broker_ = std::make_unique<MosquittoBroker>();
    QVERIFY2(broker_->start(), qPrintable(broker_->error()));
    stdout_.clear();
    stderr_.clear();
}

void TestMqttProgram::cleanup() {
    if (program_.state() != QProcess::NotRunning) {
        program_.kill();
        program_.waitForFinished();
    }
    broker_.reset();
    dir_.reset();
}

bool TestMqttProgram::startProgram(const QStringList& extra) {
    program_.start(WEDGECAST_BINARY,
                   QStringList{"--headless", "--xpl-interface", "127.0.0.1", "--xpl-port",
                               QString::number(freeUdpPort()), "--config-dir", dir_->path()} +
                       extra);
    return program_.waitForStarted();
}

QString TestMqttProgram::source() {
    static const QRegularExpression running("running headless as (\\S+);");
    QRegularExpressionMatch match;
    [&] {
        QTRY_VERIFY_WITH_TIMEOUT(
            (match = running.match(QString::fromUtf8(stderr_ += program_.readAllStandardError())))
                .hasMatch(),
            kLong);
    }();
    return match.captured(1).toLower();
}

void TestMqttProgram::triggerAndMessageCarryTheSameScan() {
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"wedgecast/+/scan"}));
    QVERIFY(startProgram({"--mqtt", broker_->url()}));
    const QString source = this->source();
    program_.write("4006381333931\n");
    QTRY_VERIFY_WITH_TIMEOUT((stdout_ += program_.readAllStandardOutput()).contains('\n'), kLong);
    QCOMPARE(stdout_, "sent barcode=4006381333931; symbol=E13\n");
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lines().size(), 1, kLong);

    const QString instance = source.section(u'.', 1);
    const QString line = subscriber.lines().first();
    QCOMPARE(line.section(u' ', 0, 1), u"0 wedgecast/" + instance + u"/scan");
    QJsonObject scan = QJsonDocument::fromJson(line.section(u' ', 2).toUtf8()).object();
    QVERIFY(QDateTime::fromString(scan.take("time").toString(), Qt::ISODateWithMs).isValid());
    QVERIFY(!QUuid::fromString(scan.take("id").toString()).isNull());
    QCOMPARE(scan,
             (QJsonObject{{"barcode", "4006381333931"}, {"symbol", "E13"}, {"source", source}}));

    // End of input: a clean end, with "offline" on the status topic.
    MqttSubscriber status;
    QVERIFY(status.start(broker_->port(), {"wedgecast/+/status"}));
    program_.closeWriteChannel();
    QVERIFY(program_.waitForFinished(kLong));
    QCOMPARE(program_.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        status.lines().contains(u"0 wedgecast/" + instance + u"/status offline"), kLong);
}

QList<QJsonObject> TestMqttProgram::scanMessages(MqttSubscriber& subscriber, int count) {
    QList<QJsonObject> messages;
    [&] { QTRY_COMPARE_WITH_TIMEOUT(subscriber.lines().size(), count, kLong); }();
    for (const QString& line : subscriber.lines()) {
        messages << QJsonDocument::fromJson(line.section(u' ', 2).toUtf8()).object();
    }
    return messages;
}

// SERVER, as a configuration tool would have set it in an earlier run.
void TestMqttProgram::useProductServer(const ScriptedHttpServer& server) {
    QFile settings(dir_->filePath("xpl-settings.json"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    const QJsonObject items{{"server", QJsonArray{server.hostPort()}}};
    settings.write(QJsonDocument(QJsonObject{{"format", 1}, {"items", items}}).toJson());
}

// A scan captured from a reader names it; one typed on standard input names none.
void TestMqttProgram::webhookGetsTheSameScanAndADeadOneHoldsNothingUp() {
    ScriptedHttpServer live;
    ScriptedHttpServer dead;  // answers every request with 503
    QVERIFY2(live.listen() && dead.listen(), qPrintable(live.errorString()));
    live.defaultReply = ScriptedReply::text("{}", "application/json");
    dead.defaultReply = ScriptedReply::text("down", "text/plain");
    dead.defaultReply.status = 503;
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"wedgecast/+/scan"}));
    QVERIFY(
        startProgram({"--mqtt", broker_->url(), "--webhook", "http://" + dead.hostPort() + "/hook",
                      "--webhook", "http://" + live.hostPort() + "/hook", "--webhook-header",
                      "Authorization: Bearer t0k3n"}));
    program_.write("4006381333931\n0012345678905\n");
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lines().size(), 2, kLong);
    QTRY_COMPARE_WITH_TIMEOUT(live.requestBodies.size(), 2, kLong);
    QVERIFY(!dead.requestBodies.isEmpty());
    // Byte for byte the MQTT message, id included.
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(live.requestBodies.at(i), subscriber.lines().at(i).section(u' ', 2).toUtf8());
        QVERIFY(!QJsonDocument::fromJson(live.requestBodies.at(i))["id"].toString().isEmpty());
    }
    QVERIFY(live.requestHeads.first().contains("\r\nAuthorization: Bearer t0k3n"));
}

void TestMqttProgram::messageNamesTheCapturingReader() {
    const QString capture = dir_->filePath("scan.events");
    QFile file(capture);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(EventStream().us("4006381333931").enter().data());
    file.close();
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"wedgecast/+/scan"}));
    QVERIFY(startProgram({"--mqtt", broker_->url(), "--input", capture}));
    program_.write("96385074\n");
    // Both out before the end: scans still queued at the end wait in the
    // queue for the next run, and this run may end before it reaches the broker.
    QHash<QString, QJsonValue> readers;
    for (const QJsonObject& scan : scanMessages(subscriber, 2)) {
        readers.insert(scan.value("barcode").toString(), scan.value("reader"));
    }
    program_.closeWriteChannel();
    QVERIFY(program_.waitForFinished(kLong));
    QCOMPARE(program_.exitCode(), 0);
    QCOMPARE(readers.value("4006381333931").toString(), capture);
    QVERIFY(readers.contains("96385074"));
    QVERIFY(readers.value("96385074").isUndefined());
}

// Both scans wait for a slow product database (the second behind the first):
// each message carries the time it was taken, before the database even got
// the first request. The product, too long for one xPL datagram, is shortened
// in the trigger, and the message carries it exactly as shortened.
void TestMqttProgram::waitingScanKeepsItsTimeAndShortenedProduct() {
    ScriptedHttpServer products;
    QVERIFY2(products.listen(), qPrintable(products.errorString()));
    const QString longProduct(980, QChar(0x00e9));  // 2 UTF-8 bytes each
    products.defaultReply = ScriptedReply::text(
        "<html><body>" + longProduct.toUtf8() + "</body></html>", "text/html; charset=utf-8");
    products.defaultReply.delay = std::chrono::milliseconds(1500);
    useProductServer(products);
    QDateTime firstRequest;
    connect(&products, &ScriptedHttpServer::requestReceived, this, [&firstRequest] {
        if (!firstRequest.isValid()) {
            firstRequest = QDateTime::currentDateTimeUtc();
        }
    });
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"wedgecast/+/scan"}));
    QVERIFY(startProgram({"--mqtt", broker_->url()}));
    source();
    const QDateTime written = QDateTime::currentDateTimeUtc();
    program_.write("4006381333931\n96385074\n");

    const QList<QJsonObject> scans = scanMessages(subscriber, 2);
    QVERIFY(firstRequest.isValid());
    QTRY_COMPARE_WITH_TIMEOUT((stdout_ += program_.readAllStandardOutput()).count('\n'), 2, kLong);
    const QStringList reports = QString::fromUtf8(stdout_).split(u'\n', Qt::SkipEmptyParts);
    for (int i = 0; i < 2; ++i) {
        const QDateTime taken =
            QDateTime::fromString(scans[i].value("time").toString(), Qt::ISODateWithMs);
        QVERIFY2(taken >= written.addMSecs(-1) && taken <= firstRequest,
                 qPrintable(taken.toString(Qt::ISODateWithMs) + " not between " +
                            written.toString(Qt::ISODateWithMs) + " and " +
                            firstRequest.toString(Qt::ISODateWithMs)));
        const QString product = scans[i].value("product").toString();
        QVERIFY(!product.isEmpty() && product.size() < longProduct.size());
        QVERIFY(longProduct.startsWith(product));
        QVERIFY2(reports[i].contains("; product=" + product + "; symbol="), qPrintable(reports[i]));
    }
}

void TestMqttProgram::killBringsTheLastWill() {
    MqttSubscriber status;
    QVERIFY(status.start(broker_->port(), {"wedgecast/+/status"}));
    QVERIFY(startProgram({"--mqtt", broker_->url()}));
    const QString instance = source().section(u'.', 1);
    QTRY_VERIFY_WITH_TIMEOUT(
        status.lines().contains(u"0 wedgecast/" + instance + u"/status online"), kLong);
    program_.kill();
    QVERIFY(program_.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(
        status.lines().contains(u"0 wedgecast/" + instance + u"/status offline"), kLong);
}

void TestMqttProgram::writeSettings(const QByteArray& text) {
    QFile settings(dir_->filePath("wedgecast.conf"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(text);
}

// What a service keeps in its settings file works as on the command line.
void TestMqttProgram::settingsFileTurnsTheOutputOn() {
    writeSettings("# kept for the service\nmqtt = " + broker_->url().toUtf8() +
                  "\nmqtt-prefix = house/scans\n");
    MqttSubscriber subscriber;
    QVERIFY(subscriber.start(broker_->port(), {"house/scans/+/scan"}));
    QVERIFY(startProgram());
    const QString source = this->source();
    program_.write("4006381333931\n");
    program_.closeWriteChannel();
    QVERIFY(program_.waitForFinished(kLong));
    QCOMPARE(program_.exitCode(), 0);
    const QList<QJsonObject> scans = scanMessages(subscriber, 1);
    QCOMPARE(scans.first().value("barcode").toString(), "4006381333931");
    QCOMPARE(scans.first().value("source").toString(), source);
}

void TestMqttProgram::badAddressStopsTheProgram_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("commandLine");
    QTest::addColumn<QString>("where");

    const QString address = "mqtt://scanner:hunter2@broker/path";
    QTest::newRow("on the command line") << QByteArray() << QStringList{"--mqtt", address} << "";
    QTest::newRow("in the settings file")
        << QByteArray("mqtt-prefix = a\nmqtt = " + address.toUtf8() + '\n') << QStringList{}
        << "wedgecast.conf line 2: ";
}

void TestMqttProgram::badAddressStopsTheProgram() {
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, commandLine);
    QFETCH(QString, where);
    if (!settings.isEmpty()) {
        writeSettings(settings);
    }
    QVERIFY(startProgram(commandLine));
    QVERIFY(program_.waitForFinished(kLong));
    QCOMPARE(program_.exitCode(), 2);  // a usage error
    const QString said = QString::fromUtf8(program_.readAllStandardError());
    QVERIFY2(said.contains(where + "invalid --mqtt address") && said.contains("no path"),
             qPrintable(said));
    QVERIFY2(!said.contains("hunter2"), qPrintable(said));
}

QTEST_GUILESS_MAIN(TestMqttProgram)
#include "tst_mqtt_program.moc"
