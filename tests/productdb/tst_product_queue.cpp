// Scans that arrive while a lookup or the "New Product" box is pending, and
// shutting down meanwhile, against a real HTTP server on 127.0.0.1.
#include "productdb/product_client_fixture.h"

#include <QTest>

class TestProductQueue : public ProductClientFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { setUpCase(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }
    void secondScanDuringPendingLookup();
    void secondScanDuringInputBox();
    void scanIntoInputBoxIsNextScan_data();
    void scanIntoInputBoxIsNextScan();
    void finishDuringPendingLookup();
    void finishDuringInputBox();
};

// --- Scans that arrive while one is pending ----------------------------------------

void TestProductQueue::secondScanDuringPendingLookup() {
    server_->handler = [](const QByteArray& line) {
        ScriptedReply reply = ScriptedReply::text("<body>product " + line.mid(6, 3) + "</body>");
        reply.held = line.contains("?111");
        return reply;
    };
    handler_->submitRecord(record(QStringLiteral("111")));
    QTRY_COMPARE(server_->requestLines.size(), 1);
    handler_->submitRecord(record(QStringLiteral("222")));
    handler_->submitRecord(record(QStringLiteral("333")));

    // The later scans wait their turn: no second request, nothing sent yet.
    QTest::qWait(50);
    QCOMPARE(server_->requestLines.size(), 1);
    QVERIFY(xpl_->sent.isEmpty());

    server_->releaseHeld();
    QVERIFY(waitForMessages(3));
    QCOMPARE(bodies(), (QStringList{body(QStringLiteral("111"), QStringLiteral("product 111")),
                                    body(QStringLiteral("222"), QStringLiteral("product 222")),
                                    body(QStringLiteral("333"), QStringLiteral("product 333"))}));
    QCOMPARE(server_->requestLines,
             (QByteArrayList{"GET /?111 HTTP/1.1", "GET /?222 HTTP/1.1", "GET /?333 HTTP/1.1"}));
}

void TestProductQueue::secondScanDuringInputBox() {
    server_->handler = [](const QByteArray& line) {
        if (line.contains("?user=")) {
            return ScriptedReply::text("OK");
        }
        return ScriptedReply::text(line.contains("?111") ? "<body>FAILED</body>"
                                                         : "<body>Tea</body>");
    };
    prompts_->answers = QStringList{QStringLiteral("Coffee")};
    prompts_->whileOpen = [this] { handler_->submitRecord(record(QStringLiteral("222"))); };

    handler_->submitRecord(record(QStringLiteral("111")));

    QVERIFY(waitForMessages(2));
    QCOMPARE(bodies(), (QStringList{body(QStringLiteral("111"), QStringLiteral("Coffee")),
                                    body(QStringLiteral("222"), QStringLiteral("Tea"))}));
    QCOMPARE(server_->requestLines,
             (QByteArrayList{"GET /?111 HTTP/1.1",
                             "GET /?user=anne&pwd=s3cr3t%26pw&barcode=111&desc=Coffee HTTP/1.1",
                             "GET /?222 HTTP/1.1"}));
    QCOMPARE(prompts_->shown, QStringList{QStringLiteral("input Product:|New Product|")});
}

void TestProductQueue::scanIntoInputBoxIsNextScan_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("barcode");  // of the scan the answer is
    QTest::newRow("reader record") << record(QStringLiteral("333")) << "333";
    QTest::newRow("record without its closing dot")
        << record(QStringLiteral("333")).chopped(1) << "333";
    QTest::newRow("record with white space")
        << u" " + record(QStringLiteral("444")) + u"\t" << "444";
}

// The reader's keystrokes go into the "New Product" box while it is open: that
// scan is not a description. Nothing is registered; the box's scan goes out
// without a product and the typed record follows the scans already waiting.
void TestProductQueue::scanIntoInputBoxIsNextScan() {
    QFETCH(QString, answer);
    QFETCH(QString, barcode);
    server_->handler = [](const QByteArray& line) {
        if (line.contains("?user=")) {
            return ScriptedReply::text("OK");
        }
        return ScriptedReply::text(line.contains("?111") ? "<body>FAILED</body>"
                                                         : "<body>Tea</body>");
    };
    prompts_->answers = QStringList{answer};
    prompts_->whileOpen = [this] { handler_->submitRecord(record(QStringLiteral("222"))); };

    handler_->submitRecord(record(QStringLiteral("111")));

    QVERIFY(waitForMessages(3));
    QCOMPARE(bodies(), (QStringList{body(QStringLiteral("111"), QString()),
                                    body(QStringLiteral("222"), QStringLiteral("Tea")),
                                    body(barcode, QStringLiteral("Tea"))}));
    QCOMPARE(server_->requestLines, (QByteArrayList{"GET /?111 HTTP/1.1", "GET /?222 HTTP/1.1",
                                                    "GET /?" + barcode.toLatin1() + " HTTP/1.1"}));
    QVERIFY(linesWith("?user=").isEmpty());
    QCOMPARE(prompts_->shown, QStringList{QStringLiteral("input Product:|New Product|")});
}

void TestProductQueue::finishDuringPendingLookup() {
    lookupReply_.held = true;
    handler_->submitRecord(record(QStringLiteral("111")));
    QTRY_COMPARE(server_->requestLines.size(), 1);
    handler_->submitRecord(record(QStringLiteral("222")));

    handler_->finish();
    QCOMPARE(bodies(), (QStringList{body(QStringLiteral("111"), QString()),
                                    body(QStringLiteral("222"), QString())}));
    server_->releaseHeld();
    QTest::qWait(50);
    QCOMPARE(xpl_->sent.size(), 2);
    QCOMPARE(server_->requestLines.size(), 1);
}

void TestProductQueue::finishDuringInputBox() {
    lookupReply_ = ScriptedReply::text("<body>FAILED</body>");
    prompts_->answers = QStringList{QStringLiteral("Coffee")};
    prompts_->whileOpen = [this] {
        handler_->submitRecord(record(QStringLiteral("222")));
        handler_->finish();
    };
    handler_->submitRecord(record(QStringLiteral("111")));

    QVERIFY(waitForMessages(2));
    QCOMPARE(bodies(), (QStringList{body(QStringLiteral("111"), QString()),
                                    body(QStringLiteral("222"), QString())}));
    QTest::qWait(50);
    // The typed description is not registered once the program shuts down.
    QCOMPARE(server_->requestLines, QByteArrayList{"GET /?111 HTTP/1.1"});
    QCOMPARE(xpl_->sent.size(), 2);
}

QTEST_GUILESS_MAIN(TestProductQueue)
#include "tst_product_queue.moc"
