// The admin page: its rules as requests and replies without a network
// (login, sessions, form tokens, origins, escaping, searching, importing),
// and uploads through the real HTTP front on a free loopback port.
#include "fresh_store.h"
#include "server/admin_pages.h"
#include "server/admin_upload.h"
#include "server/admin_worker.h"
#include "server/password_hash.h"
#include "server/product_http_server.h"
#include "server/product_service.h"
#include "server/product_store.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

const QString kPassword = QStringLiteral("pw & more");
constexpr char kHost[] = "127.0.0.1:8780";
constexpr char kOrigin[] = "http://127.0.0.1:8780";

QByteArray headerOf(const AdminReply& reply, const QByteArray& name) {
    for (const auto& [key, value] : reply.headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

}  // namespace

class TestAdminPages : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();
    void login_data();
    void login();
    void repeatedFailuresSlowDown();
    void formRules_data();
    void formRules();
    void unknownNewestFirst();
    void namesAreEscaped();
    void searchAndPages();
    void logout();
    void dismissUnknown();
    void changeOwnPassword();
    void bulkDelete();
    void searchCountsStopAtABound();
    void sortOrders_data();
    void sortOrders();
    void productDetailsExportAndConfirmedDelete();
    void sessionEndsWithItsPassword_data();
    void sessionEndsWithItsPassword();
    void backCannotAddHeaders_data();
    void backCannotAddHeaders();
    void pageNumberBeyondTheEnd_data();
    void pageNumberBeyondTheEnd();
    void importInForm();
    void uploadThroughServer_data();
    void uploadThroughServer();
    void slowUploadIsNotCutOff();
    void importShowsProgressWhilePagesAnswer();

    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    AdminRequest request(const QByteArray& method, const QString& path,
                         const QByteArray& body = {}) const;
    // Logs in as anne; the cookie header value.
    QByteArray logIn();
    QByteArray csrfOf(const QByteArray& cookie);
    QByteArray getPage(const QString& path, const QByteArray& cookie);
    // Sends `request` to the HTTP server at `port`: the reply (head and body).
    static QByteArray httpExchange(quint16 port, const QByteArray& request);

    QTemporaryDir dir_;
    QByteArray hash_;
    static constexpr qint64 kStart = 1'800'000'000'000;
    qint64 now_ = kStart;
    EngineUnderTest engine_{dir_};
    std::unique_ptr<ProductStore> store_;
    std::unique_ptr<StorePools> pools_;
    std::unique_ptr<ProductService> service_;
    std::unique_ptr<AdminPages> pages_;
    // How the helpers reach the pages: directly, or through their thread.
    std::function<AdminReply(const AdminRequest&)> handle_;
};

// Every test runs on each engine.
void TestAdminPages::initTestCase_data() {
    EngineUnderTest::addRows();
}

void TestAdminPages::initTestCase() {
    QVERIFY(PasswordHash::init());
    hash_ = PasswordHash::hash(kPassword);
}

void TestAdminPages::init() {
    now_ = kStart;
    QString error;
    QFETCH_GLOBAL(QString, engine);
    QVERIFY2(engine_.reset(engine, &error), qPrintable(error));
    store_ = engine_.opener()(&error);
    QVERIFY2(store_, qPrintable(error));
    QVERIFY(store_->addUser(QStringLiteral("anne"), hash_));
    pools_ = std::make_unique<StorePools>();
    QVERIFY2(pools_->start(engine_.opener(), &error), qPrintable(error));
    service_ = std::make_unique<ProductService>(*pools_);
    service_->clock = [this] { return now_; };
    pages_ = std::make_unique<AdminPages>(*store_, *service_);
    pages_->clock = [this] { return now_; };
    handle_ = [this](const AdminRequest& r) { return pages_->handle(r); };
}

void TestAdminPages::cleanup() {
    pages_.reset();
    if (pools_) {
        pools_->stop();
    }
    service_.reset();
    pools_.reset();
    store_.reset();
}

AdminRequest TestAdminPages::request(const QByteArray& method, const QString& path,
                                     const QByteArray& body) const {
    AdminRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.peer = QHostAddress(QStringLiteral("127.0.0.1"));
    r.headers = {{"Host", kHost}};
    return r;
}

QByteArray TestAdminPages::logIn() {
    const AdminReply reply =
        handle_(request("POST", QStringLiteral("/admin/login"), "user=anne&password=pw+%26+more"));
    const QByteArray cookie = headerOf(reply, "Set-Cookie");
    return cookie.left(cookie.indexOf(';'));
}

QByteArray TestAdminPages::getPage(const QString& path, const QByteArray& cookie) {
    AdminRequest r = request("GET", path.section(u'?', 0, 0));
    r.query = path.section(u'?', 1).toLatin1();
    r.headers.append(AdminHeader{"Cookie", cookie});
    return handle_(r).body;
}

QByteArray TestAdminPages::csrfOf(const QByteArray& cookie) {
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("name=\"csrf\" value=\"([0-9a-f]{64})\""))
            .match(QString::fromUtf8(getPage(QStringLiteral("/admin/"), cookie)));
    return m.captured(1).toLatin1();
}

void TestAdminPages::login_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("cookie");  // pattern of Set-Cookie; empty: none

    const QString plain =
        QStringLiteral("^wedgecast_admin=[0-9a-f]{64}; Path=/admin/; HttpOnly; SameSite=Strict$");
    QTest::newRow("right password")
        << QByteArray("user=anne&password=pw+%26+more") << false << 303 << plain;
    QTest::newRow("over TLS the cookie is Secure")
        << QByteArray("user=anne&password=pw+%26+more") << true << 303
        << QString(plain).replace(u"$"_qs, u"; Secure$"_qs);
    QTest::newRow("wrong password")
        << QByteArray("user=anne&password=pw") << false << 403 << QString();
    QTest::newRow("unknown user") << QByteArray("user=bob&password=pw+%26+more") << false << 403
                                  << QString();
    QTest::newRow("no password") << QByteArray("user=anne") << false << 403 << QString();
}

void TestAdminPages::login() {
    QFETCH(QByteArray, body);
    QFETCH(bool, tls);
    QFETCH(int, status);
    QFETCH(QString, cookie);
    QList<QByteArray> logged;
    static QList<QByteArray>* sink = nullptr;
    sink = &logged;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { *sink << text.toUtf8(); });
    AdminRequest r = request("POST", QStringLiteral("/admin/login"), body);
    r.tls = tls;
    const AdminReply reply = pages_->handle(r);
    qInstallMessageHandler(previous);
    QCOMPARE(reply.status, status);
    const QByteArray setCookie = headerOf(reply, "Set-Cookie");
    if (cookie.isEmpty()) {
        QVERIFY(setCookie.isEmpty());
        QVERIFY(reply.body.contains("Wrong user name or password"));
    } else {
        QVERIFY2(QRegularExpression(cookie).match(QString::fromLatin1(setCookie)).hasMatch(),
                 setCookie.constData());
        QCOMPARE(headerOf(reply, "Location"), QByteArray("/admin/"));
    }
    for (const QByteArray& line : logged) {
        QVERIFY2(!line.contains("pw"), line.constData());
    }
}

void TestAdminPages::repeatedFailuresSlowDown() {
    const QByteArray wrong = "user=anne&password=nope";
    // Three checks, as the README says, before the first pause.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
        QCOMPARE(pages_->handle(request("POST", QStringLiteral("/admin/login"), wrong)).status,
                 403);
    }
    // Now refused unchecked, the right password too, as registrations are.
    const AdminReply refused = pages_->handle(
        request("POST", QStringLiteral("/admin/login"), "user=anne&password=pw+%26+more"));
    QCOMPARE(refused.status, 429);
    QVERIFY(headerOf(refused, "Set-Cookie").isEmpty());
    now_ += 120'000;
    QVERIFY(!logIn().isEmpty());
}

void TestAdminPages::formRules_data() {
    QTest::addColumn<QString>("csrf");  // "right", "missing" or a token
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("referer");
    QTest::addColumn<qint64>("idleMs");
    QTest::addColumn<bool>("withCookie");
    QTest::addColumn<int>("status");

    const qint64 fresh = 60'000;
    QTest::newRow("right token, our origin")
        << "right" << QByteArray(kOrigin) << QByteArray() << fresh << true << 303;
    QTest::newRow("right token, no origin, our referer")
        << "right" << QByteArray() << QByteArray(kOrigin) + "/admin/" << fresh << true << 303;
    QTest::newRow("missing token")
        << "missing" << QByteArray(kOrigin) << QByteArray() << fresh << true << 403;
    QTest::newRow("wrong token") << QString(64, u'a') << QByteArray(kOrigin) << QByteArray()
                                 << fresh << true << 403;
    QTest::newRow("expired session") << "right" << QByteArray(kOrigin) << QByteArray()
                                     << AdminSessions::kIdleTimeoutMs + 1000 << true << 403;
    QTest::newRow("no session cookie")
        << "right" << QByteArray(kOrigin) << QByteArray() << fresh << false << 403;
    QTest::newRow("cross-origin Origin header")
        << "right" << QByteArray("http://evil.example") << QByteArray() << fresh << true << 403;
    QTest::newRow("Origin null") << "right" << QByteArray("null") << QByteArray() << fresh << true
                                 << 403;
    QTest::newRow("cross-origin Referer")
        << "right" << QByteArray() << QByteArray("http://127.0.0.1:8780.evil.example/admin/")
        << fresh << true << 403;
}

void TestAdminPages::formRules() {
    QFETCH(QString, csrf);
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, referer);
    QFETCH(qint64, idleMs);
    QFETCH(bool, withCookie);
    QFETCH(int, status);
    QVERIFY(store_->recordUnknown(QStringLiteral("123"), QDateTime::currentDateTimeUtc()));
    const QByteArray cookie = logIn();
    QVERIFY(!cookie.isEmpty());
    const QByteArray token = csrf == u"right"     ? csrfOf(cookie)
                             : csrf == u"missing" ? QByteArray()
                                                  : csrf.toLatin1();
    QCOMPARE(token.size(), csrf == u"missing" ? 0 : 64);
    now_ += idleMs;
    QByteArray body = "barcode=123&name=Green+tea";
    if (csrf != u"missing") {
        body += "&csrf=" + token;
    }
    AdminRequest r = request("POST", QStringLiteral("/admin/name"), body);
    if (withCookie) {
        r.headers.append(AdminHeader{"Cookie", "other=1; " + cookie});
    }
    if (!origin.isEmpty()) {
        r.headers.append(AdminHeader{"Origin", origin});
    }
    if (!referer.isEmpty()) {
        r.headers.append(AdminHeader{"Referer", referer});
    }
    const AdminReply reply = pages_->handle(r);
    QCOMPARE(reply.status, status);
    const bool done = status == 303;
    QCOMPARE(store_->productName(QStringLiteral("123")).value_or(QString()),
             done ? QStringLiteral("Green tea") : QString());
    QCOMPARE(store_->unknownBarcodes().size(), done ? 0 : 1);
}

void TestAdminPages::unknownNewestFirst() {
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    QVERIFY(store_->recordUnknown(QStringLiteral("111"), start));
    QVERIFY(store_->recordUnknown(QStringLiteral("222"), start.addSecs(60)));
    QVERIFY(store_->recordUnknown(QStringLiteral("111"), start.addSecs(3600)));
    const QString page = QString::fromUtf8(getPage(QStringLiteral("/admin/"), logIn()));
    // By their element: a random form token may hold "111" too.
    const qsizetype first = page.indexOf(u"<div class=\"code\">111<");
    const qsizetype second = page.indexOf(u"<div class=\"code\">222<");
    QVERIFY2(first > 0 && second > first, qPrintable(page));
    QVERIFY(page.contains(u"2 barcodes looked up without a name yet"));
    QVERIFY(page.contains(u"2 lookups, first 2027-01-15 08:00 UTC, last 2027-01-15 09:00 UTC"));
    QVERIFY(page.contains(u"1 lookup, first 2027-01-15 08:01 UTC, last 2027-01-15 08:01 UTC"));
}

void TestAdminPages::namesAreEscaped() {
    const QString hostile = QStringLiteral("<script>alert(\"x\")</script> & 'co'");
    QVERIFY(store_->saveProduct(QStringLiteral("42"), hostile));
    QVERIFY(store_->recordUnknown(QStringLiteral("<b>9</b>"), QDateTime::currentDateTimeUtc()));
    const QByteArray cookie = logIn();
    const QByteArray products = getPage(QStringLiteral("/admin/products?q=%3Cscript"), cookie);
    QVERIFY(!products.contains("<script"));
    QVERIFY2(products.contains("value=\"&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; "
                               "&#39;co&#39;\""),
             products.constData());
    QVERIFY(products.contains("value=\"&lt;script\""));  // the search text
    const QByteArray unknown = getPage(QStringLiteral("/admin/"), cookie);
    QVERIFY(!unknown.contains("<b>9"));
    QVERIFY(unknown.contains("&lt;b&gt;9&lt;/b&gt;"));
    // No scripts even if something slipped through.
    AdminRequest r = request("GET", QStringLiteral("/admin/"));
    r.headers.append(AdminHeader{"Cookie", cookie});
    const AdminReply reply = pages_->handle(r);
    QCOMPARE(headerOf(reply, "Content-Security-Policy"),
             QByteArray("default-src 'none'; style-src 'self'; img-src 'self'; form-action "
                        "'self'; frame-ancestors 'none'; base-uri 'none'"));
    QVERIFY(!reply.body.contains("<script"));
}

void TestAdminPages::searchAndPages() {
    store_->begin();
    for (int i = 0; i < 120; ++i) {
        QVERIFY(store_->saveProduct(
            QStringLiteral("40%1").arg(i, 3, 10, QChar(u'0')),
            i % 2 ? QStringLiteral("Green Tea %1").arg(i) : QStringLiteral("Milk %1").arg(i)));
    }
    store_->commit();
    const QByteArray cookie = logIn();
    const QByteArray all = getPage(QStringLiteral("/admin/products"), cookie);
    QVERIFY(all.contains("120 products"));
    QVERIFY(all.contains("page 1 of 3"));
    QVERIFY(all.contains("40000") && !all.contains("40050"));
    const QByteArray third = getPage(QStringLiteral("/admin/products?q=&page=3"), cookie);
    QVERIFY(third.contains("40119") && !third.contains("40099"));
    const QByteArray tea = getPage(QStringLiteral("/admin/products?q=green+tea"), cookie);
    QVERIFY2(tea.contains("60 products matching"), tea.constData());
    const QByteArray code = getPage(QStringLiteral("/admin/products?q=4011"), cookie);
    QVERIFY(code.contains("10 products matching"));
    // Letter case beyond ASCII too.
    QVERIFY(
        store_->saveProduct(QStringLiteral("50001"), QStringLiteral("Cr\u00e8me fra\u00eeche")));
    const QByteArray creme =
        getPage(QStringLiteral("/admin/products?q=CR%C3%88ME+FRA%C3%8E"), cookie);
    QVERIFY2(creme.contains("1 product matching"), creme.constData());
    QVERIFY(creme.contains("50001"));
    const QByteArray percent = getPage(QStringLiteral("/admin/products?q=%25"), cookie);
    QVERIFY(percent.contains("0 products matching"));

    // Renaming and deleting from that page.
    const QByteArray csrf = csrfOf(cookie);
    AdminRequest rename = request("POST", QStringLiteral("/admin/rename"),
                                  "barcode=40001&name=Oolong&back=%2Fadmin%2Fproducts%3Fq%3Dx"
                                  "&csrf=" +
                                      csrf);
    rename.headers.append(AdminHeader{"Cookie", cookie});
    const AdminReply renamed = pages_->handle(rename);
    QCOMPARE(renamed.status, 303);
    QCOMPARE(headerOf(renamed, "Location"), QByteArray("/admin/products?q=x"));
    QCOMPARE(store_->productName(QStringLiteral("40001")), QStringLiteral("Oolong"));
    AdminRequest remove = request("POST", QStringLiteral("/admin/delete"),
                                  "barcode=40001&back=https%3A%2F%2Fevil.example&csrf=" + csrf);
    remove.headers.append(AdminHeader{"Cookie", cookie});
    const AdminReply removed = pages_->handle(remove);
    QCOMPARE(headerOf(removed, "Location"), QByteArray("/admin/products"));
    QVERIFY(!store_->productName(QStringLiteral("40001")).has_value());
}

void TestAdminPages::logout() {
    const QByteArray cookie = logIn();
    AdminRequest r = request("POST", QStringLiteral("/admin/logout"), "csrf=" + csrfOf(cookie));
    r.headers.append(AdminHeader{"Cookie", cookie});
    const AdminReply reply = pages_->handle(r);
    QCOMPARE(reply.status, 303);
    QVERIFY(headerOf(reply, "Set-Cookie").contains("Max-Age=0"));
    QVERIFY(getPage(QStringLiteral("/admin/"), cookie).contains("name=\"password\""));
}

void TestAdminPages::productDetailsExportAndConfirmedDelete() {
    QVERIFY(store_->begin());
    for (int i = 0; i < 1234; ++i) {
        QVERIFY(store_->saveProduct(QString::number(40000 + i), QStringLiteral("Tea, green")));
    }
    QVERIFY(store_->saveProduct(QStringLiteral("50000"), QStringLiteral("Oat milk"),
                                ProductStore::Source::Upstream));
    QVERIFY(store_->commit());
    const QByteArray cookie = logIn();
    const QByteArray list = getPage(QStringLiteral("/admin/products?q=&page=25"), cookie);
    QVERIFY2(list.contains("1,235 products"), list.constData());
    QVERIFY(list.contains("from upstream, changed 20"));
    QVERIFY(list.contains("name=\"page\"") && list.contains("Go to page"));
    // Delete asks first; the answer is a POST with the form token.
    QVERIFY(list.contains("action=\"/admin/delete\""));
    const QByteArray ask = getPage(
        QStringLiteral("/admin/delete?barcode=50000&back=%2Fadmin%2Fproducts%3Fq%3D%26page%3D25"),
        cookie);
    QVERIFY2(ask.contains("Oat milk") && ask.contains("method=\"post\" action=\"/admin/delete\""),
             ask.constData());
    QVERIFY(ask.contains("name=\"csrf\""));
    QVERIFY(store_->productName(QStringLiteral("50000")).has_value());
    // Export: every product as CSV.
    AdminRequest r = request("GET", QStringLiteral("/admin/export"));
    r.headers.append(AdminHeader{"Cookie", cookie});
    const AdminReply exported = handle_(r);
    QCOMPARE(exported.status, 200);
    QCOMPARE(headerOf(exported, "Content-Type"), QByteArray("text/csv; charset=utf-8"));
    QVERIFY(headerOf(exported, "Content-Disposition").startsWith("attachment"));
    QVERIFY(exported.body.startsWith("barcode,name\n40000,\"Tea, green\"\n"));
    QCOMPARE(exported.body.count('\n'), 1236);
    // Not without a session.
    QCOMPARE(handle_(request("GET", QStringLiteral("/admin/export"))).status, 303);
}

void TestAdminPages::sortOrders_data() {
    QTest::addColumn<QString>("sort");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("default") << QString() << QStringList{"40001", "40002", "40003"};
    QTest::newRow("barcode") << u"barcode"_qs << QStringList{"40001", "40002", "40003"};
    QTest::newRow("name, any case") << u"name"_qs << QStringList{"40002", "40003", "40001"};
    QTest::newRow("last change") << u"changed"_qs << QStringList{"40003", "40001", "40002"};
    QTest::newRow("unknown order") << u"x"_qs << QStringList{"40001", "40002", "40003"};
}

void TestAdminPages::sortOrders() {
    QFETCH(QString, sort);
    QFETCH(QStringList, order);
    QVERIFY(store_->saveProduct(QStringLiteral("40001"), QStringLiteral("Zebra cake")));
    QVERIFY(store_->saveProduct(QStringLiteral("40002"), QStringLiteral("apple juice")));
    QVERIFY(store_->saveProduct(QStringLiteral("40003"), QStringLiteral("Mango")));
    QVERIFY(EngineUnderTest::rawSql(
        *store_,
        QStringLiteral(
            "UPDATE products SET updated = CASE barcode WHEN '40001' THEN 2000 WHEN '40002' THEN "
            "1000 ELSE 3000 END")));
    const QByteArray page = getPage(u"/admin/products?q=&sort="_qs + sort + u"&page=1"_qs, logIn());
    qsizetype at = 0;
    for (const QString& code : order) {
        const qsizetype next =
            page.indexOf(QByteArray("<div class=\"code\">" + code.toLatin1()), at);
        QVERIFY2(next > at, qPrintable(code));
        at = next;
    }
    // Its page links and forms keep the order.
    const QByteArray key = sort == u"name" || sort == u"changed" ? sort.toLatin1() : "barcode";
    QVERIFY(page.contains(QByteArray("name=\"sort\" value=\"" + key + '"')));
    QVERIFY(page.contains("<strong>"));
}

void TestAdminPages::searchCountsStopAtABound() {
    QVERIFY(store_->begin());
    for (qint64 i = 0; i <= ProductStore::kMaxCounted; ++i) {
        QVERIFY(store_->saveProduct(QString::number(100'000 + i), QStringLiteral("Green tea")));
    }
    QVERIFY(store_->commit());
    const QByteArray cookie = logIn();
    const QByteArray all = getPage(QStringLiteral("/admin/products"), cookie);
    QVERIFY2(all.contains("10,001 products \xE2\x80\x93 page 1 of 201."), all.constData());
    const QByteArray tea = getPage(QStringLiteral("/admin/products?q=TEA&page=3"), cookie);
    QVERIFY2(tea.contains("More than 10,000 products matching"), tea.constData());
    QVERIFY(tea.contains("page 3.") && tea.contains("Next"));
}

void TestAdminPages::bulkDelete() {
    for (const char* code : {"40001", "40002", "40003"}) {
        QVERIFY(store_->saveProduct(QString::fromLatin1(code), QStringLiteral("Tea")));
    }
    const QByteArray cookie = logIn();
    const QByteArray list = getPage(QStringLiteral("/admin/products"), cookie);
    QVERIFY(list.contains("form=\"bulk\"") && list.contains("id=\"bulk\""));
    const QByteArray ask = getPage(
        QStringLiteral("/admin/delete?barcode=40001&barcode=40003&barcode=49999&back="), cookie);
    QVERIFY2(ask.contains("Delete 2 products?"), ask.constData());
    QVERIFY(ask.contains("value=\"40001\"") && ask.contains("value=\"40003\"") &&
            !ask.contains("value=\"49999\""));
    QCOMPARE(store_->productName(QStringLiteral("40001")), QStringLiteral("Tea"));
    AdminRequest remove = request("POST", QStringLiteral("/admin/delete"),
                                  "barcode=40001&barcode=40003&back=&csrf=" + csrfOf(cookie));
    remove.headers.append(AdminHeader{"Cookie", cookie});
    QCOMPARE(handle_(remove).status, 303);
    QVERIFY(!store_->productName(QStringLiteral("40001")).has_value());
    QVERIFY(store_->productName(QStringLiteral("40002")).has_value());
    QVERIFY(!store_->productName(QStringLiteral("40003")).has_value());
    QVERIFY(getPage(QStringLiteral("/admin/products"), cookie)
                .contains("Deleted 2 products: 40001, 40003."));
}

void TestAdminPages::changeOwnPassword() {
    const QByteArray cookie = logIn();
    const QByteArray other = logIn();
    const QByteArray csrf = csrfOf(cookie);
    QVERIFY(
        getPage(QStringLiteral("/admin/account"), cookie).contains("action=\"/admin/password\""));
    const auto post = [&](const QByteArray& body) {
        AdminRequest r = request("POST", QStringLiteral("/admin/password"), body + "&csrf=" + csrf);
        r.headers.append(AdminHeader{"Cookie", cookie});
        return handle_(r);
    };
    QCOMPARE(post("current=pw+%26+more&new=long+enough+1&again=long+enough+2").status, 400);
    QCOMPARE(post("current=pw+%26+more&new=short&again=short").status, 400);
    QCOMPARE(post("current=wrong&new=long+enough&again=long+enough").status, 403);
    const AdminReply changed = post("current=pw+%26+more&new=long+enough&again=long+enough");
    QCOMPARE(changed.status, 303);
    QVERIFY(PasswordHash::verify(*store_->passwordHash(QStringLiteral("anne")),
                                 QStringLiteral("long enough")));
    QVERIFY(
        getPage(QStringLiteral("/admin/account"), cookie).contains("Your password is changed."));
    // The other session had the old password: it is over.
    QVERIFY(getPage(QStringLiteral("/admin/"), other).contains("name=\"password\""));
}

void TestAdminPages::dismissUnknown() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVERIFY(store_->recordUnknown(QStringLiteral("111"), now));
    QVERIFY(store_->recordUnknown(QStringLiteral("222"), now));
    QVERIFY(store_->recordUnknown(QStringLiteral("333"), now));
    const QByteArray cookie = logIn();
    const QByteArray csrf = csrfOf(cookie);
    const QByteArray page = getPage(QStringLiteral("/admin/"), cookie);
    QVERIFY(page.contains("action=\"/admin/dismiss\"") &&
            page.contains("action=\"/admin/dismiss-all\""));
    const auto post = [&](const QString& path, const QByteArray& body) {
        AdminRequest r = request("POST", path, body + "&csrf=" + csrf);
        r.headers.append(AdminHeader{"Cookie", cookie});
        return pages_->handle(r);
    };
    QCOMPARE(post(QStringLiteral("/admin/dismiss"), "barcode=222").status, 303);
    QCOMPARE(store_->unknownCount(), 2);
    QVERIFY(getPage(QStringLiteral("/admin/"), cookie).contains("Dismissed 222."));
    QCOMPARE(post(QStringLiteral("/admin/dismiss-all"), "").status, 303);
    QCOMPARE(store_->unknownCount(), 0);
    QVERIFY(getPage(QStringLiteral("/admin/"), cookie).contains("No unknown barcodes"));
}

void TestAdminPages::sessionEndsWithItsPassword_data() {
    QTest::addColumn<bool>("removed");
    QTest::newRow("user passwd") << false;
    QTest::newRow("user remove") << true;
}

void TestAdminPages::sessionEndsWithItsPassword() {
    QFETCH(bool, removed);
    QVERIFY(store_->saveProduct(QStringLiteral("40001"), QStringLiteral("Tea")));
    const QByteArray cookie = logIn();
    const QByteArray csrf = csrfOf(cookie);
    QVERIFY(!csrf.isEmpty());
    // As `user passwd` or `user remove` would, from another process.
    QString error;
    const std::unique_ptr<ProductStore> other = engine_.opener()(&error);
    QVERIFY2(other, qPrintable(error));
    QVERIFY(removed ? other->removeUser(QStringLiteral("anne"))
                    : other->setPasswordHash(QStringLiteral("anne"),
                                             PasswordHash::hash(QStringLiteral("a new one!"))));
    AdminRequest rename =
        request("POST", QStringLiteral("/admin/rename"), "barcode=40001&name=Oolong&csrf=" + csrf);
    rename.headers.append(AdminHeader{"Cookie", cookie});
    QCOMPARE(pages_->handle(rename).status, 403);
    QCOMPARE(store_->productName(QStringLiteral("40001")), QStringLiteral("Tea"));
    QVERIFY(getPage(QStringLiteral("/admin/"), cookie).contains("name=\"password\""));
}

void TestAdminPages::backCannotAddHeaders_data() {
    QTest::addColumn<QByteArray>("back");
    QTest::addColumn<QByteArray>("location");
    QTest::newRow("line break")
        << QByteArray("%2Fadmin%2Fproducts%3Fq%3Dx%0d%0aSet-Cookie%3A+wedgecast_admin%3Devil")
        << QByteArray("/admin/products");
    QTest::newRow("bare line feed")
        << QByteArray("%2Fadmin%2Fproducts%3F%0aX%3A+1") << QByteArray("/admin/products");
    QTest::newRow("space") << QByteArray("%2Fadmin%2Fproducts%3Fq%3Da+b")
                           << QByteArray("/admin/products");
    QTest::newRow("a page of ours") << QByteArray("%2Fadmin%2Fproducts%3Fq%3Dtea%26page%3D2")
                                    << QByteArray("/admin/products?q=tea&page=2");
}

void TestAdminPages::backCannotAddHeaders() {
    QFETCH(QByteArray, back);
    QFETCH(QByteArray, location);
    const QByteArray cookie = logIn();
    AdminRequest rename =
        request("POST", QStringLiteral("/admin/rename"),
                "barcode=40001&name=Oolong&back=" + back + "&csrf=" + csrfOf(cookie));
    rename.headers.append(AdminHeader{"Cookie", cookie});
    const AdminReply reply = pages_->handle(rename);
    QCOMPARE(reply.status, 303);
    QCOMPARE(headerOf(reply, "Location"), location);
    for (const auto& [key, value] : reply.headers) {
        QVERIFY2(!value.contains('\r') && !value.contains('\n'), value.constData());
        QVERIFY(key.compare("Set-Cookie", Qt::CaseInsensitive) != 0);
    }
}

void TestAdminPages::pageNumberBeyondTheEnd_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("largest number")
        << QStringLiteral("9223372036854775807") << QByteArray("page 3 of 3");
    QTest::newRow("past it") << QStringLiteral("99999999999999999999") << QByteArray("page 1 of 3");
    QTest::newRow("negative") << QStringLiteral("-9223372036854775808")
                              << QByteArray("page 1 of 3");
    QTest::newRow("just past the end") << QStringLiteral("4") << QByteArray("page 3 of 3");
}

void TestAdminPages::pageNumberBeyondTheEnd() {
    QFETCH(QString, page);
    QFETCH(QByteArray, shown);
    QVERIFY(store_->begin());
    for (int i = 0; i < 120; ++i) {
        QVERIFY(store_->saveProduct(QString::number(40000 + i), QStringLiteral("Tea")));
    }
    QVERIFY(store_->commit());
    const QByteArray body = getPage(u"/admin/products?page="_qs + page, logIn());
    QVERIFY2(body.contains(shown), body.constData());
    QVERIFY(body.contains(shown == "page 3 of 3" ? "40119" : "40000"));
}

void TestAdminPages::importInForm() {
    const QByteArray cookie = logIn();
    const QByteArray csrf = csrfOf(cookie);
    const QByteArray body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" + csrf +
        "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.csv\"\r\n"
        "Content-Type: text/csv\r\n\r\nbarcode,name\r\n1,Tea\r\n2,\r\n3,\"Milk, 1 l\"\r\n"
        "\r\n--XyZ--\r\n";
    AdminRequest r = request("POST", QStringLiteral("/admin/import"), body);
    r.headers.append(AdminHeader{"Cookie", cookie});
    r.headers.append(AdminHeader{"Content-Type", "multipart/form-data; boundary=XyZ"});
    r.headers.append(AdminHeader{"Content-Length", QByteArray::number(body.size())});
    QCOMPARE(pages_->handle(r).status, 303);
    QCOMPARE(store_->productName(QStringLiteral("3")), QStringLiteral("Milk, 1 l"));
    QVERIFY(getPage(QStringLiteral("/admin/import"), cookie)
                .contains("Imported 2 products, skipped 1 rows."));

    // The same with a wrong form token changes nothing.
    QVERIFY(store_->removeProduct(QStringLiteral("3")));
    r.body.replace(csrf, QByteArray(64, 'b'));
    QCOMPARE(pages_->handle(r).status, 403);
    QVERIFY(!store_->productName(QStringLiteral("3")).has_value());
}

void TestAdminPages::uploadThroughServer_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("pieceBytes");  // how the client writes the request
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<qint64>("statedLength");  // -1: the body's
    QTest::addColumn<QByteArray>("status");

    QTest::newRow("small, one write") << 10 << 1 << true << qint64{-1} << QByteArray("303");
    QTest::newRow("far beyond the connection's buffer, small writes")
        << 200'000 << 1000 << true << qint64{-1} << QByteArray("303");
    QTest::newRow("not logged in: refused after the body")
        << 20'000 << 1000 << false << qint64{-1} << QByteArray("403");
    QTest::newRow("larger than allowed: refused at once")
        << 10 << 1 << true << AdminPages::kMaxUploadBytes + 1 << QByteArray("413");
}

void TestAdminPages::uploadThroughServer() {
    QFETCH(int, rows);
    QFETCH(int, pieceBytes);
    QFETCH(bool, loggedIn);
    QFETCH(qint64, statedLength);
    QFETCH(QByteArray, status);
    AdminWorker admin(*service_);
    QString error;
    QVERIFY2(admin.start(engine_.opener(), &error), qPrintable(error));
    admin.withPages([this](AdminPages& pages) { pages.clock = [this] { return now_; }; });
    handle_ = [&admin](const AdminRequest& r) {
        AdminReply reply;
        admin.withPages([&](AdminPages& pages) { reply = pages.handle(r); });
        return reply;
    };
    ProductHttpServer http(*service_);
    http.setAdmin(&admin);
    QVERIFY2(http.listenOn(QHostAddress::LocalHost, 0, &error), qPrintable(error));
    const QByteArray realCookie = logIn();
    const QByteArray csrf = csrfOf(realCookie);
    const QByteArray cookie = loggedIn ? realCookie : "wedgecast_admin=" + QByteArray(64, 'c');
    QByteArray file = "barcode,name\n";
    for (int i = 0; i < rows; ++i) {
        file +=
            QByteArray::number(1'000'000 + i) + ",Product number " + QByteArray::number(i) + '\n';
    }
    const QByteArray body =
        "--b0undary\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" + csrf +
        "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n"
        "Content-Type: text/csv\r\n\r\n" +
        file + "\r\n--b0undary--\r\n";
    const QByteArray host = "127.0.0.1:" + QByteArray::number(http.port());
    const QByteArray request =
        "POST /admin/import HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
        "\r\nCookie: " + cookie +
        "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
        QByteArray::number(statedLength < 0 ? body.size() : statedLength) + "\r\n\r\n" + body;
    QVERIFY(rows < 200'000 || body.size() > ProductHttpServer::kMaxBufferedBytes * 20);

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, http.port());
    QVERIFY2(socket.waitForConnected(5000), qPrintable(socket.errorString()));
    // A first write of the request line alone, as a browser's first segment may be.
    const qsizetype first = pieceBytes == 1 ? request.size() : 64;
    socket.write(request.left(first));
    for (qsizetype at = first; at < request.size(); at += qsizetype{pieceBytes} * 64) {
        socket.write(request.mid(at, qsizetype{pieceBytes} * 64));
    }
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT(
        (reply += socket.readAll(),
         reply.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState),
        60000);
    QVERIFY2(reply.startsWith(QByteArray("HTTP/1.1 " + status + ' ')), reply.constData());
    const QString last = QString::number(1'000'000 + rows - 1);
    if (status != "303") {
        QVERIFY(!store_->productName(last).has_value());
        return;
    }
    QVERIFY(reply.contains("Location: /admin/import\r\n"));
    // The import goes on after the reply, on a thread of its own.
    QTRY_VERIFY_WITH_TIMEOUT(
        getPage(QStringLiteral("/admin/import"), cookie)
            .contains(QStringLiteral("Imported %1 products, skipped 0 rows.").arg(rows).toUtf8()),
        60000);
    QCOMPARE(store_->productName(last), QStringLiteral("Product number %1").arg(rows - 1));
}

QByteArray TestAdminPages::httpExchange(quint16 port, const QByteArray& request) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) {
        return {};
    }
    socket.write(request);
    // The server runs on this thread: its event loop turns while we wait.
    QByteArray reply;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
        QTest::qWait(5);
        reply += socket.readAll();
        const qsizetype headEnd = reply.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            const QRegularExpressionMatch length =
                QRegularExpression(QStringLiteral("(?i)\r\ncontent-length: *(\\d+)"))
                    .match(QString::fromLatin1(reply.left(headEnd)));
            if (length.hasMatch() &&
                reply.size() >= headEnd + 4 + length.captured(1).toLongLong()) {
                return reply;
            }
        }
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            break;
        }
    }
    return reply;
}

void TestAdminPages::importShowsProgressWhilePagesAnswer() {
    AdminWorker admin(*service_);
    QString error;
    QVERIFY2(admin.start(sqliteOpener(freshStorePath(dir_)), &error), qPrintable(error));
    handle_ = [&admin](const AdminRequest& r) {
        AdminReply reply;
        admin.withPages([&](AdminPages& pages) { reply = pages.handle(r); });
        return reply;
    };
    ProductHttpServer http(*service_);
    http.setAdmin(&admin);
    QVERIFY2(http.listenOn(QHostAddress::LocalHost, 0, &error), qPrintable(error));
    const QByteArray cookie = logIn();
    constexpr int kRows = 30'000;
    QByteArray file = "barcode,name\n";
    for (int i = 0; i < kRows; ++i) {
        file +=
            QByteArray::number(1'000'000 + i) + ",Product number " + QByteArray::number(i) + '\n';
    }
    const QByteArray body = "--b0undary\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" +
                            csrfOf(cookie) +
                            "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"file\"; "
                            "filename=\"shop.csv\"\r\n\r\n" +
                            file + "\r\n--b0undary--\r\n";
    const QByteArray host = "127.0.0.1:" + QByteArray::number(http.port());
    const QByteArray head = "POST /admin/import HTTP/1.1\r\nHost: " + host +
                            "\r\nCookie: " + cookie +
                            "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
                            "Content-Length: " +
                            QByteArray::number(body.size()) + "\r\n\r\n";
    const auto get = [&](const char* path) {
        return httpExchange(http.port(), QByteArray("GET ") + path + " HTTP/1.1\r\nHost: " + host +
                                             "\r\nCookie: " + cookie + "\r\n\r\n");
    };
    // Another writer holds the file: the import waits at its start until
    // this test lets it go on.
    QVERIFY(store_->begin());
    auto release = qScopeGuard([this] { store_->commit(); });
    QVERIFY(httpExchange(http.port(), head + body).startsWith("HTTP/1.1 303 "));

    // A second tab: the progress, on a page that reloads itself.
    const QByteArray progress = get("/admin/import");
    QVERIFY2(progress.startsWith("HTTP/1.1 200 "), progress.constData());
    QVERIFY(progress.contains("<meta http-equiv=\"refresh\" content=\"2\">"));
    QVERIFY2(progress.contains("Importing <b>shop.csv</b> (by anne"), progress.constData());
    QVERIFY(progress.contains("0 products imported, 0 rows skipped"));
    QVERIFY(!progress.contains("<form method=\"post\" action=\"/admin/import\""));
    // The other pages answer meanwhile; a second import is refused before its
    // body (sent after a go-ahead only).
    QVERIFY(get("/admin/products").contains("0 products"));
    const QByteArray second = httpExchange(
        http.port(), QByteArray(head).replace("\r\n\r\n", "\r\nExpect: 100-continue\r\n\r\n"));
    QVERIFY2(second.startsWith("HTTP/1.1 409 "), second.constData());

    release.dismiss();
    QVERIFY(store_->commit());
    QByteArray done;
    QTRY_VERIFY_WITH_TIMEOUT(
        (done = get("/admin/import"))
            .contains(QStringLiteral("Imported %1 products, skipped 0 rows.").arg(kRows).toUtf8()),
        60000);
    QVERIFY(!done.contains("http-equiv=\"refresh\""));
    QVERIFY(done.contains("Last import, <b>shop.csv</b> (by anne"));
    QVERIFY(get("/admin/products").contains("30,000 products"));
}

void TestAdminPages::slowUploadIsNotCutOff() {
    AdminWorker admin(*service_);
    QString error;
    QVERIFY2(admin.start(engine_.opener(), &error), qPrintable(error));
    handle_ = [&admin](const AdminRequest& r) {
        AdminReply reply;
        admin.withPages([&](AdminPages& pages) { reply = pages.handle(r); });
        return reply;
    };
    ProductHttpServer http(*service_);
    http.setAdmin(&admin);
    constexpr int kIdleMs = 1500;
    http.setLimits(ProductHttpServer::kMaxConnections, kIdleMs);
    QVERIFY2(http.listenOn(QHostAddress::LocalHost, 0, &error), qPrintable(error));
    const QByteArray cookie = logIn();
    QByteArray file = "barcode,name\n";
    for (int i = 0; file.size() < 12 * AdminUpload::kProgressBytes; ++i) {
        file +=
            QByteArray::number(1'000'000 + i) + ",Product number " + QByteArray::number(i) + '\n';
    }
    const QByteArray body =
        "--b0undary\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" + csrfOf(cookie) +
        "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n"
        "\r\n" +
        file + "\r\n--b0undary--\r\n";
    const QByteArray host = "127.0.0.1:" + QByteArray::number(http.port());
    const QByteArray head = "POST /admin/import HTTP/1.1\r\nHost: " + host +
                            "\r\nCookie: " + cookie +
                            "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
                            "Content-Length: " +
                            QByteArray::number(body.size()) + "\r\n\r\n";
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, http.port());
    QVERIFY2(socket.waitForConnected(5000), qPrintable(socket.errorString()));
    socket.write(head);
    // Far longer in all than the idle time-out, but never idle that long.
    const qsizetype piece = AdminUpload::kProgressBytes;
    QByteArray reply;
    for (qsizetype at = 0; at < body.size(); at += piece) {
        QVERIFY2(socket.state() == QAbstractSocket::ConnectedState,
                 qPrintable(u"upload cut off: "_qs + QString::fromUtf8(socket.readAll())));
        socket.write(body.mid(at, piece));
        QTest::qWait(kIdleMs / 5);
    }
    QTRY_VERIFY_WITH_TIMEOUT((reply += socket.readAll(), reply.contains("\r\n\r\n")), 30000);
    QVERIFY2(reply.startsWith("HTTP/1.1 303 "), reply.constData());
}

QTEST_GUILESS_MAIN(TestAdminPages)
#include "tst_admin_pages.moc"
