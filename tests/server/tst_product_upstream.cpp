// Lookups of barcodes unknown here that ask a stand-in upstream products API
// (a scripted HTTP server on a free loopback port): hits and misses are kept,
// a slow upstream's late answer serves the next lookup, failures keep nothing,
// and the request rate and User-Agent are the upstream's due.
#include "fresh_store.h"
#include "server/product_http_server.h"
#include "server/product_service.h"
#include "server/product_store.h"
#include "server/product_upstream.h"
#include "tools/scripted_http_server.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>

namespace {

constexpr char kFound[] =
    R"({"code":"4006381333931","product":{"product_name":"Stabilo pen"},"status":1,)"
    R"("status_verbose":"product found"})";
constexpr char kNotFound[] =
    R"({"code":"4006381333931","status":0,"status_verbose":"product not found"})";

// Wraps a body as a JSON text reply, so callers can still set its ending or held flag before it
// becomes remote_.defaultReply.
ScriptedReply json(QByteArray body) {
    return ScriptedReply::text(std::move(body), "application/json");
}

}  // namespace

class TestProductUpstream : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Runs before each test function and each data row, so every case gets a fresh store, a fresh
    // service and a fresh upstream.
    void init();
    void cleanup();
    void answers_data();
    void answers();
    void slowUpstreamServesTheNextLookup();
    void rateIsLimited();
    void otherClientsAreServedWhileTheUpstreamIsAsked();

    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    void makeUpstream(int ratePerMinute = ProductUpstream::kDefaultRatePerMinute);
    // The page the service answers for `query`, waiting for a deferred one.
    QByteArray lookUp(const QByteArray& query);

    QTemporaryDir dir_;
    ScriptedHttpServer remote_;
    std::unique_ptr<SqliteProductStore> store_;
    std::unique_ptr<StorePools> pools_;
    std::unique_ptr<ProductService> service_;
    std::unique_ptr<ProductUpstream> upstream_;
};

// remote_ is the same object across tests, so its handler and recorded request lines and heads are
// cleared here. Barcode "1" is saved as "Tea" so that every test has a known product whose lookups
// must never reach the upstream.
void TestProductUpstream::init() {
    QVERIFY2(remote_.listen(), qPrintable(remote_.errorString()));
    remote_.handler = nullptr;
    remote_.requestLines.clear();
    remote_.requestHeads.clear();
    QString error;
    store_ = openFreshStore(dir_, &error);
    QVERIFY2(store_, qPrintable(error));
    QVERIFY(store_->saveProduct(QStringLiteral("1"), QStringLiteral("Tea")));
    pools_ = startPools(dir_, &error);
    QVERIFY2(pools_, qPrintable(error));
    service_ = std::make_unique<ProductService>(*pools_);
    makeUpstream();
}

// The null check on pools_ covers an init that failed before startPools succeeded. pools_ is reset
// at the end of each cleanup, so it is null then.
void TestProductUpstream::cleanup() {
    upstream_.reset();
    if (pools_) {
        pools_->stop();
    }
    service_.reset();
    pools_.reset();
    store_.reset();
    remote_.close();
}

// The service is detached first because the assignment below destroys the old ProductUpstream
// while service_ still holds its pointer. The answer wait of 1000 ms is well under lookUp's 10 s
// limit, so a held upstream reply lets the service answer FAILED instead of the test timing out.
void TestProductUpstream::makeUpstream(int ratePerMinute) {
    service_->setUpstream(nullptr);
    upstream_ = std::make_unique<ProductUpstream>(
        *store_, QUrl(u"http://"_qs + remote_.hostPort() + u"/"_qs), ratePerMinute);
    upstream_->setAnswerWaitMs(1000);
    service_->setUpstream(upstream_.get());
}

// The optional tells "no reply yet" apart from an empty page, whether the callback runs at once or
// later. After 10 s the result is "(no answer)", which fails every contains check below.
QByteArray TestProductUpstream::lookUp(const QByteArray& query) {
    std::optional<QByteArray> page;
    service_->answer(query, QHostAddress::LocalHost,
                     [&page](const ProductService::Reply& r) { page = r.page; });
    if (!QTest::qWaitFor([&page] { return page.has_value(); }, 10'000)) {
        return "(no answer)";
    }
    return *page;
}

void TestProductUpstream::answers_data() {
    // Holds a ScriptedReply::Ending cast to int, so that -1 can mean "close the remote instead of
    // replying".
    QTest::addColumn<int>("ending");  // -1: the upstream is down
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("kept");  // hit or miss remembered: the upstream is not asked again

    const int complete = static_cast<int>(ScriptedReply::Ending::Complete);
    QTest::newRow("hit") << complete << QByteArray(kFound) << QByteArray("Stabilo pen") << true;
    QTest::newRow("miss") << complete << QByteArray(kNotFound) << QByteArray("FAILED") << true;
    // A found status with an empty name counts as a miss: FAILED is answered, yet it is kept like
    // one.
    QTest::newRow("no name") << complete
                             << QByteArray(R"({"status":1,"product":{"product_name":""}})")
                             << QByteArray("FAILED") << true;
    QTest::newRow("malformed JSON")
        << complete << QByteArray(R"({"status":1,"product":{)") << QByteArray("FAILED") << false;
    QTest::newRow("garbage") << static_cast<int>(ScriptedReply::Ending::Garbage)
                             << QByteArray(kFound) << QByteArray("FAILED") << false;
    QTest::newRow("reset") << static_cast<int>(ScriptedReply::Ending::Reset) << QByteArray()
                           << QByteArray("FAILED") << false;
    QTest::newRow("down") << -1 << QByteArray() << QByteArray("FAILED") << false;
}

void TestProductUpstream::answers() {
    QFETCH(int, ending);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, name);
    QFETCH(bool, kept);
    // With remote_ closed, no request can arrive, so the request-line checks below are skipped for
    // this row.
    if (ending < 0) {
        remote_.close();
    } else {
        ScriptedReply reply = json(body);
        reply.ending = static_cast<ScriptedReply::Ending>(ending);
        remote_.defaultReply = reply;
    }
    const QByteArray expected = "<body>" + name + "</body>";
    const QByteArray page = lookUp("4006381333931");
    QVERIFY2(page.contains(expected), page.constData());
    // Only the first recorded request is checked, since a dropped connection may add retried GETs
    // after it.
    if (ending >= 0) {
        // Qt's network access may send a GET again when the connection drops.
        QVERIFY(!remote_.requestLines.isEmpty());
        QCOMPARE(remote_.requestLines[0],
                 QByteArray("GET /api/v2/product/4006381333931?fields=product_name HTTP/1.1"));
        QVERIFY2(remote_.requestHeads[0].contains("\r\nUser-Agent: wedgecast-productdb/"),
                 remote_.requestHeads[0].constData());
    }
    // Only a named hit stores a product source. A kept miss leaves none here, so misses are
    // remembered some other way than as a product.
    QCOMPARE(store_->productSource(QStringLiteral("4006381333931")).has_value(), name != "FAILED");
    if (name != "FAILED") {
        QCOMPARE(*store_->productSource(QStringLiteral("4006381333931")),
                 ProductStore::Source::Upstream);
    }
    // Asked again: a kept answer serves it here, anything else asks again.
    const qsizetype before = remote_.requestLines.size();
    QVERIFY(lookUp("4006381333931").contains(expected));
    if (ending >= 0) {
        // A kept row adds no request. The others add at least one, more if Qt retries.
        QCOMPARE(remote_.requestLines.size() > before, !kept);
    }
    // Known barcodes never go upstream.
    const qsizetype asked = remote_.requestLines.size();
    QVERIFY(lookUp("1").contains("<body>Tea</body>"));
    QCOMPARE(remote_.requestLines.size(), asked);
}

// The held reply keeps the upstream request open, so after the 1000 ms answer wait the service
// answers FAILED while the request stays out. Once released, QTRY waits for the late answer to be
// saved, and the third lookup is served from the store with the request count still 1.
void TestProductUpstream::slowUpstreamServesTheNextLookup() {
    ScriptedReply slow = json(kFound);
    slow.held = true;
    remote_.defaultReply = slow;
    QVERIFY(lookUp("4006381333931").contains("<body>FAILED</body>"));
    QCOMPARE(remote_.requestLines.size(), 1);
    // A second caller while the first request is out joins it instead of asking again.
    QVERIFY(lookUp("4006381333931").contains("<body>FAILED</body>"));
    QCOMPARE(remote_.requestLines.size(), 1);
    remote_.releaseHeld();
    QTRY_VERIFY(store_->productName(QStringLiteral("4006381333931")).has_value());
    QVERIFY(lookUp("4006381333931").contains("<body>Stabilo pen</body>"));
    QCOMPARE(remote_.requestLines.size(), 1);
}

// With 10 per minute, the 11th of 11 distinct barcodes (4000000000000 to 4000000000010) is refused
// without asking, so exactly 10 requests arrive. Distinct barcodes are needed because a kept miss
// would not ask again anyway.
void TestProductUpstream::rateIsLimited() {
    makeUpstream(10);
    remote_.defaultReply = json(kNotFound);
    for (int i = 0; i < 11; ++i) {
        QVERIFY(lookUp(QByteArray::number(4000000000000 + i)).contains("<body>FAILED</body>"));
    }
    QCOMPARE(remote_.requestLines.size(), 10);
}

// This test goes through the real HTTP front end, and port 0 picks a free port. The waiting
// client's request must reach the remote before the other client asks for "1". The held reply is
// never released, so the waiting client gets FAILED only after the answer wait.
void TestProductUpstream::otherClientsAreServedWhileTheUpstreamIsAsked() {
    ScriptedReply slow = json(kFound);
    slow.held = true;
    remote_.defaultReply = slow;
    ProductHttpServer http(*service_);
    QString error;
    QVERIFY2(http.listenOn(QHostAddress::LocalHost, 0, &error), qPrintable(error));
    QTcpSocket waiting;
    QTcpSocket other;
    for (QTcpSocket* socket : {&waiting, &other}) {
        socket->connectToHost(QHostAddress::LocalHost, http.port());
        QVERIFY(socket->waitForConnected(5000));
    }
    waiting.write("GET /?4006381333931 HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(remote_.requestLines.size(), 1);
    other.write("GET /?1 HTTP/1.1\r\n\r\n");
    QByteArray otherReply;
    // Replies may arrive in pieces, so reads are added up until the closing </html> shows the page
    // is complete.
    QTRY_VERIFY((otherReply += other.readAll()).contains("</html>"));
    QVERIFY(otherReply.contains("<body>Tea</body>"));
    QCOMPARE(waiting.bytesAvailable(), 0);  // still waiting for the upstream
    QByteArray waitingReply;
    QTRY_VERIFY((waitingReply += waiting.readAll()).contains("</html>"));
    QVERIFY(waitingReply.contains("<body>FAILED</body>"));
}

QTEST_GUILESS_MAIN(TestProductUpstream)
#include "tst_product_upstream.moc"
