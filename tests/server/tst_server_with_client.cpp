// The real product database client against the real server on a free
// loopback port: lookups, registrations, refusals, renaming and characters
// that need encoding, end to end over HTTP.
#include "fresh_store.h"
#include "productdb/http_transfer.h"
#include "productdb/product_client_fixture.h"
#include "productdb/product_requests.h"
#include "server/password_hash.h"
#include "server/product_http_server.h"
#include "server/product_service.h"
#include "server/product_store.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

class TestServerWithClient : public ProductClientFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void exchange_data();
    void exchange();
    void renaming();
    void serverEndingInSlash();

    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    QString getProduct(const QString& barcode);

    QTemporaryDir dir_;
    QByteArray hash_;
    std::unique_ptr<SqliteProductStore> store_;
    std::unique_ptr<StorePools> pools_;
    std::unique_ptr<ProductService> service_;
    std::unique_ptr<ProductHttpServer> http_;
};

void TestServerWithClient::initTestCase() {
    setUpCase();
    QVERIFY(PasswordHash::init());
    hash_ = PasswordHash::hash(kPassword);
}

void TestServerWithClient::init() {
    setUp();
    // Checking an argon2id hash takes a noticeable part of a second on a busy machine.
    client_->setTimeouts(10s, 15s);
    QString error;
    store_ = openFreshStore(dir_, &error);
    QVERIFY2(store_, qPrintable(error));
    QVERIFY(store_->addUser(QStringLiteral("anne"), hash_));
    pools_ = startPools(dir_, &error);
    QVERIFY2(pools_, qPrintable(error));
    service_ = std::make_unique<ProductService>(*pools_);
    http_ = std::make_unique<ProductHttpServer>(*service_);
    QVERIFY2(http_->listenOn(QHostAddress::LocalHost, 0, &error), qPrintable(error));
    xpl_->ConfigValue(QStringLiteral("SERVER"), QStringLiteral("127.0.0.1:%1").arg(http_->port()));
}

void TestServerWithClient::cleanup() {
    tearDown();
    http_.reset();
    if (pools_) {
        pools_->stop();
    }
    service_.reset();
    pools_.reset();
    store_.reset();
}

QString TestServerWithClient::getProduct(const QString& barcode) {
    std::optional<QString> product;
    client_->GetProduct(barcode, [&](const ProductAnswer& answer) { product = answer.product; });
    if (!QTest::qWaitFor([&] { return product.has_value(); }, 20000)) {
        return QStringLiteral("(no answer)");
    }
    return *product;
}

void TestServerWithClient::exchange_data() {
    QTest::addColumn<QString>("barcode");
    QTest::addColumn<QString>("stored");  // before; empty: unknown
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("answer");  // typed into the "New Product" box
    QTest::addColumn<QString>("product");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("storedAfter");

    const QString input = QStringLiteral("input Product:|New Product|");
    const QString unauthorised =
        QStringLiteral("message Failed|Sorry, unauthorised to add to database (%S)!");
    const QString failed = QStringLiteral("message Failed|Sorry, failed to add to database (%S)!");
    const QString b = kBarcode;
    const QString special = QStringLiteral("Caf\u00e9 & Cr\u00e8me +50% = \u20ac5 \u2122 ~_.-");
    const QString beyond = QStringLiteral("\u8336 \u2615 \U0001F375 <b>&amp;</b>");

    QTest::newRow("known") << b << "Cola, 330 ml"
                           << "anne" << kPassword << ""
                           << "Cola, 330 ml" << QStringList() << "Cola, 330 ml";
    QTest::newRow("unknown, then registered") << b << ""
                                              << "anne" << kPassword << " Tea "
                                              << " Tea " << QStringList{input} << " Tea ";
    QTest::newRow("unknown, box cancelled") << b << ""
                                            << "anne" << kPassword << ""
                                            << "" << QStringList{input} << "";
    QTest::newRow("wrong password") << b << ""
                                    << "anne"
                                    << "s3cr3t"
                                    << "Tea"
                                    << "Tea" << QStringList{input, unauthorised} << "";
    QTest::newRow("unknown user") << b << ""
                                  << "bob" << kPassword << "Tea"
                                  << "Tea" << QStringList{input, unauthorised} << "";
    QTest::newRow("description the server refuses") << b << ""
                                                    << "anne" << kPassword << "FAILED"
                                                    << "FAILED" << QStringList{input, failed} << "";
    QTest::newRow("special characters registered")
        << "A&B=C+D%E 1/?#"
        << ""
        << "anne" << kPassword << special << special << QStringList{input} << special;
    QTest::newRow("name beyond Windows-1252, stored by import")
        << b << beyond << "anne" << kPassword << "" << beyond << QStringList() << beyond;
    QTest::newRow("longest name") << b << QString(ProductProtocol::kMaxNameChars, QChar(0x20AC))
                                  << "anne" << kPassword << ""
                                  << QString(ProductProtocol::kMaxNameChars, QChar(0x20AC))
                                  << QStringList()
                                  << QString(ProductProtocol::kMaxNameChars, QChar(0x20AC));
}

void TestServerWithClient::exchange() {
    QFETCH(QString, barcode);
    QFETCH(QString, stored);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, answer);
    QFETCH(QString, product);
    QFETCH(QStringList, shown);
    QFETCH(QString, storedAfter);
    if (!stored.isEmpty()) {
        QVERIFY(store_->saveProduct(barcode, stored));
    }
    xpl_->ConfigValue(QStringLiteral("USERNAME"), user);
    xpl_->ConfigValue(QStringLiteral("PASSWORD"), password);
    prompts_->answers = QStringList{answer};

    QCOMPARE(getProduct(barcode), product);
    shown.replaceInStrings(QStringLiteral("%S"), xpl_->ConfigValue(QStringLiteral("SERVER")));
    QCOMPARE(prompts_->shown, shown);

    // What the server holds now, as the client sees it.
    xpl_->ConfigValue(QStringLiteral("INTERACTIVE"), QStringLiteral("N"));
    QCOMPARE(getProduct(barcode), storedAfter);
    pools_->drain();  // unknown barcodes are recorded after the reply
    QCOMPARE(store_->productName(barcode).value_or(QString()), storedAfter);
    const auto unknown = store_->unknownBarcodes();
    if (storedAfter.isEmpty()) {
        QCOMPARE(unknown.size(), 1);
        QCOMPARE(unknown[0].barcode, barcode);
        QCOMPARE(unknown[0].count, 2);
    } else {
        QVERIFY(unknown.isEmpty());
    }
}

void TestServerWithClient::renaming() {
    QVERIFY(store_->saveProduct(kBarcode, QStringLiteral("Tea")));
    HttpTransfer transfer;
    QSignalSpy finished(&transfer, &HttpTransfer::finished);
    transfer.Execute(ProductRequests::registrationUrl(xpl_->ConfigValue(QStringLiteral("SERVER")),
                                                      QStringLiteral("anne"), kPassword, kBarcode,
                                                      QStringLiteral("Green tea")));
    QVERIFY(finished.wait(15000));
    QCOMPARE(transfer.ErrorCode(), 0);
    const QString reply = transfer.GetChunk(1000);
    QVERIFY(!ProductRequests::registrationFailed(reply));
    QVERIFY(!ProductRequests::registrationUnauthorised(reply));
    QCOMPARE(getProduct(kBarcode), QStringLiteral("Green tea"));
}

void TestServerWithClient::serverEndingInSlash() {
    // The client then asks for "//?barcode".
    QVERIFY(store_->saveProduct(kBarcode, QStringLiteral("Tea")));
    xpl_->ConfigValue(QStringLiteral("SERVER"), xpl_->ConfigValue(QStringLiteral("SERVER")) + u'/');
    QCOMPARE(getProduct(kBarcode), QStringLiteral("Tea"));
}

QTEST_GUILESS_MAIN(TestServerWithClient)
#include "tst_server_with_client.moc"
