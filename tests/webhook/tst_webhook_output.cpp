// WebhookOutput against the scripted HTTP server on loopback: delivery in
// order across failures, stalls and recovery, scans refused for good, the
// queue across a restart, and what each request carries.
#include "tools/scripted_http_server.h"
#include "webhook/webhook_output.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

class TestWebhookOutput : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void deliversInOrderAcrossFailures();
    void refusedScanIsDropped_data();
    void refusedScanIsDropped();
    void waitingScansSurviveARestart();
    void https();
    void queueOfAnAddressNoLongerGivenIsFound();

  private:
    std::unique_ptr<WebhookOutput> output(const QList<QPair<QByteArray, QByteArray>>& headers = {});
    QUrl url() const {
        return QUrl(QStringLiteral("http://%1/hook?token=1").arg(server_->hostPort()));
    }

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<ScriptedHttpServer> server_;
};

namespace {

constexpr int kLong = 30'000;
QStringList capturedWarnings;
QtMessageHandler previousHandler = nullptr;

void captureWebhookWarnings(QtMsgType type, const QMessageLogContext& context,
                            const QString& text) {
    if (context.category != nullptr && qstrcmp(context.category, "wedgecast.webhook") == 0) {
        if (type == QtWarningMsg) {
            capturedWarnings << text;
        }
        return;
    }
    previousHandler(type, context, text);
}

QByteArray scanJson(int i) {
    return R"({"barcode":")" + QByteArray::number(i) + R"(","id":"id-)" + QByteArray::number(i) +
           "\"}";
}

ScriptedReply replyWith(int status,
                        ScriptedReply::Ending ending = ScriptedReply::Ending::Complete) {
    ScriptedReply reply = ScriptedReply::text("{}", "application/json");
    reply.status = status;
    reply.reason = status == 200 ? "OK" : "Status";
    reply.ending = ending;
    return reply;
}

// The barcodes of the requests' bodies, in arrival order.
QStringList barcodes(const QByteArrayList& bodies) {
    QStringList out;
    for (const QByteArray& body : bodies) {
        out << QJsonDocument::fromJson(body)["barcode"].toString();
    }
    return out;
}

}  // namespace

void TestWebhookOutput::init() {
    previousHandler = qInstallMessageHandler(captureWebhookWarnings);
    capturedWarnings.clear();
    dir_ = std::make_unique<QTemporaryDir>();
    server_ = std::make_unique<ScriptedHttpServer>();
    QVERIFY2(server_->listen(), qPrintable(server_->errorString()));
}

void TestWebhookOutput::cleanup() {
    server_.reset();
    dir_.reset();
    qInstallMessageHandler(previousHandler);
}

std::unique_ptr<WebhookOutput> TestWebhookOutput::output(
    const QList<QPair<QByteArray, QByteArray>>& headers) {
    auto out = std::make_unique<WebhookOutput>(url(), headers, dir_->filePath("queue.bin"));
    out->setFirstRetry(20);
    out->setRequestTimeout(500);
    return out;
}

void TestWebhookOutput::deliversInOrderAcrossFailures() {
    using Ending = ScriptedReply::Ending;
    QList<ScriptedReply> script{replyWith(503),
                                replyWith(500),
                                replyWith(429),
                                replyWith(408),
                                replyWith(0, Ending::Closed),
                                replyWith(0, Ending::Reset),
                                replyWith(200, Ending::Silent)};
    const qsizetype failures = script.size();
    server_->handler = [&script](const QByteArray&) {
        return script.isEmpty() ? replyWith(200) : script.takeFirst();
    };
    auto out = output({{"X-Token", "s3cret"}});
    QSignalSpy delivered(out.get(), &WebhookOutput::delivered);
    out->start();
    for (int i = 1; i <= 5; ++i) {
        out->publish(scanJson(i));
    }
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 5, kLong);
    QVERIFY(out->queue().isEmpty());

    // The first scan until the webhook took it, then each of the others once, in order.
    const QStringList got = barcodes(server_->requestBodies);
    QVERIFY2(got.size() >= failures + 5, qPrintable(got.join(u' ')));
    QCOMPARE(got.mid(got.size() - 4), (QStringList{"2", "3", "4", "5"}));
    QCOMPARE(got.first(got.size() - 4), QStringList(got.size() - 4, "1"));
    // Said once, not once a retry.
    QVERIFY2(capturedWarnings.size() == 1 && capturedWarnings.first().contains("HTTP 503") &&
                 !capturedWarnings.first().contains("token"),
             qPrintable(capturedWarnings.join(u'\n')));

    const QByteArray head = server_->requestHeads.last();
    QVERIFY2(head.startsWith("POST /hook?token=1 HTTP/1.1\r\n"), head.constData());
    QVERIFY2(head.contains("\r\nContent-Type: application/json\r\n"), head.constData());
    QVERIFY2(head.contains("\r\nX-Token: s3cret"), head.constData());
    QCOMPARE(server_->requestBodies.last(), scanJson(5));
}

void TestWebhookOutput::refusedScanIsDropped_data() {
    QTest::addColumn<int>("status");
    QTest::newRow("400") << 400;
    QTest::newRow("401") << 401;
    QTest::newRow("404") << 404;
    QTest::newRow("410") << 410;
}

void TestWebhookOutput::refusedScanIsDropped() {
    QFETCH(int, status);
    bool refused = false;
    server_->handler = [&](const QByteArray&) {
        return std::exchange(refused, true) ? replyWith(200) : replyWith(status);
    };
    auto out = output();
    QSignalSpy delivered(out.get(), &WebhookOutput::delivered);
    QSignalSpy dropped(out.get(), &WebhookOutput::dropped);
    out->start();
    out->publish(scanJson(1));
    out->publish(scanJson(2));
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, kLong);
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped.first().first().toInt(), status);
    QCOMPARE(barcodes(server_->requestBodies), (QStringList{"1", "2"}));
    QVERIFY2(capturedWarnings.size() == 1 &&
                 capturedWarnings.first().contains("HTTP " + QString::number(status)),
             qPrintable(capturedWarnings.join(u'\n')));
}

void TestWebhookOutput::waitingScansSurviveARestart() {
    bool up = false;
    server_->handler = [&up](const QByteArray&) { return replyWith(up ? 200 : 503); };
    {
        auto out = output();
        out->start();
        for (int i = 1; i <= 3; ++i) {
            out->publish(scanJson(i));
        }
        QTRY_VERIFY_WITH_TIMEOUT(server_->requestBodies.size() >= 2, kLong);
        QCOMPARE(out->queue().size(), 3);
    }
    server_->requestBodies.clear();
    up = true;
    auto out = output();
    QSignalSpy delivered(out.get(), &WebhookOutput::delivered);
    out->start();
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 3, kLong);
    QCOMPARE(barcodes(server_->requestBodies), (QStringList{"1", "2", "3"}));
    QCOMPARE(server_->requestBodies.first(), scanJson(1));  // the same id
}

void TestWebhookOutput::https() {
    const QString key = dir_->filePath("key.pem");
    const QString cert = dir_->filePath("cert.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                              "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1"});
    QVERIFY(openssl.waitForFinished(kLong) && openssl.exitCode() == 0);
    QFile keyFile(key);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration serverTls = QSslConfiguration::defaultConfiguration();
    serverTls.setLocalCertificate(QSslCertificate::fromPath(cert).first());
    serverTls.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));

    // A TLS server that takes every POST with 204.
    QSslServer server;
    server.setSslConfiguration(serverTls);
    QByteArrayList bodies;
    connect(&server, &QTcpServer::pendingConnectionAvailable, this, [&] {
        auto* socket = static_cast<QSslSocket*>(server.nextPendingConnection());
        connect(socket, &QSslSocket::readyRead, socket, [socket, &bodies] {
            QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            const qsizetype at = buffer.toLower().indexOf("content-length:");
            if (end < 0 || at < 0) {
                socket->setProperty("buffer", buffer);
                return;
            }
            const qsizetype length =
                buffer.mid(at + 15, buffer.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            if (buffer.size() < end + 4 + length) {
                socket->setProperty("buffer", buffer);
                return;
            }
            bodies << buffer.mid(end + 4, length);
            socket->setProperty("buffer", buffer.mid(end + 4 + length));
            socket->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        });
    });
    QVERIFY2(server.listen(QHostAddress::LocalHost, 0), qPrintable(server.errorString()));

    WebhookOutput out(QUrl(QStringLiteral("https://127.0.0.1:%1/tls").arg(server.serverPort())), {},
                      dir_->filePath("tls-queue.bin"));
    out.setFirstRetry(50);
    QSignalSpy delivered(&out, &WebhookOutput::delivered);
    out.start();
    out.publish(scanJson(1));
    // Its certificate is not among the system's authorities: refused, and tried again.
    QTRY_VERIFY_WITH_TIMEOUT(!capturedWarnings.isEmpty(), kLong);
    QVERIFY2(capturedWarnings.first().contains("certificate", Qt::CaseInsensitive),
             qPrintable(capturedWarnings.first()));
    QVERIFY(bodies.isEmpty());

    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = before;
    trusting.addCaCertificates(cert);
    QSslConfiguration::setDefaultConfiguration(trusting);
    const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(before); });
    out.publish(scanJson(2));
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 2, kLong);
    QCOMPARE(bodies, (QByteArrayList{scanJson(1), scanJson(2)}));
}

void TestWebhookOutput::queueOfAnAddressNoLongerGivenIsFound() {
    const QUrl kept("http://127.0.0.1:1880/kept");
    const QUrl gone("http://127.0.0.1:1880/gone");
    const QUrl emptied("http://127.0.0.1:1880/emptied");
    for (const auto& [url, bytes] :
         {std::pair{kept, QByteArray("x")}, std::pair{gone, QByteArray("x")},
          std::pair{emptied, QByteArray()}}) {
        QFile file(WebhookOutput::queuePathFor(dir_->path(), url));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QCOMPARE(WebhookOutput::forgottenQueues(dir_->path(), {kept}),
             QStringList{WebhookOutput::queuePathFor(dir_->path(), gone)});
    QVERIFY(WebhookOutput::forgottenQueues(dir_->path(), {kept, gone}).isEmpty());
}

QTEST_GUILESS_MAIN(TestWebhookOutput)
#include "tst_webhook_output.moc"
