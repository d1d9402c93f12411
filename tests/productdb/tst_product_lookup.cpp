// Product lookups against a real HTTP server on 127.0.0.1, through the real
// scan handler: request lines on the wire, replies read, failures kept silent.
#include "productdb/product_client_fixture.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace std::chrono_literals;
using Ending = ScriptedReply::Ending;

namespace {

// `reply` sent in pieces ending at these offsets of its bytes, 100 ms apart.
ScriptedReply inPieces(ScriptedReply reply, QList<qsizetype> splitAt) {
    reply.splitAt = std::move(splitAt);
    reply.pause = 100ms;
    return reply;
}

// `reply` with its body sent as these chunks (and no Content-Length).
ScriptedReply chunked(ScriptedReply reply, const QByteArrayList& chunks) {
    reply.headers.append({QByteArray("Transfer-Encoding"), QByteArray("chunked")});
    reply.body.clear();
    for (const QByteArray& chunk : chunks) {
        reply.body += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    reply.body += "0\r\n\r\n";
    return reply;
}

}  // namespace

class TestProductLookup : public ProductClientFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { setUpCase(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }
    void defaultTimeouts();
    void lookup_data();
    void lookup();
    void requestLines_data();
    void requestLines();
    void lookupFailures_data();
    void lookupFailures();
    void fiveRedirectsAreFollowed();
    void failingLookupsLogNoWarning_data();
    void failingLookupsLogNoWarning();
};

void TestProductLookup::defaultTimeouts() {
    RecordingXpl xpl;
    ScriptedPrompts prompts;
    const ProductDatabaseClient client(xpl, prompts);
    QCOMPARE(client.lookupTimeout(), 10s);
    QCOMPARE(client.registrationTimeout(), 15s);
}

// --- Lookups that give a product (or none) without a dialog ------------------

void TestProductLookup::lookup_data() {
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<QString>("product");

    const auto html = [](const QByteArray& text) { return ScriptedReply::text(text); };
    const QByteArray e8 = "\xc3\xa9";  // é in UTF-8
    QTest::newRow("product") << html("<html><body>Cola, 330 ml</body></html>") << "Cola, 330 ml";
    QTest::newRow("spaces and line breaks kept")
        << html("<body>  Tea\r\n bags \n</body>") << "  Tea\r\n bags \n";
    QTest::newRow("empty body: no product, no dialog") << html("<body></body>") << "";
    QTest::newRow("failed in small letters") << html("<body>failed</body>") << "failed";
    QTest::newRow("FAILED with a space") << html("<body>FAILED </body>") << "FAILED ";
    QTest::newRow("FAILED with a line break") << html("<body>\nFAILED</body>") << "\nFAILED";
    QTest::newRow("no markers") << html("FAILED") << "";
    QTest::newRow("opening marker without partner") << html("<body>Tea") << "";
    QTest::newRow("closing marker without partner") << html("Tea</body>") << "";
    QTest::newRow("markers in capitals") << html("<BODY>Tea</BODY>") << "";
    QTest::newRow("empty reply") << html("") << "";
    QTest::newRow("201 is a reply")
        << withStatus(html("<body>Tea</body>"), 201, "Created") << "Tea";
    QTest::newRow("closing marker ends at character 1000")
        << html(QByteArray(984, 'x') + "<body>Tea</body>") << "Tea";
    QTest::newRow("closing marker beyond character 1000")
        << html(QByteArray(985, 'x') + "<body>Tea</body>") << "";
    QTest::newRow("1000 characters are more than 1000 bytes")
        << html("<body>" + e8.repeated(980) + "</body>") << QString(980, QChar(0xE9));
    QTest::newRow("non-UTF-8 text is Windows-1252")
        << html("<body>Caf\xe9 \x80 5</body>")
        << QStringLiteral("Caf") + QChar(0xE9) + u' ' + QChar(0x20AC) + u" 5";
    QTest::newRow("declared charset")
        << ScriptedReply::text("<body>" + e8 + "</body>", "text/html; charset=iso-8859-1")
        << QString(QChar(0xC3)) + QChar(0xA9);
    QTest::newRow("1 MB of binary") << html(binary(1 << 20)) << "";
    QTest::newRow("product before 1 MB of binary")
        << html("<body>Tea</body>" + binary(1 << 20)) << "Tea";
    QTest::newRow("reply that never ends, product first")
        << withEnding(html("<html><body>Tea</body>"), Ending::Endless) << "Tea";
    QTest::newRow("reply that never ends, no product")
        << withEnding(html("<html>"), Ending::Endless) << "";
    // The head is bounded as the body is: the client gives up on its own.
    QTest::newRow("head that never ends")
        << withEnding(html("<body>Tea</body>"), Ending::EndlessHead) << "";
    ScriptedReply largeHead = html("<body>Tea</body>");
    largeHead.headers.append({"X-Large", QByteArray(1 << 20, 'h')});
    QTest::newRow("1 MB header before the product") << largeHead << "";
    QTest::newRow("chunked body") << chunked(html("<body>Tea</body>"), {"<bo", "dy>T", "ea</body>"})
                                  << "Tea";

    // The same bytes give the same product however they arrive: valid UTF-8
    // at first, a Windows-1252 byte after character 1000. Byte 73 of the
    // reply is inside the "é".
    const ScriptedReply mixed = html("<body>" + e8 + "</body>" + QByteArray(1200, 'x') + "\xe9");
    const QString mixedProduct = QString(QChar(0xC3)) + QChar(0xA9);
    QTest::newRow("mixed bytes at once") << mixed << mixedProduct;
    QTest::newRow("mixed bytes, split inside a character") << inPieces(mixed, {73}) << mixedProduct;
    QTest::newRow("mixed bytes, 1100 bytes ahead") << inPieces(mixed, {1100}) << mixedProduct;
    QTest::newRow("mixed bytes, many pieces")
        << inPieces(mixed, {70, 73, 90, 300, 700, 1100, 1270}) << mixedProduct;
}

void TestProductLookup::lookup() {
    QFETCH(ScriptedReply, reply);
    QFETCH(QString, product);
    lookupReply_ = reply;
    // Long enough that a client waiting for the end of an endless reply would fail.
    client_->setTimeouts(8s, 8s);

    handler_->submitRecord(record(kBarcode));

    QVERIFY(waitForMessages(1));
    QCOMPARE(xpl_->sent[0].body, body(kBarcode, product));
    QCOMPARE(view_->lbl4, product);
    QCOMPARE(prompts_->shown, QStringList());
    QCOMPARE(server_->requestLines, QByteArrayList{"GET /?5000112637922 HTTP/1.1"});
}

// --- Exact request lines -------------------------------------------------------

void TestProductLookup::requestLines_data() {
    QTest::addColumn<QString>("before");  // put before host:port
    QTest::addColumn<QString>("after");   // put after host:port
    QTest::addColumn<QString>("barcode");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QByteArray>("lookupLine");
    QTest::addColumn<QByteArray>("registrationLine");

    QTest::newRow("host:port without scheme")
        << ""
        << "" << kBarcode << "Cola 330ml" << QByteArray("GET /?5000112637922 HTTP/1.1")
        << QByteArray(
               "GET /?user=anne&pwd=s3cr3t%26pw&barcode=5000112637922&desc=Cola+330ml"
               " HTTP/1.1");
    QTest::newRow("SERVER ending in a slash gives two")
        << "http://"
        << "/db/"
        << "42"
        << "x" << QByteArray("GET /db//?42 HTTP/1.1")
        << QByteArray("GET /db//?user=anne&pwd=s3cr3t%26pw&barcode=42&desc=x HTTP/1.1");
    QTest::newRow("host:port ending in a slash gives two")
        << ""
        << "/"
        << "42"
        << "x" << QByteArray("GET //?42 HTTP/1.1")
        << QByteArray("GET //?user=anne&pwd=s3cr3t%26pw&barcode=42&desc=x HTTP/1.1");
    QTest::newRow("three slashes stay three")
        << ""
        << "//"
        << "42"
        << "x" << QByteArray("GET ///?42 HTTP/1.1")
        << QByteArray("GET ///?user=anne&pwd=s3cr3t%26pw&barcode=42&desc=x HTTP/1.1");
    QTest::newRow("reserved characters")
        << ""
        << ""
        << "A+B&C=D%/?"
        << "Fish & Chips\t" << QByteArray("GET /?A%2BB%26C%3DD%25%2F%3F HTTP/1.1")
        << QByteArray(
               "GET /?user=anne&pwd=s3cr3t%26pw&barcode=A%2BB%26C%3DD%25%2F%3F"
               "&desc=Fish+%26+Chips%09 HTTP/1.1");
    QTest::newRow("Windows-1252 characters")
        << ""
        << ""
        << "42" << QStringLiteral("Caf") + QChar(0xE9) + u' ' + QChar(0x20AC) + u'5'
        << QByteArray("GET /?42 HTTP/1.1")
        << QByteArray("GET /?user=anne&pwd=s3cr3t%26pw&barcode=42&desc=Caf%E9+%805 HTTP/1.1");
    QTest::newRow("spaces-only description")
        << ""
        << ""
        << "42"
        << "   " << QByteArray("GET /?42 HTTP/1.1")
        << QByteArray("GET /?user=anne&pwd=s3cr3t%26pw&barcode=42&desc=+++ HTTP/1.1");
    QTest::newRow("unreserved punctuation encoded")
        << ""
        << ""
        << "A-1.2_3~"
        << "x" << QByteArray("GET /?A%2D1%2E2%5F3%7E HTTP/1.1")
        << QByteArray("GET /?user=anne&pwd=s3cr3t%26pw&barcode=A%2D1%2E2%5F3%7E&desc=x HTTP/1.1");
    QTest::newRow("SERVER path sent as written")
        << "http://"
        << "/a/../%7Eb/./"
        << "42"
        << "x" << QByteArray("GET /a/../%7Eb/.//?42 HTTP/1.1")
        << QByteArray("GET /a/../%7Eb/.//?user=anne&pwd=s3cr3t%26pw&barcode=42&desc=x HTTP/1.1");
    QTest::newRow("characters outside Windows-1252 go as ?")
        << ""
        << ""
        << "42" << QString::fromUcs4(U"Tea \u2615 \U0001F600") << QByteArray("GET /?42 HTTP/1.1")
        << QByteArray("GET /?user=anne&pwd=s3cr3t%26pw&barcode=42&desc=Tea+%3F+%3F HTTP/1.1");
}

void TestProductLookup::requestLines() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, barcode);
    QFETCH(QString, description);
    QFETCH(QByteArray, lookupLine);
    QFETCH(QByteArray, registrationLine);
    xpl_->ConfigValue(QStringLiteral("SERVER"), before + server() + after);
    lookupReply_ = ScriptedReply::text("<body>FAILED</body>");
    prompts_->answers = QStringList{description};

    handler_->submitRecord(record(barcode));

    QVERIFY(waitForMessages(1));
    QCOMPARE(server_->requestLines, (QByteArrayList{lookupLine, registrationLine}));
    QCOMPARE(xpl_->sent[0].body, body(barcode, description));
}

// --- Lookups that fail: nothing shown, no product --------------------------------

void TestProductLookup::lookupFailures_data() {
    // %1: host:port of the test server; %2: a port nothing listens on
    QTest::addColumn<QString>("serverValue");
    QTest::addColumn<QString>("barcode");
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<int>("requests");

    const ScriptedReply tea = ScriptedReply::text("<body>Tea</body>");
    const ScriptedReply unknown = ScriptedReply::text("<body>FAILED</body>");
    QTest::newRow("404") << "%1" << kBarcode << ScriptedReply::status404() << 1;
    QTest::newRow("500 with a product in its body")
        << "%1" << kBarcode << withStatus(tea, 500, "Internal Server Error") << 1;
    QTest::newRow("500 saying FAILED: no dialog")
        << "%1" << kBarcode << withStatus(unknown, 500, "Internal Server Error") << 1;
    QTest::newRow("no reply within the time-out")
        << "%1" << kBarcode << withEnding(tea, Ending::Silent) << 1;
    QTest::newRow("reply stalls within the time-out")
        << "%1" << kBarcode << withEnding(tea, Ending::Truncated) << 1;
    QTest::newRow("redirect loop: five redirects, then failure")
        << "%1" << kBarcode << ScriptedReply::redirect("/?5000112637922") << 6;
    QTest::newRow("redirect to another scheme")
        << "%1" << kBarcode << ScriptedReply::redirect("https://127.0.0.1:1/?5000112637922") << 1;
    QTest::newRow("nothing listening") << "127.0.0.1:%2" << kBarcode << tea << 0;
    QTest::newRow("other scheme (trap)") << "ftp://%1" << kBarcode << tea << 0;
    QTest::newRow("SERVER not an address (trap)") << "%1 x" << kBarcode << tea << 0;
    QTest::newRow("barcode outside Windows-1252 is still looked up")
        << "%1" << QStringLiteral("42") + QChar(0x2615) << ScriptedReply::status404() << 1;
    // Each sent once: the request is never repeated by itself.
    QTest::newRow("garbage reply")
        << "%1" << kBarcode << withEnding(ScriptedReply::text("nonsense\r\n\r\n"), Ending::Garbage)
        << 1;
    QTest::newRow("closed without a reply")
        << "%1" << kBarcode << withEnding(tea, Ending::Closed) << 1;
    QTest::newRow("reset without a reply")
        << "%1" << kBarcode << withEnding(tea, Ending::Reset) << 1;
    QTest::newRow("barcode of 32,767 characters (trap)")
        << "%1" << QString(32767, u'7') << tea << 0;
}

void TestProductLookup::lookupFailures() {
    QFETCH(QString, serverValue);
    QFETCH(QString, barcode);
    QFETCH(ScriptedReply, reply);
    QFETCH(int, requests);
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 freePort = closed.serverPort();
    closed.close();
    xpl_->ConfigValue(QStringLiteral("SERVER"), serverValue.arg(server()).arg(freePort));
    lookupReply_ = reply;
    if (requests > 1) {
        // Six connections in a row can outlast the short time-out of the
        // other rows on a loaded machine; the time-out covers them all.
        client_->setTimeouts(5s, 5s);
    }

    // A plain line (no dots) is taken whole as the barcode.
    handler_->submitRecord(barcode);

    QVERIFY(waitForMessages(1, 10000));
    QVERIFY(xpl_->sent[0].body.startsWith(u"barcode=" + barcode + u"\nsymbol="));
    QCOMPARE(view_->lbl4, QString());
    QCOMPARE(prompts_->shown, QStringList());
    QCOMPARE(server_->requestLines.size(), requests);
}

void TestProductLookup::fiveRedirectsAreFollowed() {
    xpl_->ConfigValue(QStringLiteral("SERVER"), server() + u"/r0");
    server_->handler = [](const QByteArray& line) {
        const int hop = line.mid(6, 1).toInt();  // "GET /rN/?..."
        if (hop == 5) {
            return ScriptedReply::text("<body>Tea</body>");
        }
        // Odd hops send a body that never ends; hop 2 a relative target.
        ScriptedReply reply = ScriptedReply::redirect(
            hop == 2 ? QByteArray("../r3/?42") : "/r" + QByteArray::number(hop + 1) + "/?42");
        reply.ending = hop % 2 == 1 ? Ending::Endless : Ending::Complete;
        return reply;
    };
    client_->setTimeouts(5s, 5s);  // an endless redirect body would run into it
    handler_->submitRecord(record(QStringLiteral("42")));
    QVERIFY(waitForMessages(1));
    QCOMPARE(xpl_->sent[0].body, body(QStringLiteral("42"), QStringLiteral("Tea")));
    QCOMPARE(
        server_->requestLines,
        (QByteArrayList{"GET /r0/?42 HTTP/1.1", "GET /r1/?42 HTTP/1.1", "GET /r2/?42 HTTP/1.1",
                        "GET /r3/?42 HTTP/1.1", "GET /r4/?42 HTTP/1.1", "GET /r5/?42 HTTP/1.1"}));
}

// Failed lookups are routine: they make no Qt warning, however many there are.
void TestProductLookup::failingLookupsLogNoWarning_data() {
    QTest::addColumn<ScriptedReply>("reply");
    const ScriptedReply tea = ScriptedReply::text("<body>Tea</body>");
    QTest::newRow("404") << ScriptedReply::status404();
    QTest::newRow("garbage") << withEnding(tea, Ending::Garbage);
    QTest::newRow("closed") << withEnding(tea, Ending::Closed);
    QTest::newRow("reset") << withEnding(tea, Ending::Reset);
}

void TestProductLookup::failingLookupsLogNoWarning() {
    QFETCH(ScriptedReply, reply);
    lookupReply_ = reply;
    constexpr int kScans = 200;
    for (int i = 0; i < kScans; ++i) {
        handler_->submitRecord(record(QString::number(1000 + i)));
    }
    QSignalSpy idle(handler_.get(), &ScanHandler::idle);  // waits without polling pauses
    QVERIFY(idle.wait(60000));
    QCOMPARE(xpl_->sent.size(), kScans);
    QCOMPARE(view_->lbl4, QString());
    QCOMPARE(warnings_, QStringList());
}

QTEST_GUILESS_MAIN(TestProductLookup)
#include "tst_product_lookup.moc"
