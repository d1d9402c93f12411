// Interoperability with an independent xPL implementation, the npm package
// xpl-api 2.1.2, on loopback through the project's hub: it receives our
// trigger, gets our config.list reply, and renames us with config.response.
#include "hub_process.h"
#include "xpl/udp_xpl_component.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

namespace {

const QString kSource = QStringLiteral("ORVEN-SKANDO.interop");
const QString kWire = QStringLiteral("orven-skando.interop");
const QString kPeerSource = QStringLiteral("nodejs-xplapi.peer");

}  // namespace

class TestXplInterop : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void xplApiTalksToUs();

    // moc needs the slots in a section of their own.
    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    // Reads the peer's JSON lines; true once one satisfies `match` (bounded wait).
    bool waitForPeer(const std::function<bool(const QJsonObject&)>& match, int timeoutMs = 10000);
    void sendFromPeer(const QJsonObject& message);

    QProcess peer_;
    QList<QJsonObject> events_;
    QByteArray pending_;
};

void TestXplInterop::initTestCase() {
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()) {
        QSKIP("node is not installed: scripts/test installs the Debian packages nodejs and npm");
    }
    QVERIFY2(QFile::exists(QStringLiteral(WEDGECAST_NPM_DIR "/node_modules/xpl-api/package.json")),
             "xpl-api is missing: the xpl_api_install test installs it (npm install failed?)");
}

bool TestXplInterop::waitForPeer(const std::function<bool(const QJsonObject&)>& match,
                                 int timeoutMs) {
    qsizetype checked = 0;
    return QTest::qWaitFor(
        [&] {
            pending_ += peer_.readAllStandardOutput();
            qsizetype nl = 0;
            while ((nl = pending_.indexOf('\n')) >= 0) {
                events_.append(QJsonDocument::fromJson(pending_.left(nl)).object());
                pending_.remove(0, nl + 1);
            }
            for (; checked < events_.size(); ++checked) {
                if (match(events_.at(checked))) {
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

void TestXplInterop::sendFromPeer(const QJsonObject& message) {
    peer_.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
}

void TestXplInterop::xplApiTalksToUs() {
    HubProcess hub;
    QVERIFY2(hub.start(), qPrintable(hub.error()));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_PATH"), QStringLiteral(WEDGECAST_NPM_DIR "/node_modules"));
    peer_.setProcessEnvironment(env);
    peer_.start(QStringLiteral("node"),
                {QStringLiteral(WEDGECAST_XPL_API_PEER), QString::number(hub.port()), kPeerSource});
    auto stopPeer = qScopeGuard([this] {
        peer_.closeWriteChannel();
        if (!peer_.waitForFinished(3000)) {
            peer_.kill();
            peer_.waitForFinished(3000);
        }
    });
    QVERIFY2(peer_.waitForStarted(5000), qPrintable(peer_.errorString()));
    auto isMessage = [](const QJsonObject& e, const QString& source, const QString& schema) {
        return e.value(u"event").toString() == u"message" &&
               e.value(u"header").toObject().value(u"source").toString() == source &&
               e.value(u"bodyName").toString() == schema;
    };
    // Registered once the hub relays its own heartbeat back to it.
    QVERIFY2(waitForPeer(
                 [&](const QJsonObject& e) { return isMessage(e, kPeerSource, u"hbeat.app"_qs); }),
             peer_.readAllStandardError().constData());

    QTemporaryDir dir;
    XplNetworkSettings net;
    net.interfaceAddress = QHostAddress::LocalHost;
    net.broadcastAddress = QHostAddress(QStringLiteral("127.255.255.255"));
    net.port = hub.port();
    UdpXplComponent xpl(net, dir.path());
    QString source = kSource;
    bool configured = true;
    QVERIFY2(xpl.OpenLink(source, configured, 5), qPrintable(xpl.errorString()));
    xpl.AddConfigItem(QStringLiteral("BARCODES"), QStringLiteral("OPTION"), 16);
    xpl.AddConfigItem(QStringLiteral("SERVER"), QStringLiteral("RECONF"), 1);
    xpl.AddConfigItem(QStringLiteral("SERIALNUM"), QStringLiteral("OPTION"), 1);
    QVERIFY2(xpl.StartLink(), qPrintable(xpl.errorString()));
    QVERIFY(
        waitForPeer([&](const QJsonObject& e) { return isMessage(e, kWire, u"hbeat.app"_qs); }));
    QTRY_VERIFY(xpl.hubFound());

    // Our trigger, parsed by xpl-api.
    QVERIFY2(xpl.SendMessage(
                 QStringLiteral("xpl-trig"), QStringLiteral("*"), QStringLiteral("barcode.basic"),
                 QStringLiteral("barcode=012345678905\nproduct=Green tea\nsymbol=UPA\n")),
             qPrintable(xpl.errorString()));
    QVERIFY(waitForPeer([&](const QJsonObject& e) {
        const QJsonObject body = e.value(u"body").toObject();
        return isMessage(e, kWire, u"barcode.basic"_qs) &&
               e.value(u"headerName").toString() == u"xpl-trig" &&
               e.value(u"header").toObject().value(u"target").toString() == u"*" &&
               body.value(u"barcode").toString() == u"012345678905" &&
               body.value(u"product").toString() == u"Green tea" &&
               body.value(u"symbol").toString() == u"UPA";
    }));

    // Its config.list request gets our reply (xpl-api keeps the last of repeated names).
    sendFromPeer({{u"headerName"_qs, u"xpl-cmnd"_qs},
                  {u"target"_qs, kWire},
                  {u"bodyName"_qs, u"config.list"_qs},
                  {u"body"_qs, QJsonObject{{u"command"_qs, u"request"_qs}}}});
    QVERIFY(waitForPeer([&](const QJsonObject& e) {
        const QJsonObject body = e.value(u"body").toObject();
        return isMessage(e, kWire, u"config.list"_qs) &&
               e.value(u"headerName").toString() == u"xpl-stat" &&
               body.value(u"reconf").toString() == u"server" &&
               body.value(u"option").toString() == u"serialnum";
    }));

    // Its config.response renames us.
    QSignalSpy changed(&xpl, &XplComponent::SourceChanged);
    sendFromPeer(
        {{u"headerName"_qs, u"xpl-cmnd"_qs},
         {u"target"_qs, kWire},
         {u"bodyName"_qs, u"config.response"_qs},
         {u"body"_qs, QJsonObject{{u"newconf"_qs, u"fromnode"_qs}, {u"server"_qs, u""_qs}}}});
    QVERIFY(changed.wait(10000));
    QCOMPARE(changed.first().first().toString(), QStringLiteral("ORVEN-SKANDO.fromnode"));
    QCOMPARE(xpl.ConfigValue(QStringLiteral("SERVER")), QString());
    QVERIFY(
        waitForPeer([&](const QJsonObject& e) { return isMessage(e, kWire, u"hbeat.end"_qs); }));
    QVERIFY(waitForPeer([&](const QJsonObject& e) {
        return isMessage(e, u"orven-skando.fromnode"_qs, u"hbeat.app"_qs);
    }));
    xpl.shutdown();
}

QTEST_GUILESS_MAIN(TestXplInterop)
#include "tst_xpl_interop.moc"
