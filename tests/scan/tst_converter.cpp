// The field decoder and its bit-string routines.
#include "common/runtime_errors.h"
#include "common/windows1252.h"
#include "scan/converter.h"
#include "support/cuecat_encoder.h"

#include <QRandomGenerator>
#include <QTest>

class TestConverter : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void decodesFields_data();
    void decodesFields();
    void decToBin_data();
    void decToBin();
    void binToDec_data();
    void binToDec();
    void binToDecOverflows_data();
    void binToDecOverflows();
    void highCodesAreWindows1252();
    void roundTripsRandomBytes();
};

void TestConverter::decodesFields_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("decoded");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("worked example CNfW") << "CNfW"
                                         << "123";
    QTest::newRow("three characters") << "CNe"
                                      << "12";
    QTest::newRow("two characters") << "CG"
                                    << "1";
    QTest::newRow("single character") << "C"
                                      << "";
    QTest::newRow("seven characters") << "CNfWD3y"
                                      << "12345";
    QTest::newRow("all a") << "aaaa"
                           << "CCC";
    QTest::newRow("dot decodes like a") << ".aaa"
                                        << "CCC";
    QTest::newRow("space decodes like a") << "aa a"
                                          << "CCC";
    QTest::newRow("case counts: A is 26") << "Aaaa" << QStringLiteral("+CC");
    QTest::newRow("non-ASCII decodes like a") << QStringLiteral("\u00e9aaa") << "CCC";
}

void TestConverter::decodesFields() {
    QFETCH(QString, field);
    QFETCH(QString, decoded);
    QCOMPARE(Converter::DecodeCueCat(field), decoded);
}

void TestConverter::decToBin_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("digits");
    QTest::newRow("zero") << 0 << 6 << "000000";
    QTest::newRow("one") << 1 << 6 << "000001";
    QTest::newRow("63") << 63 << 6 << "111111";
    QTest::newRow("negative") << -1 << 6 << "000000";
    QTest::newRow("width 0 keeps digits") << 5 << 0 << "101";
    QTest::newRow("never cut") << 100 << 6 << "1100100";
    QTest::newRow("zero width zero") << 0 << 0 << "";
    QTest::newRow("largest") << 2147483647 << 0 << QString(31, u'1');
    QTest::newRow("smallest") << int(-2147483647 - 1) << 3 << "000";
}

void TestConverter::decToBin() {
    QFETCH(int, value);
    QFETCH(int, width);
    QFETCH(QString, digits);
    QCOMPARE(Converter::DecToBin(value, width), digits);
}

void TestConverter::binToDec_data() {
    QTest::addColumn<QString>("digits");
    QTest::addColumn<int>("value");
    QTest::newRow("255") << "11111111" << 255;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("other characters are zero") << "1x1" << 5;
    QTest::newRow("largest") << QString(31, u'1') << 2147483647;
    QTest::newRow("leading zeros") << QString(1000, u'0') + "11" << 3;
}

void TestConverter::binToDec() {
    QFETCH(QString, digits);
    QFETCH(int, value);
    QCOMPARE(Converter::BinToDec(digits), value);
}

void TestConverter::binToDecOverflows_data() {
    QTest::addColumn<QString>("digits");
    QTest::newRow("2^31") << "1" + QString(31, u'0');
    QTest::newRow("32 ones") << QString(32, u'1');
    QTest::newRow("far beyond double") << "1" + QString(2000, u'0');
}

void TestConverter::binToDecOverflows() {
    QFETCH(QString, digits);
    QVERIFY_THROWS_EXCEPTION(OverflowError, Converter::BinToDec(digits));
}

void TestConverter::highCodesAreWindows1252() {
    // 0x80 is the euro sign in Windows-1252 (not a C1 control as in Latin-1).
    const QString field = encodeCueCatField(QByteArray("\x80\x9f\xff", 3));
    QCOMPARE(Converter::DecodeCueCat(field), QStringLiteral("\u20ac\u0178\u00ff"));
    for (int code = 0; code < 256; ++code) {
        const QChar ch = Windows1252::toChar(static_cast<unsigned char>(code));
        QCOMPARE(Windows1252::toCode(ch), code);
    }
}

void TestConverter::roundTripsRandomBytes() {
    QRandomGenerator rng(20261212);
    for (int length = 0; length <= 12; ++length) {
        for (int round = 0; round < 500; ++round) {
            QByteArray bytes(length, '\0');
            QString expected;
            for (int i = 0; i < length; ++i) {
                bytes[i] = static_cast<char>(rng.bounded(256));
                expected += Windows1252::toChar(static_cast<unsigned char>(bytes[i]));
            }
            const QString field = encodeCueCatField(bytes);
            QCOMPARE(Converter::DecodeCueCat(field), expected);
        }
    }
}

QTEST_APPLESS_MAIN(TestConverter)
#include "tst_converter.moc"
