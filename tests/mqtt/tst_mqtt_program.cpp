// The wedgecast program with --mqtt, headless, against a real mosquitto
// broker: each trigger also goes out as one MQTT message carrying the same
// scan; killing the program brings its last will, a clean end says offline.
#include "mosquitto_broker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUdpSocket>

class TestMqttProgram : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void triggerAndMessageCarryTheSameScan();
    void killBringsTheLastWill();
    void badAddressStopsTheProgram();

  private:
    bool startProgram(const QStringList& extra = {});
    QString source();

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

void TestMqttProgram::badAddressStopsTheProgram() {
    QVERIFY(startProgram({"--mqtt", "mqtt://scanner:hunter2@broker/path"}));
    QVERIFY(program_.waitForFinished(kLong));
    QCOMPARE(program_.exitCode(), 2);  // a usage error
    const QString said = QString::fromUtf8(program_.readAllStandardError());
    QVERIFY2(said.contains("invalid --mqtt address") && said.contains("no path"), qPrintable(said));
    QVERIFY2(!said.contains("hunter2"), qPrintable(said));
}

QTEST_GUILESS_MAIN(TestMqttProgram)
#include "tst_mqtt_program.moc"
