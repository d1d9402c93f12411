// The product database client against a real HTTP server on 127.0.0.1,
// driven through the real scan handler: request lines on the wire, what the
// user is shown and in which order, and the product line that goes out.
#include "productdb/modxpl.h"
#include "productdb/product_database_client.h"
#include "productdb/scripted_prompts.h"
#include "scan/scan_handler.h"
#include "scan/scan_view.h"
#include "support/cuecat_encoder.h"
#include "support/recording_xpl.h"
#include "tools/scripted_http_server.h"

#include <QTcpServer>
#include <QTest>

using namespace std::chrono_literals;
using Ending = ScriptedReply::Ending;

Q_DECLARE_METATYPE(ScriptedReply)

namespace {

struct TextView : ScanView {
    QString input;
    QString lbl1, lbl2, lbl3, lbl4;
    QString inputText() const override { return input; }
    void clearInput() override { input.clear(); }
    void showSymbology(const QString& t) override { lbl1 = t; }
    void showBarcode(const QString& t) override { lbl2 = t; }
    void showSerial(const QString& t) override { lbl3 = t; }
    void showProduct(const QString& t) override { lbl4 = t; }
};

const QString kPassword = QStringLiteral("s3cr3t&pw");
const QString kBarcode = QStringLiteral("5000112637922");

QString record(const QString& barcode) {
    return encodeCueCatRecord(QStringLiteral("000000002152520801"), QStringLiteral("UA2"), barcode);
}

QString body(const QString& barcode, const QString& product) {
    return u"barcode=" + barcode + (product.isEmpty() ? QString() : u"\nproduct=" + product) +
           u"\nsymbol=UA2\n";
}

QByteArray binary(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

ScriptedReply withEnding(ScriptedReply reply, Ending ending) {
    reply.ending = ending;
    return reply;
}

ScriptedReply withStatus(ScriptedReply reply, int status, QByteArray reason) {
    reply.status = status;
    reply.reason = std::move(reason);
    return reply;
}

QStringList* logSink = nullptr;

void collectLog(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (logSink != nullptr) {
        logSink->append(message);
    }
}

}  // namespace

class TestProductDatabaseClient : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void defaultTimeouts();
    void lookup_data();
    void lookup();
    void requestLines_data();
    void requestLines();
    void lookupFailures_data();
    void lookupFailures();
    void fiveRedirectsAreFollowed();
    void registration_data();
    void registration();
    void serverReadWhenMessageIsBuilt();
    void secondScanDuringPendingLookup();
    void secondScanDuringInputBox();
    void finishDuringPendingLookup();
    void finishDuringInputBox();

  private:
    std::unique_ptr<ScriptedHttpServer> server_;
    std::unique_ptr<RecordingXpl> xpl_;
    std::unique_ptr<TextView> view_;
    std::unique_ptr<ScriptedPrompts> prompts_;
    std::unique_ptr<ProductDatabaseClient> client_;
    std::unique_ptr<ScanHandler> handler_;
    QStringList log_;

    ScriptedReply lookupReply_;
    ScriptedReply registrationReply_;

    QString server() const { return server_->hostPort(); }
    QStringList bodies() const;
    QByteArrayList linesWith(const char* part) const;
    bool waitForMessages(int count, int timeoutMs = 5000);
};

void TestProductDatabaseClient::initTestCase() {
    modxPL::InitURLSafe();
    qInstallMessageHandler(collectLog);
}

void TestProductDatabaseClient::init() {
    server_ = std::make_unique<ScriptedHttpServer>();
    QVERIFY2(server_->listen(), qPrintable(server_->errorString()));
    lookupReply_ = ScriptedReply::text("<html><body>product</body></html>");
    registrationReply_ = ScriptedReply::text("<html><body>OK</body></html>");
    server_->handler = [this](const QByteArray& line) {
        return line.contains("?user=") ? registrationReply_ : lookupReply_;
    };

    xpl_ = std::make_unique<RecordingXpl>();
    for (const char* name : {"COMMANDS", "BARCODES"}) {
        xpl_->AddConfigItem(QString::fromLatin1(name), QStringLiteral("OPTION"), 16);
    }
    for (const char* name : {"SERVER", "USERNAME", "PASSWORD", "INTERACTIVE", "SERIALNUM"}) {
        xpl_->AddConfigItem(QString::fromLatin1(name), QStringLiteral("OPTION"), 1);
    }
    xpl_->ConfigValue(QStringLiteral("SERVER"), server());
    xpl_->ConfigValue(QStringLiteral("USERNAME"), QStringLiteral("anne"));
    xpl_->ConfigValue(QStringLiteral("PASSWORD"), kPassword);
    xpl_->ConfigValue(QStringLiteral("INTERACTIVE"), QStringLiteral("Y"));
    xpl_->ConfigValue(QStringLiteral("SERIALNUM"), QStringLiteral("N"));

    view_ = std::make_unique<TextView>();
    prompts_ = std::make_unique<ScriptedPrompts>();
    client_ = std::make_unique<ProductDatabaseClient>(*xpl_, *prompts_);
    client_->setTimeouts(400ms, 600ms);
    handler_ = std::make_unique<ScanHandler>(*view_, *xpl_);
    handler_->setProductLookup(client_.get());
    log_.clear();
    logSink = &log_;
}

void TestProductDatabaseClient::cleanup() {
    logSink = nullptr;
    handler_.reset();
    client_.reset();
    server_.reset();
    for (const QString& line : std::as_const(log_)) {
        QVERIFY2(!line.contains(kPassword) && !line.contains(u"s3cr3t"), qPrintable(line));
    }
}

QStringList TestProductDatabaseClient::bodies() const {
    QStringList result;
    for (const SentMessage& m : std::as_const(xpl_->sent)) {
        result << m.body;
    }
    return result;
}

QByteArrayList TestProductDatabaseClient::linesWith(const char* part) const {
    QByteArrayList result;
    for (const QByteArray& line : std::as_const(server_->requestLines)) {
        if (line.contains(part)) {
            result << line;
        }
    }
    return result;
}

bool TestProductDatabaseClient::waitForMessages(int count, int timeoutMs) {
    return QTest::qWaitFor([&] { return xpl_->sent.size() >= count; }, timeoutMs) &&
           xpl_->sent.size() == count;
}

void TestProductDatabaseClient::defaultTimeouts() {
    RecordingXpl xpl;
    ScriptedPrompts prompts;
    const ProductDatabaseClient client(xpl, prompts);
    QCOMPARE(client.lookupTimeout(), 10s);
    QCOMPARE(client.registrationTimeout(), 15s);
}

// --- Lookups that give a product (or none) without a dialog ------------------

void TestProductDatabaseClient::lookup_data() {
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
}

void TestProductDatabaseClient::lookup() {
    QFETCH(ScriptedReply, reply);
    QFETCH(QString, product);
    lookupReply_ = reply;
    // Long enough that a client waiting for the end of an endless reply would fail.
    client_->setTimeouts(5s, 5s);

    handler_->submitRecord(record(kBarcode));

    QVERIFY(waitForMessages(1));
    QCOMPARE(xpl_->sent[0].body, body(kBarcode, product));
    QCOMPARE(view_->lbl4, product);
    QCOMPARE(prompts_->shown, QStringList());
    QCOMPARE(server_->requestLines, QByteArrayList{"GET /?5000112637922 HTTP/1.1"});
}

// --- Exact request lines -------------------------------------------------------

void TestProductDatabaseClient::requestLines_data() {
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
    // The URL text holds %2D %2E %5F %7E; on the wire Qt writes these four
    // unreserved characters as themselves, an equivalent form.
    QTest::newRow("unreserved punctuation")
        << ""
        << ""
        << "A-1.2_3~"
        << "x" << QByteArray("GET /?A-1.2_3~ HTTP/1.1")
        << QByteArray("GET /?user=anne&pwd=s3cr3t%26pw&barcode=A-1.2_3~&desc=x HTTP/1.1");
}

void TestProductDatabaseClient::requestLines() {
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

void TestProductDatabaseClient::lookupFailures_data() {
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
    QTest::newRow("barcode not in Windows-1252 (trap)")
        << "%1" << QStringLiteral("42") + QChar(0x2615) << tea << 0;
    QTest::newRow("barcode of 32,767 characters (trap)")
        << "%1" << QString(32767, u'7') << tea << 0;
}

void TestProductDatabaseClient::lookupFailures() {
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

    // A plain line (no dots) is taken whole as the barcode.
    handler_->submitRecord(barcode);

    QVERIFY(waitForMessages(1));
    QVERIFY(xpl_->sent[0].body.startsWith(u"barcode=" + barcode + u"\nsymbol="));
    QCOMPARE(view_->lbl4, QString());
    QCOMPARE(prompts_->shown, QStringList());
    QCOMPARE(server_->requestLines.size(), requests);
}

void TestProductDatabaseClient::fiveRedirectsAreFollowed() {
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

// --- The registration decision and the registration ------------------------------

void TestProductDatabaseClient::registration_data() {
    QTest::addColumn<QString>("interactive");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<QStringList>("shown");  // %S: the SERVER value
    QTest::addColumn<QString>("product");
    QTest::addColumn<int>("registrations");

    const QString input = QStringLiteral("input Product:|New Product|");
    const QString unable = QStringLiteral("message Failed|Sorry, unable to Add to database (%S)!");
    const QString unauthorised =
        QStringLiteral("message Failed|Sorry, unauthorised to add to database (%S)!");
    const QString failed = QStringLiteral("message Failed|Sorry, failed to add to database (%S)!");
    const ScriptedReply ok = ScriptedReply::text("<html><body>OK</body></html>");
    const auto text = [](const QByteArray& t) { return ScriptedReply::text(t); };

    QTest::newRow("INTERACTIVE N: not asked")
        << "N"
        << "anne" << kPassword << "Tea" << ok << QStringList() << "" << 0;
    QTest::newRow("INTERACTIVE n: not asked")
        << "n"
        << "anne" << kPassword << "Tea" << ok << QStringList() << "" << 0;
    QTest::newRow("USERNAME empty: not asked")
        << "Y"
        << "" << kPassword << "Tea" << ok << QStringList() << "" << 0;
    QTest::newRow("PASSWORD empty: not asked") << "Y"
                                               << "anne"
                                               << ""
                                               << "Tea" << ok << QStringList() << "" << 0;
    QTest::newRow("INTERACTIVE No asks")
        << "No"
        << "anne" << kPassword << "Tea" << ok << QStringList{input} << "Tea" << 1;
    QTest::newRow("INTERACTIVE with a space before N asks")
        << " N"
        << "anne" << kPassword << "Tea" << ok << QStringList{input} << "Tea" << 1;
    QTest::newRow("INTERACTIVE empty asks")
        << ""
        << "anne" << kPassword << "Tea" << ok << QStringList{input} << "Tea" << 1;
    QTest::newRow("input box cancelled or empty")
        << "Y"
        << "anne" << kPassword << "" << ok << QStringList{input} << "" << 0;
    QTest::newRow("registered") << "Y"
                                << "anne" << kPassword << " Tea " << ok << QStringList{input}
                                << " Tea " << 1;
    QTest::newRow("empty reply is success")
        << "Y"
        << "anne" << kPassword << "Tea" << text("") << QStringList{input} << "Tea" << 1;
    QTest::newRow("UNAUTHORISED") << "Y"
                                  << "anne" << kPassword << "Tea"
                                  << text("<body>UNAUTHORISED</body>")
                                  << QStringList{input, unauthorised} << "Tea" << 1;
    QTest::newRow("FAILED") << "Y"
                            << "anne" << kPassword << "Tea" << text("xFAILEDx")
                            << QStringList{input, failed} << "Tea" << 1;
    QTest::newRow("both words: unauthorised first")
        << "Y"
        << "anne" << kPassword << "Tea" << text("FAILED, UNAUTHORISED")
        << QStringList{input, unauthorised, failed} << "Tea" << 1;
    QTest::newRow("words in small letters")
        << "Y"
        << "anne" << kPassword << "Tea" << text("unauthorised failed") << QStringList{input}
        << "Tea" << 1;
    QTest::newRow("word beyond character 1000")
        << "Y"
        << "anne" << kPassword << "Tea" << text(QByteArray(995, ' ') + "FAILED")
        << QStringList{input} << "Tea" << 1;
    QTest::newRow("404") << "Y"
                         << "anne" << kPassword << "Tea" << ScriptedReply::status404()
                         << QStringList{input, unable} << "Tea" << 1;
    QTest::newRow("500 saying FAILED: one message")
        << "Y"
        << "anne" << kPassword << "Tea"
        << withStatus(text("FAILED UNAUTHORISED"), 500, "Internal Server Error")
        << QStringList{input, unable} << "Tea" << 1;
    QTest::newRow("no reply within the time-out")
        << "Y"
        << "anne" << kPassword << "Tea" << withEnding(ok, Ending::Silent)
        << QStringList{input, unable} << "Tea" << 1;
    QTest::newRow("redirect loop")
        << "Y"
        << "anne" << kPassword << "Tea" << ScriptedReply::redirect("/?user=again")
        << QStringList{input, unable} << "Tea" << 6;
    QTest::newRow("description not in Windows-1252 (trap)")
        << "Y"
        << "anne" << kPassword << QStringLiteral("Tea ") + QChar(0x2615) << ok << QStringList{input}
        << "" << 0;
}

void TestProductDatabaseClient::registration() {
    QFETCH(QString, interactive);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QString, answer);
    QFETCH(ScriptedReply, reply);
    QFETCH(QStringList, shown);
    QFETCH(QString, product);
    QFETCH(int, registrations);
    xpl_->ConfigValue(QStringLiteral("INTERACTIVE"), interactive);
    xpl_->ConfigValue(QStringLiteral("USERNAME"), username);
    xpl_->ConfigValue(QStringLiteral("PASSWORD"), password);
    lookupReply_ = ScriptedReply::text("<html><body>FAILED</body></html>");
    registrationReply_ = reply;
    prompts_->answers = QStringList{answer};

    handler_->submitRecord(record(kBarcode));

    QVERIFY(waitForMessages(1));
    QCOMPARE(xpl_->sent[0].body, body(kBarcode, product));
    shown.replaceInStrings(QStringLiteral("%S"), server());
    QCOMPARE(prompts_->shown, shown);
    const QByteArrayList lines = linesWith("?user=");
    QCOMPARE(lines.size(), registrations);
    if (registrations > 0) {
        QCOMPARE(lines.first(), "GET /?user=anne&pwd=s3cr3t%26pw&barcode=5000112637922&desc=" +
                                    modxPL::URLEncode(answer).toLatin1() + " HTTP/1.1");
    }
}

void TestProductDatabaseClient::serverReadWhenMessageIsBuilt() {
    // A remote reconfiguration while the registration runs: the message quotes
    // SERVER as it is when the box is built.
    lookupReply_ = ScriptedReply::text("<body>FAILED</body>");
    registrationReply_ = ScriptedReply::status404();
    registrationReply_.held = true;
    prompts_->answers = QStringList{QStringLiteral("Tea")};
    handler_->submitRecord(record(kBarcode));
    QTRY_COMPARE(linesWith("?user=").size(), 1);
    xpl_->ConfigValue(QStringLiteral("SERVER"), QStringLiteral("elsewhere:80"));
    server_->releaseHeld();
    QVERIFY(waitForMessages(1));
    QCOMPARE(prompts_->shown.last(),
             QStringLiteral("message Failed|Sorry, unable to Add to database (elsewhere:80)!"));
}

// --- Scans that arrive while one is pending ----------------------------------------

void TestProductDatabaseClient::secondScanDuringPendingLookup() {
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

void TestProductDatabaseClient::secondScanDuringInputBox() {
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

void TestProductDatabaseClient::finishDuringPendingLookup() {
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

void TestProductDatabaseClient::finishDuringInputBox() {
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

QTEST_GUILESS_MAIN(TestProductDatabaseClient)
#include "tst_product_database_client.moc"
