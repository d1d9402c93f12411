// The registration decision, the "New Product" box, the registration request
// and the "Failed" messages, in order, against a real HTTP server on 127.0.0.1.
#include "productdb/modxpl.h"
#include "productdb/product_client_fixture.h"

#include <QTest>

using Ending = ScriptedReply::Ending;

class TestProductRegistration : public ProductClientFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { setUpCase(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }
    void registration_data();
    void registration();
    void serverReadWhenMessageIsBuilt();
};

// --- The registration decision and the registration ------------------------------

void TestProductRegistration::registration_data() {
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
    QTest::newRow("only dots: a scan, not a description")
        << "Y"
        << "anne" << kPassword << " ... " << ok << QStringList{input} << "" << 0;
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
    QTest::newRow("description outside Windows-1252 is registered")
        << "Y"
        << "anne" << kPassword << QStringLiteral("Tea ") + QChar(0x2615) << ok << QStringList{input}
        << QStringLiteral("Tea ") + QChar(0x2615) << 1;
    // Each sent once: the request is never repeated by itself.
    QTest::newRow("garbage reply")
        << "Y"
        << "anne" << kPassword << "Tea" << withEnding(text("nonsense\r\n\r\n"), Ending::Garbage)
        << QStringList{input, unable} << "Tea" << 1;
    QTest::newRow("closed without a reply")
        << "Y"
        << "anne" << kPassword << "Tea" << withEnding(ok, Ending::Closed)
        << QStringList{input, unable} << "Tea" << 1;
    QTest::newRow("reset without a reply")
        << "Y"
        << "anne" << kPassword << "Tea" << withEnding(ok, Ending::Reset)
        << QStringList{input, unable} << "Tea" << 1;
}

void TestProductRegistration::registration() {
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

void TestProductRegistration::serverReadWhenMessageIsBuilt() {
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

QTEST_GUILESS_MAIN(TestProductRegistration)
#include "tst_product_registration.moc"
