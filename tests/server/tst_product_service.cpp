// Lookups, registrations, accounts and the slow-down of password guessing,
// against each engine: the real SQLite store in a temporary folder, and a
// PostgreSQL server of the test's own on a Unix socket (no network). Every
// test runs once per engine (the global data table).
#include "productdb/modxpl.h"
#include "productdb/product_requests.h"
#include "server/fresh_store.h"
#include "server/password_hash.h"
#include "server/postgres_product_store.h"
#include "server/product_service.h"
#include "server/product_transfer.h"
#include "server/sqlite_product_store.h"
#include "server/store_workers.h"

#include <QBuffer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class TestProductService : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();
    void lookupRemembersUnknownBarcodes();
    void registration_data();
    void registration();
    void sqlInjectionIsData_data();
    void sqlInjectionIsData();
    void repeatedFailuresAreSlowedDown();
    void storeFile();
    void newerSchemaIsRefused();
    void accounts();
    void logLinesStayLinesWithoutPasswords();
    void everyAttackingAddressIsLogged();
    void readErrorIsNotAnUnknownProduct();
    void importCountsOnlyCommittedRows();
    void importKeepsNamesAsGiven();
    void fullUnknownListKeepsWhatWasScannedTwice();
    void namesFoldedForSearchOnUpgrade();
    void concurrentUnknownLookupsAllCount();
    void serversStartingAtOnceMigrateOnce();
    void lostDatabaseIsAnErrorUntilItReturns();
    void nameSearch_data();
    void nameSearch();
    void nameSearchFollowsRenamesAndRemovals_data();
    void nameSearchFollowsRenamesAndRemovals();

    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    // The product text a lookup of `barcode` gives, as the client reads it.
    QString lookUp(const QString& barcode);
    QString registerAs(const QString& user, const QString& password, const QString& barcode,
                       const QString& description, const char* peer = "127.0.0.1");
    QString path() const { return freshStorePath(dir_); }
    bool onPostgres() const;
    // The connections of the server's workers to this test's database.
    StoreWorkers::Opener opener() const;
    // Runs `sql` on the store's own connection, as a tool beside the server would.
    bool rawSql(const QString& sql);
    int schemaVersion();
    int countRows(const QString& table);
    void stopServer();

    QTemporaryDir dir_;
    EngineUnderTest engine_{dir_};
    QByteArray anneHash_;
    std::unique_ptr<ProductStore> store_;
    std::unique_ptr<StorePools> pools_;
    std::unique_ptr<ProductService> service_;
    static constexpr qint64 kStart = 1'700'000'000'000;
    qint64 now_ = kStart;
};

void TestProductService::initTestCase_data() {
    EngineUnderTest::addRows();
}

bool TestProductService::onPostgres() const {
    return engine_.onPostgres();
}

StoreWorkers::Opener TestProductService::opener() const {
    return engine_.opener();
}

bool TestProductService::rawSql(const QString& sql) {
    return EngineUnderTest::rawSql(*store_, sql);
}

int TestProductService::schemaVersion() {
    if (auto* postgres = dynamic_cast<PostgresProductStore*>(store_.get())) {
        return postgres->schemaVersion();
    }
    return dynamic_cast<SqliteProductStore&>(*store_).schemaVersion();
}

int TestProductService::countRows(const QString& table) {
    const QString sql = u"SELECT COUNT(*) FROM "_qs + table;
    if (onPostgres()) {
        QString error;
        const QString rows = engine_.cluster().query(sql, u"products"_qs, &error);
        return error.isEmpty() ? rows.toInt() : -1;
    }
    QSqlQuery count(dynamic_cast<SqliteProductStore&>(*store_).database());
    return count.exec(sql) && count.next() ? count.value(0).toInt() : -1;
}

void TestProductService::stopServer() {
    if (pools_) {
        pools_->stop();
    }
    service_.reset();
    pools_.reset();
    store_.reset();
}

void TestProductService::initTestCase() {
    QVERIFY(PasswordHash::init());
    modxPL::InitURLSafe();
    anneHash_ = PasswordHash::hash(u"s3cr3t&pw"_qs);
}

void TestProductService::init() {
    now_ = kStart;  // each engine's run starts at the same time
    QString error;
    QFETCH_GLOBAL(QString, engine);
    QVERIFY2(engine_.reset(engine, &error), qPrintable(error));
    store_ = opener()(&error);
    QVERIFY2(store_, qPrintable(error));
    QVERIFY(store_->addUser(u"anne"_qs, anneHash_));
    pools_ = std::make_unique<StorePools>();
    QVERIFY2(pools_->start(opener(), &error), qPrintable(error));
    service_ = std::make_unique<ProductService>(*pools_);
    service_->clock = [this] { return now_; };
}

void TestProductService::cleanup() {
    stopServer();
}

QString TestProductService::lookUp(const QString& barcode) {
    const QString url = ProductRequests::lookupUrl(u""_qs, barcode);
    const QByteArray page = service_->reply(url.mid(2).toLatin1(), QHostAddress::LocalHost).page;
    return ProductRequests::lookupReplyProduct(QString::fromUtf8(page));
}

QString TestProductService::registerAs(const QString& user, const QString& password,
                                       const QString& barcode, const QString& description,
                                       const char* peer) {
    const QString url =
        ProductRequests::registrationUrl(u""_qs, user, password, barcode, description);
    const QByteArray page = service_->reply(url.mid(2).toLatin1(), QHostAddress(peer)).page;
    return ProductRequests::lookupReplyProduct(QString::fromUtf8(page));
}

void TestProductService::lookupRemembersUnknownBarcodes() {
    QCOMPARE(lookUp(u"123"_qs), u"FAILED"_qs);
    now_ += 5000;
    QCOMPARE(lookUp(u"123"_qs), u"FAILED"_qs);
    QCOMPARE(lookUp(u""_qs), u"FAILED"_qs);  // not remembered: no barcode
    auto unknown = store_->unknownBarcodes();
    QCOMPARE(unknown.size(), 1);
    QCOMPARE(unknown[0].barcode, u"123"_qs);
    QCOMPARE(unknown[0].count, 2);
    QCOMPARE(unknown[0].firstSeen.toSecsSinceEpoch(), 1'700'000'000);
    QCOMPARE(unknown[0].lastSeen.toSecsSinceEpoch(), 1'700'000'005);

    QCOMPARE(registerAs(u"anne"_qs, u"s3cr3t&pw"_qs, u"123"_qs, u"Tea"_qs), u"OK"_qs);
    QCOMPARE(lookUp(u"123"_qs), u"Tea"_qs);
    QVERIFY(store_->unknownBarcodes().isEmpty());
    QCOMPARE(registerAs(u"anne"_qs, u"s3cr3t&pw"_qs, u"123"_qs, u"Green tea"_qs), u"OK"_qs);
    QCOMPARE(lookUp(u"123"_qs), u"Green tea"_qs);
}

void TestProductService::registration_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("barcode");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("product");  // a lookup of the barcode afterwards

    const QString pw = QStringLiteral("s3cr3t&pw");
    QTest::newRow("registered") << "anne" << pw << "42"
                                << " Tea "
                                << "OK"
                                << " Tea ";
    QTest::newRow("Windows-1252 name") << "anne" << pw << "42" << QStringLiteral("Caf\u00e9 \u20ac")
                                       << "OK" << QStringLiteral("Caf\u00e9 \u20ac");
    QTest::newRow("wrong password") << "anne"
                                    << "s3cr3t"
                                    << "42"
                                    << "Tea"
                                    << "UNAUTHORISED"
                                    << "FAILED";
    QTest::newRow("password in other case") << "anne"
                                            << "S3CR3T&PW"
                                            << "42"
                                            << "Tea"
                                            << "UNAUTHORISED"
                                            << "FAILED";
    QTest::newRow("unknown user") << "bob" << pw << "42"
                                  << "Tea"
                                  << "UNAUTHORISED"
                                  << "FAILED";
    QTest::newRow("user name in other case") << "Anne" << pw << "42"
                                             << "Tea"
                                             << "UNAUTHORISED"
                                             << "FAILED";
    QTest::newRow("empty description") << "anne" << pw << "42"
                                       << ""
                                       << "FAILED"
                                       << "FAILED";
    QTest::newRow("description FAILED") << "anne" << pw << "42"
                                        << "FAILED"
                                        << "FAILED"
                                        << "FAILED";
    QTest::newRow("empty barcode") << "anne" << pw << ""
                                   << "Tea"
                                   << "FAILED"
                                   << "FAILED";
    QTest::newRow("barcode with a line break") << "anne" << pw << "4\n2"
                                               << "Tea"
                                               << "FAILED"
                                               << "FAILED";
}

void TestProductService::registration() {
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, barcode);
    QFETCH(QString, description);
    QFETCH(QString, reply);
    QFETCH(QString, product);
    QCOMPARE(registerAs(user, password, barcode, description), reply);
    QCOMPARE(lookUp(barcode), product);
}

void TestProductService::sqlInjectionIsData_data() {
    QTest::addColumn<int>("field");  // 0 user, 1 password, 2 barcode, 3 description
    QTest::addColumn<QString>("value");
    QTest::newRow("user") << 0 << "anne' OR '1'='1";
    QTest::newRow("user comment") << 0 << "anne'--";
    QTest::newRow("password") << 1 << "' OR 1=1 --";
    QTest::newRow("barcode") << 2 << "1'; DROP TABLE products; --";
    QTest::newRow("description") << 3 << "x'); DELETE FROM users; --";
    QTest::newRow("lookup") << 4 << "' UNION SELECT password_hash FROM users --";
}

void TestProductService::sqlInjectionIsData() {
    QFETCH(int, field);
    QFETCH(QString, value);
    QCOMPARE(registerAs(u"anne"_qs, u"s3cr3t&pw"_qs, u"7"_qs, u"Tea"_qs), u"OK"_qs);
    if (field == 4) {
        QCOMPARE(lookUp(value), u"FAILED"_qs);
    } else {
        QStringList v = {u"anne"_qs, u"s3cr3t&pw"_qs, u"8"_qs, u"Milk"_qs};
        v[field] = value;
        const QString expected = field < 2 ? u"UNAUTHORISED"_qs : u"OK"_qs;
        QCOMPARE(registerAs(v[0], v[1], v[2], v[3]), expected);
        if (field >= 2) {
            QCOMPARE(lookUp(v[2]), v[3]);  // stored as the text it is
        }
    }
    QCOMPARE(lookUp(u"7"_qs), u"Tea"_qs);
    QVERIFY(store_->passwordHash(u"anne"_qs).has_value());
    QCOMPARE(countRows(u"users"_qs), 1);
}

void TestProductService::repeatedFailuresAreSlowedDown() {
    const QString pw = QStringLiteral("s3cr3t&pw");
    // Three checks, as the README says, before the first pause.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
        QCOMPARE(registerAs(u"anne"_qs, u"guess"_qs, u"1"_qs, u"Tea"_qs), u"UNAUTHORISED"_qs);
    }
    // Refused unchecked, even with the right password, from that address only.
    QCOMPARE(registerAs(u"anne"_qs, pw, u"1"_qs, u"Tea"_qs), u"UNAUTHORISED"_qs);
    QCOMPARE(registerAs(u"anne"_qs, pw, u"1"_qs, u"Tea"_qs, "127.0.0.2"), u"OK"_qs);
    now_ += LoginThrottle::kFirstDelayMs;
    QCOMPARE(registerAs(u"anne"_qs, u"guess"_qs, u"1"_qs, u"Tea"_qs), u"UNAUTHORISED"_qs);
    now_ += LoginThrottle::kFirstDelayMs;  // the delay has doubled
    QCOMPARE(registerAs(u"anne"_qs, pw, u"1"_qs, u"Tea"_qs), u"UNAUTHORISED"_qs);
    now_ += LoginThrottle::kFirstDelayMs;
    QCOMPARE(registerAs(u"anne"_qs, pw, u"1"_qs, u"Milk"_qs), u"OK"_qs);
    // A success forgets the failures.
    QCOMPARE(registerAs(u"anne"_qs, u"guess"_qs, u"1"_qs, u"Tea"_qs), u"UNAUTHORISED"_qs);
    QCOMPARE(registerAs(u"anne"_qs, pw, u"1"_qs, u"Tea"_qs), u"OK"_qs);
}

void TestProductService::storeFile() {
    QCOMPARE(schemaVersion(), onPostgres() ? PostgresProductStore::kSchemaVersion
                                           : SqliteProductStore::kSchemaVersion);
    QVERIFY(store_->saveProduct(u"9"_qs, u"Tea"_qs));
    store_.reset();
    QString error;
    store_ = opener()(&error);  // reopening migrates nothing and keeps the data
    QVERIFY2(store_, qPrintable(error));
    QCOMPARE(store_->productName(u"9"_qs), u"Tea"_qs);
    QCOMPARE(schemaVersion(), onPostgres() ? PostgresProductStore::kSchemaVersion
                                           : SqliteProductStore::kSchemaVersion);
    if (onPostgres()) {
        return;  // the rest is about a file
    }
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(QFileInfo(path()).permissions() & others, QFile::Permissions());
    QSqlQuery mode(dynamic_cast<SqliteProductStore&>(*store_).database());
    QVERIFY(mode.exec(u"PRAGMA journal_mode"_qs) && mode.next());
    QCOMPARE(mode.value(0).toString(), u"wal"_qs);
}

void TestProductService::newerSchemaIsRefused() {
    QVERIFY(rawSql(u"UPDATE schema_version SET version = 99"_qs));
    stopServer();
    QString error;
    QVERIFY(!opener()(&error));
    QVERIFY2(error.contains(u"newer"), qPrintable(error));
    QVERIFY2(!error.contains(u'\n'), qPrintable(error));
}

void TestProductService::accounts() {
    QVERIFY(!store_->addUser(u"anne"_qs, PasswordHash::hash(u"x"_qs)));  // exists
    QVERIFY(store_->setPasswordHash(u"anne"_qs, PasswordHash::hash(u"new"_qs)));
    QCOMPARE(registerAs(u"anne"_qs, u"s3cr3t&pw"_qs, u"1"_qs, u"Tea"_qs), u"UNAUTHORISED"_qs);
    QCOMPARE(registerAs(u"anne"_qs, u"new"_qs, u"1"_qs, u"Tea"_qs), u"OK"_qs);
    QVERIFY(store_->passwordHash(u"anne"_qs)->startsWith("$argon2id$"));
    QVERIFY(store_->removeUser(u"anne"_qs));
    QVERIFY(!store_->removeUser(u"anne"_qs));
    QVERIFY(!store_->setPasswordHash(u"anne"_qs, PasswordHash::hash(u"x"_qs)));
    QCOMPARE(registerAs(u"anne"_qs, u"new"_qs, u"1"_qs, u"Tea"_qs), u"UNAUTHORISED"_qs);
}

namespace {
QStringList* logged = nullptr;
void collect(QtMsgType, const QMessageLogContext&, const QString& message) {
    logged->append(message);
}
}  // namespace

void TestProductService::logLinesStayLinesWithoutPasswords() {
    QStringList lines;
    logged = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    const auto restore = qScopeGuard([&] { qInstallMessageHandler(previous); });
    service_->reply("user=a&pwd=s3cr3t%26pw&x%0Aforged%3D1=1", QHostAddress::LocalHost);
    registerAs(u"anne\nforged line"_qs, u"s3cr3t&pw"_qs, u"1"_qs, u"Tea"_qs);
    registerAs(u"anne"_qs, u"s3cr3t&pw"_qs, u"1\r\nforged"_qs, u"Tea"_qs);
    registerAs(u"anne"_qs, u"s3cr3t&pw-wrong"_qs, u"1"_qs, u"Tea"_qs);
    lookUp(u"2\nforged"_qs);
    QVERIFY(lines.size() >= 5);
    for (const QString& line : std::as_const(lines)) {
        QVERIFY2(!line.contains(u'\n') && !line.contains(u'\r'), qPrintable(line));
        QVERIFY2(!line.contains(u"s3cr3t"), qPrintable(line));
    }
}

void TestProductService::everyAttackingAddressIsLogged() {
    QStringList lines;
    logged = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    const auto restore = qScopeGuard([&] { qInstallMessageHandler(previous); });
    for (int i = 2; i < 42; ++i) {
        const QByteArray peer = "127.0.0." + QByteArray::number(i);
        QCOMPARE(registerAs(u"anne"_qs, u"guess"_qs, u"1"_qs, u"Tea"_qs, peer.constData()),
                 u"UNAUTHORISED"_qs);
    }
    for (int i = 2; i < 42; ++i) {
        const QString peer = u"from 127.0.0."_qs + QString::number(i) + u' ';
        QVERIFY2(std::any_of(lines.cbegin(), lines.cend(),
                             [&](const QString& line) { return line.contains(peer); }),
                 qPrintable(peer));
    }
}

void TestProductService::readErrorIsNotAnUnknownProduct() {
    QVERIFY(store_->saveProduct(u"1"_qs, u"Tea"_qs));
    QCOMPARE(lookUp(u"1"_qs), u"Tea"_qs);
    // A table gone is a read error like a damaged page: the server cannot say
    // whether the product exists.
    QVERIFY(rawSql(QStringLiteral("ALTER TABLE products RENAME TO lost")));
    const QString url = ProductRequests::lookupUrl(u""_qs, u"2"_qs);
    const ProductService::Reply reply =
        service_->reply(url.mid(2).toLatin1(), QHostAddress::LocalHost);
    QCOMPARE(reply.status, 500);
    QVERIFY(!reply.page.contains("FAILED"));
    QVERIFY(store_->unknownBarcodes().isEmpty());
}

namespace {

// A store whose commits fail from the `failFrom`th on, as on a full disk.
template <typename Engine>
class FailingCommits : public Engine {
  public:
    int commits = 0;
    int failFrom = 0;
    bool commit() override {
        if (++commits >= failFrom) {
            this->rollback();
            this->lastError_ = QStringLiteral("database or disk is full");
            return false;
        }
        return Engine::commit();
    }
};

}  // namespace

void TestProductService::importCountsOnlyCommittedRows() {
    FailingCommits<SqliteProductStore> sqlite;
    FailingCommits<PostgresProductStore> postgres;
    QString error;
    if (onPostgres()) {
        QVERIFY2(postgres.open(engine_.uri(), {}, &error), qPrintable(error));
    } else {
        QVERIFY2(sqlite.open(path(), &error), qPrintable(error));
    }
    ProductStore& store = onPostgres() ? static_cast<ProductStore&>(postgres) : sqlite;
    int& failFrom = onPostgres() ? postgres.failFrom : sqlite.failFrom;
    QByteArray csv;
    for (int i = 0; i < 25'000; ++i) {
        csv += QByteArray::number(100'000 + i) + ",Product\n";
    }
    QBuffer in(&csv);
    QVERIFY(in.open(QIODevice::ReadOnly));
    failFrom = 3;  // the last commit, after two of 10,000 rows
    const ProductTransfer::ImportResult result = ProductTransfer::importProducts(in, store);
    QVERIFY(!result.ok);
    QVERIFY2(result.error.contains(u"disk is full"), qPrintable(result.error));
    QCOMPARE(result.imported, 20'000);
    QCOMPARE(store_->productName(u"119999"_qs), u"Product"_qs);
    QVERIFY(!store_->productName(u"120000"_qs).has_value());
}

void TestProductService::importKeepsNamesAsGiven() {
    // Quotes, backslashes, braces, line breaks and a rename within one
    // transaction (PostgreSQL sends an import's rows many a statement).
    QVERIFY(store_->recordUnknown(u"4"_qs, QDateTime::fromMSecsSinceEpoch(now_, Qt::UTC)));
    QByteArray csv(
        "1,\"Tea, green\"\n2,\"say \"\"hi\"\"\"\n3,\"two\nlines\"\n"
        "4,back\\slash {x} NULL\n1,Green tea\n5,Caf\xc3\xa9\n");
    QBuffer in(&csv);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const ProductTransfer::ImportResult result = ProductTransfer::importProducts(in, *store_);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.imported, 6);
    QCOMPARE(store_->productName(u"1"_qs), u"Green tea"_qs);
    QCOMPARE(store_->productName(u"2"_qs), u"say \"hi\""_qs);
    QCOMPARE(store_->productName(u"3"_qs), u"two\nlines"_qs);
    QCOMPARE(store_->productName(u"4"_qs), u"back\\slash {x} NULL"_qs);
    QCOMPARE(store_->productName(u"5"_qs), u"Caf\u00e9"_qs);
    QVERIFY(store_->unknownBarcodes().isEmpty());  // named now
}

void TestProductService::fullUnknownListKeepsWhatWasScannedTwice() {
    // Before the service's clock (now_), each a second apart.
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(now_, Qt::UTC).addSecs(-200'000);
    QVERIFY(store_->recordUnknown(u"4006381333931"_qs, start));
    QVERIFY(store_->recordUnknown(u"4006381333931"_qs, start.addSecs(1)));
    // A flood of made-up barcodes, each asked once, more than the list holds.
    QVERIFY(store_->begin());
    for (qint64 i = 0; i < ProductStore::kMaxUnknownBarcodes; ++i) {
        QVERIFY(store_->recordUnknown(QString::number(900'000'000 + i), start.addSecs(2 + i)));
    }
    QVERIFY(store_->commit());
    QCOMPARE(store_->unknownCount(), ProductStore::kMaxUnknownBarcodes);
    // A real one after the flood is still recorded.
    QCOMPARE(lookUp(u"5000112637922"_qs), u"FAILED"_qs);
    QCOMPARE(store_->unknownCount(), ProductStore::kMaxUnknownBarcodes);
    const QList<ProductStore::UnknownBarcode> newest = store_->unknownBarcodes(1);
    QCOMPARE(newest.value(0).barcode, u"5000112637922"_qs);
    bool scannedTwice = false;
    bool oldestMadeUp = false;
    for (const ProductStore::UnknownBarcode& u : store_->unknownBarcodes()) {
        scannedTwice = scannedTwice || (u.barcode == u"4006381333931" && u.count == 2);
        oldestMadeUp = oldestMadeUp || u.barcode == u"900000000";
    }
    QVERIFY(scannedTwice);
    QVERIFY(!oldestMadeUp);  // the made-up ones went, oldest first
}

void TestProductService::namesFoldedForSearchOnUpgrade() {
    if (onPostgres()) {
        QSKIP("SQLite files of schema version 3 only: PostgreSQL's schema starts with the column");
    }
    QVERIFY(store_->saveProduct(u"7"_qs, u"CR\u00c8ME FRA\u00ceCHE"_qs));
    // As a file of schema version 3 holds it (no trigram index, no folded names).
    QSqlQuery old(dynamic_cast<SqliteProductStore&>(*store_).database());
    for (const char* trigger : {"insert", "delete", "update"}) {
        QVERIFY(old.exec(u"DROP TRIGGER product_name_trigrams_"_qs + QLatin1String(trigger)));
    }
    QVERIFY(old.exec(QStringLiteral("DROP TABLE product_name_trigrams")));
    QVERIFY(old.exec(QStringLiteral("DROP TABLE product_name_trigrams_pending")));
    QVERIFY(old.exec(QStringLiteral("ALTER TABLE products DROP COLUMN folded")));
    QVERIFY(old.exec(QStringLiteral("UPDATE schema_version SET version = 3")));
    service_.reset();
    pools_->stop();
    QString error;
    store_ = opener()(&error);
    QVERIFY2(store_, qPrintable(error));
    qint64 total = 0;
    const QList<ProductStore::Product> found =
        store_->findProducts(u"cr\u00e8me"_qs, 0, 10, &total);
    QCOMPARE(total, 1);
    QCOMPARE(found.value(0).barcode, u"7"_qs);
    QCOMPARE(dynamic_cast<SqliteProductStore&>(*store_).schemaVersion(),
             SqliteProductStore::kSchemaVersion);
    // The index built on the upgrade answers a term spanning the accents.
    store_->findProducts(u"\u00e8me fra\u00ee"_qs, 0, 10, &total);
    QCOMPARE(total, 1);
}

void TestProductService::nameSearch_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("spanning accents") << u"\u00c8ME FRA\u00ce"_qs << QStringList{u"4001"_qs};
    QTest::newRow("not across the accent") << u"creme"_qs << QStringList{};
    QTest::newRow("beyond ASCII folded")
        << u"\u0391\u0398\u0397\u039d\u0391"_qs << QStringList{u"4003"_qs};
    QTest::newRow("quotes and syntax") << u"\"tea\" OR"_qs << QStringList{u"4002"_qs};
    QTest::newRow("two letters") << u"ea"_qs << QStringList{u"4002"_qs};
    QTest::newRow("one letter") << u"\u00ee"_qs << QStringList{u"4001"_qs};
    QTest::newRow("barcode prefix") << u"4001"_qs << QStringList{u"4001"_qs};
    QTest::newRow("short barcode prefix") << u"50"_qs << QStringList{u"5000"_qs};
    QTest::newRow("barcode within") << u"002"_qs << QStringList{};
    QTest::newRow("name and barcode") << u"4003"_qs << QStringList{u"4003"_qs, u"5000"_qs};
}

void TestProductService::nameSearch() {
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QVERIFY(store_->saveProduct(u"4001"_qs, u"Cr\u00e8me fra\u00eeche"_qs));
    QVERIFY(store_->saveProduct(u"4002"_qs, u"The \"tea\" OR coffee"_qs));
    QVERIFY(store_->saveProduct(u"4003"_qs, u"\u03b1\u03b8\u03b7\u03bd\u03b1 olives"_qs));
    QVERIFY(store_->saveProduct(u"5000"_qs, u"Gift box 4003"_qs));
    qint64 total = 0;
    QStringList found;
    for (const ProductStore::Product& product : store_->findProducts(text, 0, 10, &total)) {
        found << product.barcode;
    }
    QCOMPARE(found, expected);
    QCOMPARE(total, expected.size());
}

void TestProductService::nameSearchFollowsRenamesAndRemovals_data() {
    QTest::addColumn<bool>("bulk");
    QTest::newRow("one by one") << false;
    QTest::newRow("in one transaction, as an import") << true;
}

void TestProductService::nameSearchFollowsRenamesAndRemovals() {
    QFETCH(bool, bulk);
    QVERIFY(store_->saveProduct(u"3999"_qs, u"Old name"_qs));
    QVERIFY(!bulk || store_->begin());
    QVERIFY(store_->saveProduct(u"4001"_qs, u"Marmalade"_qs));
    QVERIFY(store_->saveProduct(u"4002"_qs, u"Marmalade"_qs));
    QVERIFY(store_->saveProduct(u"4001"_qs, u"Quince jelly"_qs));
    QVERIFY(store_->saveProduct(u"3999"_qs, u"Fig jam"_qs));
    QVERIFY(store_->removeProduct(u"4002"_qs));
    QVERIFY(!bulk || store_->commit());
    const auto found = [this](const QString& text) {
        qint64 total = -1;
        QStringList barcodes;
        for (const ProductStore::Product& product : store_->findProducts(text, 0, 10, &total)) {
            barcodes << product.barcode;
        }
        return total == barcodes.size() ? barcodes : QStringList{u"miscounted"_qs};
    };
    QCOMPARE(found(u"marmalade"_qs), QStringList{});
    QCOMPARE(found(u"old name"_qs), QStringList{});
    QCOMPARE(found(u"QUINCE"_qs), QStringList{u"4001"_qs});
    QCOMPARE(found(u"fig jam"_qs), QStringList{u"3999"_qs});
    // A product saved later is found, and the index agrees with the table.
    QVERIFY(store_->saveProduct(u"4003"_qs, u"Apricot"_qs));
    QCOMPARE(found(u"apricot"_qs), QStringList{u"4003"_qs});
    if (onPostgres()) {
        return;  // the trigram index is SQLite's
    }
    QSqlQuery check(dynamic_cast<SqliteProductStore&>(*store_).database());
    QVERIFY2(
        check.exec(QStringLiteral("INSERT INTO product_name_trigrams "
                                  "(product_name_trigrams, rank) VALUES ('integrity-check', 1)")),
        qPrintable(check.lastError().text()));
}

void TestProductService::concurrentUnknownLookupsAllCount() {
    if (!onPostgres()) {
        QSKIP("one SQLite file has one writer: several servers share only PostgreSQL");
    }
    // As from several servers at once, each on its own connection.
    constexpr int kServers = 4;
    constexpr int kLookups = 250;
    std::vector<std::unique_ptr<ProductStore>> stores;
    for (int i = 0; i < kServers; ++i) {
        QString error;
        stores.push_back(opener()(&error));
        QVERIFY2(stores.back(), qPrintable(error));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.reserve(kServers);
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(now_, Qt::UTC);
    for (auto& store : stores) {
        threads.emplace_back([&store, &failures, when] {
            for (int i = 0; i < kLookups; ++i) {
                if (!store->recordUnknown(u"4006381333931"_qs, when.addSecs(i))) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    QCOMPARE(failures.load(), 0);
    const QList<ProductStore::UnknownBarcode> unknown = store_->unknownBarcodes();
    QCOMPARE(unknown.size(), 1);
    QCOMPARE(unknown[0].count, kServers * kLookups);
    QCOMPARE(unknown[0].firstSeen, when);
    QCOMPARE(unknown[0].lastSeen, when.addSecs(kLookups - 1));
}

void TestProductService::serversStartingAtOnceMigrateOnce() {
    if (!onPostgres()) {
        QSKIP("a SQLite file is migrated in one transaction that takes the write lock");
    }
    QString error;
    QVERIFY2(engine_.cluster().freshDatabase(u"racing"_qs, &error), qPrintable(error));
    constexpr int kServers = 4;
    std::vector<std::unique_ptr<PostgresProductStore>> stores(kServers);
    std::vector<QString> errors(kServers);
    std::vector<std::thread> threads;
    threads.reserve(kServers);
    for (int i = 0; i < kServers; ++i) {
        threads.emplace_back([this, i, &stores, &errors] {
            stores[i] = std::make_unique<PostgresProductStore>();
            stores[i]->open(engine_.cluster().uri(u"racing"_qs), {}, &errors[i]);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kServers; ++i) {
        QVERIFY2(errors[i].isEmpty(), qPrintable(errors[i]));
        QCOMPARE(stores[i]->schemaVersion(), PostgresProductStore::kSchemaVersion);
    }
    QVERIFY(stores[0]->saveProduct(u"1"_qs, u"Tea"_qs));
    QCOMPARE(stores[kServers - 1]->productName(u"1"_qs), u"Tea"_qs);
    QCOMPARE(
        engine_.cluster().query(u"SELECT COUNT(*) FROM schema_version"_qs, u"racing"_qs, &error),
        u"1"_qs);
}

void TestProductService::lostDatabaseIsAnErrorUntilItReturns() {
    if (!onPostgres()) {
        QSKIP("a SQLite file cannot go away like a server");
    }
    QVERIFY(store_->saveProduct(u"1"_qs, u"Tea"_qs));
    QCOMPARE(lookUp(u"1"_qs), u"Tea"_qs);
    QStringList lines;
    logged = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    auto restore = qScopeGuard([&] { qInstallMessageHandler(previous); });
    engine_.cluster().stop();
    const QString url = ProductRequests::lookupUrl(u""_qs, u"1"_qs);
    for (int i = 0; i < 20; ++i) {
        // An HTTP error: FAILED would offer to register a known product.
        const ProductService::Reply reply =
            service_->reply(url.mid(2).toLatin1(), QHostAddress::LocalHost);
        QCOMPARE(reply.status, 500);
        QVERIFY(!reply.page.contains("FAILED"));
    }
    // Said once in the log, not once a lookup.
    QCOMPARE(lines.filter(u"PostgreSQL cannot be reached"_qs).size(), 1);
    for (const QString& line : std::as_const(lines)) {
        QVERIFY2(!line.contains(u'\n'), qPrintable(line));
    }
    restore.dismiss();
    qInstallMessageHandler(previous);
    QString error;
    QVERIFY2(engine_.cluster().start(&error), qPrintable(error));
    // Each connection tries again at most once a second: bounded wait.
    QString answer;
    for (int i = 0; i < 50 && answer != u"Tea"; ++i) {
        QTest::qWait(100);
        answer = lookUp(u"1"_qs);
    }
    QCOMPARE(answer, u"Tea"_qs);
    QCOMPARE(registerAs(u"anne"_qs, u"s3cr3t&pw"_qs, u"2"_qs, u"Milk"_qs), u"OK"_qs);
    QCOMPARE(lookUp(u"2"_qs), u"Milk"_qs);
}

QTEST_GUILESS_MAIN(TestProductService)
#include "tst_product_service.moc"
