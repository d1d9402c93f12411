// The xPL codec: reading datagrams written by hand, refusing malformed ones,
// and writing golden bytes.
#include "xpl/xpl_message.h"
#include "xpl/xpl_names.h"

#include <QTest>

Q_DECLARE_METATYPE(XplParseError)

namespace {

using Body = QList<std::pair<QByteArray, QByteArray>>;

const QByteArray kTrigger =
    "xpl-trig\n{\nhop=1\nsource=orven-skando.host\ntarget=*\n}\nbarcode.basic\n{\n"
    "barcode=012345678905\nsymbol=UPA\n}\n";

}  // namespace

class TestXplMessage : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void parsesValid_data();
    void parsesValid();
    void refusesMalformed_data();
    void refusesMalformed();
    void writesGoldenBytes();
    void writesLowerCaseAndNoControlCharacters();
    void identifiers_data();
    void identifiers();
    void instanceText_data();
    void instanceText();
};

void TestXplMessage::parsesValid_data() {
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<int>("hop");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("schema");
    QTest::addColumn<Body>("body");

    const Body trigger = {{"barcode", "012345678905"}, {"symbol", "UPA"}};
    QTest::newRow("plain") << kTrigger << QByteArray("xpl-trig") << 1
                           << QByteArray("orven-skando.host") << QByteArray("*")
                           << QByteArray("barcode.basic") << trigger;
    QTest::newRow("CR LF line ends")
        << QByteArray(kTrigger).replace("\n", "\r\n") << QByteArray("xpl-trig") << 1
        << QByteArray("orven-skando.host") << QByteArray("*") << QByteArray("barcode.basic")
        << trigger;
    QTest::newRow("upper case, header in other order, hop 9")
        << QByteArray(
               "XPL-CMND\n{\nTarget=ACME-Lamp.Hall\nHOP=9\nSource=Orven-Skando.Host\n}\n"
               "Config.List\n{\nCommand=Request\n}\n")
        << QByteArray("xpl-cmnd") << 9 << QByteArray("orven-skando.host")
        << QByteArray("acme-lamp.hall") << QByteArray("config.list")
        << Body{{"command", "Request"}};
    QTest::newRow("repeated names kept in order, empty value, '=' in value")
        << QByteArray(
               "xpl-stat\n{\nhop=2\nsource=a-b.c\ntarget=xpl-group.kitchen\n}\n"
               "config.current\n{\ngroup=x\ngroup=\nfilter=a=b\n}\n")
        << QByteArray("xpl-stat") << 2 << QByteArray("a-b.c") << QByteArray("xpl-group.kitchen")
        << QByteArray("config.current") << Body{{"group", "x"}, {"group", ""}, {"filter", "a=b"}};
    QTest::newRow("empty body, no final LF")
        << QByteArray("xpl-trig\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\nx.y\n{\n}")
        << QByteArray("xpl-trig") << 1 << QByteArray("a-b.c") << QByteArray("*")
        << QByteArray("x.y") << Body{};
    QTest::newRow("longest names")
        << QByteArray(
               "xpl-trig\n{\nhop=1\nsource=abcdefgh-12345678.abcdefgh-1234567\n"
               "target=*\n}\nabcdefgh.12345678\n{\nabcdefghijklmnop=v\n}\n\n")
        << QByteArray("xpl-trig") << 1 << QByteArray("abcdefgh-12345678.abcdefgh-1234567")
        << QByteArray("*") << QByteArray("abcdefgh.12345678") << Body{{"abcdefghijklmnop", "v"}};
}

void TestXplMessage::parsesValid() {
    QFETCH(QByteArray, datagram);
    XplMessage m;
    QCOMPARE(parseXplMessage(datagram, m), XplParseError::None);
    QTEST(m.type, "type");
    QTEST(m.hop, "hop");
    QTEST(m.source, "source");
    QTEST(m.target, "target");
    QTEST(m.schema, "schema");
    QTEST(m.body, "body");
}

void TestXplMessage::refusesMalformed_data() {
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<XplParseError>("error");
    const auto with = [](const char* from, const char* to) {
        return QByteArray(kTrigger).replace(from, to);
    };
    QTest::newRow("empty") << QByteArray() << XplParseError::BadType;
    QTest::newRow("unknown type") << with("xpl-trig", "xpl-info") << XplParseError::BadType;
    QTest::newRow("no header brace") << with("trig\n{", "trig\n(") << XplParseError::BadHeader;
    QTest::newRow("hop 0") << with("hop=1", "hop=0") << XplParseError::BadHop;
    QTest::newRow("hop 10") << with("hop=1", "hop=10") << XplParseError::BadHop;
    QTest::newRow("hop missing") << with("hop=1\n", "") << XplParseError::BadHop;
    QTest::newRow("hop twice") << with("hop=1", "hop=1\nhop=2") << XplParseError::BadHeader;
    QTest::newRow("unknown header line") << with("hop=1", "hop=1\nx=y") << XplParseError::BadHeader;
    QTest::newRow("source without dash")
        << with("orven-skando", "orvenskando") << XplParseError::BadSource;
    QTest::newRow("vendor too long") << with("orven-", "orvenskan-") << XplParseError::BadSource;
    QTest::newRow("instance 17") << with(".host", ".abcdefghijklmnopq") << XplParseError::BadSource;
    QTest::newRow("target missing") << with("target=*\n", "") << XplParseError::BadTarget;
    QTest::newRow("target bad group")
        << with("target=*", "target=xpl-group.") << XplParseError::BadTarget;
    QTest::newRow("header unclosed")
        << QByteArray("xpl-trig\n{\nhop=1\n") << XplParseError::BadHeader;
    QTest::newRow("schema without type")
        << with("barcode.basic", "barcode") << XplParseError::BadSchema;
    QTest::newRow("schema class 9")
        << with("barcode.basic", "barcodesx.basic") << XplParseError::BadSchema;
    QTest::newRow("body line without =") << with("symbol=UPA", "symbol") << XplParseError::BadBody;
    QTest::newRow("body name with space")
        << with("symbol=UPA", "sym bol=UPA") << XplParseError::BadBody;
    QTest::newRow("body unclosed") << QByteArray(kTrigger).chopped(2) << XplParseError::BadBody;
    QTest::newRow("second message after") << kTrigger + kTrigger << XplParseError::TrailingData;
    QTest::newRow("1473 bytes") << QByteArray(xpl::kMaxDatagram + 1, 'x') << XplParseError::TooLong;
}

void TestXplMessage::refusesMalformed() {
    QFETCH(QByteArray, datagram);
    QFETCH(XplParseError, error);
    XplMessage m;
    QCOMPARE(parseXplMessage(datagram, m), error);
}

void TestXplMessage::writesGoldenBytes() {
    XplMessage m;
    m.type = "xpl-trig";
    m.source = "orven-skando.host";
    m.target = "*";
    m.schema = "barcode.basic";
    m.body = {{"barcode", "012345678905"}, {"symbol", "UPA"}};
    QCOMPARE(serializeXplMessage(m), kTrigger);
}

void TestXplMessage::writesLowerCaseAndNoControlCharacters() {
    XplMessage m;
    m.type = "XPL-TRIG";
    m.hop = 1;
    m.source = "ORVEN-SKANDO.Host";
    m.target = "*";
    m.schema = "Barcode.Basic";
    m.body = {{"Product", "Tea\nbarcode=evil\r\tX\x7f"}};
    QCOMPARE(serializeXplMessage(m),
             QByteArray("xpl-trig\n{\nhop=1\nsource=orven-skando.host\ntarget=*\n}\n"
                        "barcode.basic\n{\nproduct=Tea barcode=evil  X \n}\n"));
}

void TestXplMessage::identifiers_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("source");
    QTest::addColumn<bool>("target");
    QTest::newRow("program identifier") << QByteArray("ORVEN-SKANDO.host120000") << true << true;
    QTest::newRow("instance with dash") << QByteArray("a-b.c-d") << true << true;
    QTest::newRow("device with dash") << QByteArray("a-b-c.d") << false << false;
    QTest::newRow("empty instance") << QByteArray("a-b.") << false << false;
    QTest::newRow("star") << QByteArray("*") << false << true;
    QTest::newRow("group (also source-shaped)") << QByteArray("XPL-GROUP.kitchen") << true << true;
    QTest::newRow("underscore") << QByteArray("a-b.c_d") << false << false;
}

void TestXplMessage::identifiers() {
    QFETCH(QByteArray, text);
    QTEST(xpl::isValidSource(text), "source");
    QTEST(xpl::isValidTarget(text), "target");
}

void TestXplMessage::instanceText_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "myhost"
                           << "myhost";
    QTest::newRow("case and dots") << "Build-Box.example.org"
                                   << "build-boxexampleorg";
    QTest::newRow("underscore and accents") << u"caf\u00e9_pc"_qs << "cafpc";
}

void TestXplMessage::instanceText() {
    QFETCH(QString, host);
    QTEST(xpl::instanceText(host), "expected");
}

QTEST_GUILESS_MAIN(TestXplMessage)
#include "tst_xpl_message.moc"
