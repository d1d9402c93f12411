// The server's side of the protocol without a network: what the client's
// encoder writes, the server reads back as the same text; what the server
// answers, the client's reply rules read back as the same name.
#include "common/runtime_errors.h"
#include "common/windows1252.h"
#include "productdb/modxpl.h"
#include "productdb/product_requests.h"
#include "productdb/reply_text.h"
#include "server/product_protocol.h"
#include "server/query_decoding.h"

#include <QTest>

using namespace ProductProtocol;

class TestProductProtocol : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { modxPL::InitURLSafe(); }
    void roundTrip_data();
    void roundTrip();
    void beyondWindows1252ArrivesAsQuestionMark();
    void decoding_data();
    void decoding();
    void requests_data();
    void requests();
    void replyShowsNameExactly_data();
    void replyShowsNameExactly();
    void nameProblems_data();
    void nameProblems();
};

namespace {

QByteArray query(const QString& url) {
    return url.mid(url.indexOf(u'?') + 1).toLatin1();
}

}  // namespace

void TestProductProtocol::roundTrip_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("digits") << "5000112637922";
    QTest::newRow("spaces") << "  Tea  bags ";
    QTest::newRow("query delimiters") << "a&b=c+d%e?f#g/h";
    QTest::newRow("encoded-looking text") << "%41%2B+%zz%";
    QTest::newRow("unreserved") << "-._~";
    QTest::newRow("Windows-1252 letters") << QStringLiteral("Caf\u00e9 \u20ac5 \u2122 \u0178");
    QTest::newRow("line breaks and tabs") << "a\r\nb\tc";
    QTest::newRow("every code 1-255") << [] {
        QString all;
        for (int code = 1; code < 256; ++code) {
            all += Windows1252::toChar(static_cast<unsigned char>(code));
        }
        return all;
    }();
}

void TestProductProtocol::roundTrip() {
    QFETCH(QString, text);
    const Request lookup = parse(query(ProductRequests::lookupUrl(u"h"_qs, text)));
    QVERIFY(std::holds_alternative<Lookup>(lookup));
    QCOMPARE(std::get<Lookup>(lookup).barcode, text);

    const Request registration = parse(query(
        ProductRequests::registrationUrl(u"h"_qs, text, text + u'1', text + u'2', text + u'3')));
    QVERIFY(std::holds_alternative<Registration>(registration));
    const auto& r = std::get<Registration>(registration);
    QCOMPARE(r.user, text);
    QCOMPARE(r.password, text + u'1');
    QCOMPARE(r.barcode, text + u'2');
    QCOMPARE(r.description, text + u'3');
}

void TestProductProtocol::beyondWindows1252ArrivesAsQuestionMark() {
    // The client sends a character it cannot encode as "?", so the rest of
    // the text still arrives.
    const Request lookup =
        parse(query(ProductRequests::lookupUrl(u"h"_qs, QStringLiteral("Tea \u2615 cup"))));
    QVERIFY(std::holds_alternative<Lookup>(lookup));
    QCOMPARE(std::get<Lookup>(lookup).barcode, u"Tea ? cup"_qs);
}

void TestProductProtocol::decoding_data() {
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QString>("text");
    QTest::newRow("plus") << QByteArray("a+b") << "a b";
    QTest::newRow("small hex digits") << QByteArray("%e9%80") << QStringLiteral("\u00e9\u20ac");
    QTest::newRow("lone percent at end") << QByteArray("5%") << "5%";
    QTest::newRow("percent and one digit") << QByteArray("%4") << "%4";
    QTest::newRow("percent and no hex") << QByteArray("%g1") << "%g1";
    QTest::newRow("raw high byte") << QByteArray("\x80") << QStringLiteral("\u20ac");
    QTest::newRow("empty") << QByteArray() << "";
}

void TestProductProtocol::decoding() {
    QFETCH(QByteArray, encoded);
    QFETCH(QString, text);
    QCOMPARE(QueryDecoding::decodeValue(encoded), text);
}

void TestProductProtocol::requests_data() {
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("kind");  // lookup:<barcode>, registration, or the reason
    QTest::newRow("lookup") << QByteArray("123") << "lookup:123";
    QTest::newRow("empty lookup") << QByteArray() << "lookup:";
    QTest::newRow("registration in another order")
        << QByteArray("desc=d&barcode=b&pwd=p&user=u") << "registration";
    QTest::newRow("missing desc") << QByteArray("user=u&pwd=p&barcode=b")
                                  << "parameter desc missing";
    QTest::newRow("twice") << QByteArray("user=u&user=v&pwd=p&barcode=b&desc=d")
                           << "parameter user given twice";
    QTest::newRow("unknown parameter")
        << QByteArray("user=u&pwd=p&barcode=b&desc=d&x=1") << "unexpected parameter \"x\"";
    QTest::newRow("barcode= alone") << QByteArray("barcode=1") << "parameter user missing";
}

void TestProductProtocol::requests() {
    QFETCH(QByteArray, query);
    QFETCH(QString, kind);
    const Request request = parse(query);
    if (const auto* lookup = std::get_if<Lookup>(&request)) {
        QCOMPARE(u"lookup:" + lookup->barcode, kind);
    } else if (std::holds_alternative<Registration>(request)) {
        QCOMPARE(u"registration"_qs, kind);
    } else {
        QCOMPARE(std::get<Malformed>(request).reason, kind);
    }
}

void TestProductProtocol::replyShowsNameExactly_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "Cola, 330 ml";
    QTest::newRow("markup stays text") << "<b>Tea</b> & <body> &amp;";
    QTest::newRow("spaces and line breaks") << " Tea\r\n bags \n";
    QTest::newRow("Windows-1252") << QStringLiteral("Caf\u00e9 \u20ac \u201cquoted\u201d");
    QTest::newRow("beyond Windows-1252") << QStringLiteral("\u2615 \u8336 \U0001F375");
    QTest::newRow("longest name") << QString(kMaxNameChars, QChar(0x20AC));
    QTest::newRow("unknown") << QString::fromUtf16(kUnknown);
}

void TestProductProtocol::replyShowsNameExactly() {
    QFETCH(QString, name);
    const QString text = ReplyText::decode(page(name), kContentType, ReplyText::Whole).left(1000);
    QCOMPARE(ProductRequests::lookupReplyProduct(text), name);
}

void TestProductProtocol::nameProblems_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("ordinary") << "Tea" << true;
    QTest::newRow("spaces only") << "   " << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("too long") << QString(kMaxNameChars + 1, u'x') << false;
    QTest::newRow("the unknown word") << "FAILED" << false;
    QTest::newRow("the unknown word with a space") << "FAILED " << true;
    QTest::newRow("closing marker") << "a</body>b" << false;
}

void TestProductProtocol::nameProblems() {
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    QCOMPARE(nameProblem(name).isEmpty(), accepted);
}

QTEST_GUILESS_MAIN(TestProductProtocol)
#include "tst_product_protocol.moc"
