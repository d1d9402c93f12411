// Request URLs, the scheme rule, reply text decoding and reply reading,
// without a network.
#include "common/runtime_errors.h"
#include "productdb/http_reply_reader.h"
#include "productdb/http_transfer.h"
#include "productdb/modxpl.h"
#include "productdb/product_requests.h"
#include "productdb/reply_text.h"

#include <QBuffer>
#include <QTest>

class TestProductRequests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { modxPL::InitURLSafe(); }
    void urls_data();
    void urls();
    void requestUrl_data();
    void requestUrl();
    void requestTarget_data();
    void requestTarget();
    void lookupReplyProduct_data();
    void lookupReplyProduct();
    void decode_data();
    void decode();
    void replyReader_data();
    void replyReader();
};

void TestProductRequests::urls_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("barcode");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("lookup");
    QTest::addColumn<QString>("registration");

    QTest::newRow("bare host")
        << "db.example"
        << "5000112637922"
        << "Cola 330ml"
        << "db.example/?5000112637922"
        << "db.example/?user=anne&pwd=p%26ss%3D%25+&barcode=5000112637922&desc=Cola+330ml";
    QTest::newRow("slash at the end gives two")
        << "http://db.example/"
        << "42"
        << "x"
        << "http://db.example//?42"
        << "http://db.example//?user=anne&pwd=p%26ss%3D%25+&barcode=42&desc=x";
    QTest::newRow("server used untrimmed")
        << " db "
        << "A-1.2_3~" << QString(QChar(0x20AC)) + "5"
        << " db /?A%2D1%2E2%5F3%7E"
        << " db /?user=anne&pwd=p%26ss%3D%25+&barcode=A%2D1%2E2%5F3%7E&desc=%805";
}

void TestProductRequests::urls() {
    QFETCH(QString, server);
    QFETCH(QString, barcode);
    QFETCH(QString, description);
    QFETCH(QString, lookup);
    QFETCH(QString, registration);
    QCOMPARE(ProductRequests::lookupUrl(server, barcode), lookup);
    QCOMPARE(ProductRequests::registrationUrl(server, QStringLiteral("anne"),
                                              QStringLiteral("p&ss=% "), barcode, description),
             registration);
}

void TestProductRequests::requestUrl_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("requested");  // empty: RequestStartError

    QTest::newRow("host:port without scheme is http") << "localhost:8780/?1"
                                                      << "http://localhost:8780/?1";
    QTest::newRow("bare host") << "db.example/?1"
                               << "http://db.example/?1";
    QTest::newRow("http kept") << "http://db.example:81/x/?1"
                               << "http://db.example:81/x/?1";
    QTest::newRow("https kept") << "https://db.example/?1"
                                << "https://db.example/?1";
    QTest::newRow("scheme in capitals") << "HTTP://db.example/?1"
                                        << "http://db.example/?1";
    QTest::newRow("other scheme") << "ftp://db.example/?1" << QString();
    QTest::newRow("file scheme") << "file:///etc/?1" << QString();
    QTest::newRow("space in host") << "db example/?1" << QString();
    QTest::newRow("no host") << "http:///?1" << QString();
    QTest::newRow("port out of range") << "db.example:99999/?1" << QString();
    QTest::newRow("bad port") << "mailto:anne/?1" << QString();
}

void TestProductRequests::requestUrl() {
    QFETCH(QString, url);
    QFETCH(QString, requested);
    try {
        const QUrl result = HttpTransfer::requestUrl(url);
        QVERIFY2(!requested.isEmpty(), qPrintable(result.toString()));
        QCOMPARE(result.toString(), requested);
    } catch (const RequestStartError&) {
        QVERIFY(requested.isEmpty());
    }
}

void TestProductRequests::requestTarget_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("host:port") << "localhost:8780/?1" << QByteArray("/?1");
    QTest::newRow("no path") << "http://db.example" << QByteArray("/");
    QTest::newRow("query without path") << "db.example?1" << QByteArray("/?1");
    QTest::newRow("path as written")
        << "https://db.example/a/../b/.//?A%2D%7E" << QByteArray("/a/../b/.//?A%2D%7E");
    QTest::newRow("space and non-ASCII escaped")
        << QStringLiteral("db/a b/caf") + QChar(0xE9) + u"/?1" << QByteArray("/a%20b/caf%C3%A9/?1");
    QTest::newRow("fragment left out") << "db/x#y/?1" << QByteArray("/x");
}

void TestProductRequests::requestTarget() {
    QFETCH(QString, url);
    QFETCH(QByteArray, target);
    QCOMPARE(HttpTransfer::requestTarget(url), target);
}

void TestProductRequests::lookupReplyProduct_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("product");

    QTest::newRow("product") << "<html><body>Cola, 330 ml</body></html>"
                             << "Cola, 330 ml";
    QTest::newRow("spaces and line breaks kept") << "<body> Tea\r\n bags\n</body>"
                                                 << " Tea\r\n bags\n";
    QTest::newRow("empty body") << "<body></body>"
                                << "";
    QTest::newRow("tags and entities untouched") << "<body>Fish &amp; <b>Chips</b></body>"
                                                 << "Fish &amp; <b>Chips</b>";
    QTest::newRow("first pair") << "<body>A</body><body>B</body>"
                                << "A";
    QTest::newRow("closing marker before opening one") << "</body><body>Tea</body>"
                                                       << "Tea";
    QTest::newRow("markers in capitals") << "<BODY>Tea</BODY>"
                                         << "";
    QTest::newRow("no opening marker") << "Tea</body>"
                                       << "";
    QTest::newRow("no closing marker") << "<body>Tea"
                                       << "";
    QTest::newRow("body tag with attributes") << "<body class=x>Tea</body>"
                                              << "";
    QTest::newRow("FAILED as it stands") << "<body>FAILED</body>"
                                         << "FAILED";
}

void TestProductRequests::lookupReplyProduct() {
    QFETCH(QString, reply);
    QFETCH(QString, product);
    QCOMPARE(ProductRequests::lookupReplyProduct(reply), product);
}

void TestProductRequests::decode_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("cut");  // only the start of the body
    QTest::addColumn<QString>("text");

    const QString cafe = QStringLiteral("Caf") + QChar(0xE9);
    const QString euro(QChar(0x20AC));
    const QByteArray none;
    QTest::newRow("valid UTF-8") << QByteArray("Caf\xc3\xa9 \xe2\x82\xac") << none << false
                                 << cafe + u' ' + euro;
    QTest::newRow("invalid UTF-8 is Windows-1252")
        << QByteArray("Caf\xe9 \x80") << QByteArray("text/html") << false << cafe + u' ' + euro;
    QTest::newRow("whole reply ending in a UTF-8 lead byte is Windows-1252")
        << QByteArray("Caf\xe9") << none << false << cafe;
    QTest::newRow("cut start ending inside a UTF-8 character")
        << QByteArray("Caf\xc3\xa9\xe2\x82") << none << true << cafe;
    QTest::newRow("declared ISO-8859-1 read as Windows-1252")
        << QByteArray("\xc3\xa9\x80") << QByteArray("text/html; charset=ISO-8859-1") << false
        << QString(QChar(0xC3)) + QChar(0xA9) + euro;
    QTest::newRow("declared charset quoted")
        << QByteArray("\xe9") << QByteArray("text/html;charset=\"windows-1252\"") << false
        << QString(QChar(0xE9));
    QTest::newRow("declared UTF-16LE")
        << QByteArray("T\0e\0a\0", 6) << QByteArray("text/plain; Charset=UTF-16LE") << false
        << "Tea";
    QTest::newRow("declared UTF-8 keeps its replacement")
        << QByteArray(
               "A\xe9"
               "B")
        << QByteArray("text/html; charset=utf-8") << false
        << QStringLiteral("A") + QChar(0xFFFD) + u'B';
    QTest::newRow("unknown charset falls back")
        << QByteArray("Caf\xe9") << QByteArray("text/html; charset=x-no-such-set") << false << cafe;
    QTest::newRow("binary") << QByteArray("\x00\x01\xff", 3) << none << false
                            << QString(QChar(0)) + QChar(1) + QChar(0xFF);
}

void TestProductRequests::decode() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, cut);
    QFETCH(QString, text);
    QCOMPARE(ReplyText::decode(bytes, contentType, cut ? ReplyText::Cut : ReplyText::Whole), text);
}

void TestProductRequests::replyReader_data() {
    QTest::addColumn<QByteArray>("bytes");  // the whole reply, then the close
    QTest::addColumn<int>("status");        // 0: failed
    QTest::addColumn<QByteArray>("body");   // kept, of at most 8 bytes
    QTest::addColumn<bool>("cut");

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    QTest::newRow("length") << ok + "Content-Length: 3\r\n\r\nTeaXX" << 200 << QByteArray("Tea")
                            << false;
    QTest::newRow("length beyond the kept bytes")
        << ok + "Content-Length: 10\r\n\r\n0123456789" << 200 << QByteArray("01234567") << true;
    QTest::newRow("up to the close") << ok + "\r\nTea" << 200 << QByteArray("Tea") << false;
    QTest::newRow("chunked")
        << ok + "Transfer-Encoding: chunked\r\n\r\n2;x=y\r\nTe\r\n1\r\na\r\n0\r\n\r\n"
        << 200 << QByteArray("Tea") << false;
    QTest::newRow("bare line feeds, HTTP/1.0")
        << QByteArray("HTTP/1.0 404 Not Found\nContent-Length: 1\n\nx") << 404 << QByteArray("x")
        << false;
    QTest::newRow("interim reply first")
        << "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 1\r\n\r\nx" << 200
        << QByteArray("x") << false;
    QTest::newRow("not HTTP") << QByteArray("Tea\r\n\r\n") << 0 << QByteArray() << false;
    QTest::newRow("no reply") << QByteArray() << 0 << QByteArray() << false;
    QTest::newRow("broken off") << ok + "Content-Length: 9\r\n\r\nTea" << 0 << QByteArray()
                                << false;
    QTest::newRow("head too large")
        << ok + "X: " + QByteArray(HttpReplyReader::kMaxHeadBytes, 'x') + "\r\n\r\n"
        << 0 << QByteArray() << false;
}

void TestProductRequests::replyReader() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, cut);
    QBuffer device(&bytes);
    QVERIFY(device.open(QIODevice::ReadOnly));
    HttpReplyReader reader(8);
    reader.readFrom(device);
    reader.connectionClosed();
    QCOMPARE(reader.state() == HttpReplyReader::State::Done ? reader.status() : 0, status);
    QCOMPARE(reader.body(), body);
    QCOMPARE(reader.cut(), cut);
}

QTEST_GUILESS_MAIN(TestProductRequests)
#include "tst_product_requests.moc"
