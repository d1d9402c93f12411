// The query-string encoder: which characters pass, how the rest is written,
// and the length limit.
#include "common/runtime_errors.h"
#include "common/windows1252.h"
#include "productdb/modxpl.h"

#include <QTest>

class TestModxPL : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { modxPL::InitURLSafe(); }
    void table();
    void encode_data();
    void encode();
    void everyCode();
    void errors_data();
    void errors();
};

void TestModxPL::table() {
    int safe = 0;
    for (int code = 0; code < 256; ++code) {
        const bool alnum = (code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') ||
                           (code >= 'a' && code <= 'z');
        QCOMPARE(modxPL::URLSafe[static_cast<std::size_t>(code)], alnum);
        safe += alnum ? 1 : 0;
    }
    QCOMPARE(safe, 62);
    const auto before = modxPL::URLSafe;
    modxPL::InitURLSafe();
    QCOMPARE(modxPL::URLSafe, before);
}

void TestModxPL::encode_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoded");

    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("letters and digits") << "AZaz09Cola330ml"
                                        << "AZaz09Cola330ml";
    QTest::newRow("space") << " "
                           << "+";
    QTest::newRow("tab") << "\t"
                         << "%09";
    QTest::newRow("line feed") << "\n"
                               << "%0A";
    QTest::newRow("plus sign") << "+"
                               << "%2B";
    QTest::newRow("hyphen") << "-"
                            << "%2D";
    QTest::newRow("full stop") << "."
                               << "%2E";
    QTest::newRow("ampersand") << "&"
                               << "%26";
    QTest::newRow("equals sign") << "="
                                 << "%3D";
    QTest::newRow("percent sign") << "%"
                                  << "%25";
    QTest::newRow("underscore") << "_"
                                << "%5F";
    QTest::newRow("tilde") << "~"
                           << "%7E";
    QTest::newRow("code 128 (euro sign)") << QString(QChar(0x20AC)) << "%80";
    QTest::newRow("code 255") << QString(QChar(0xFF)) << "%FF";
    QTest::newRow("code 0") << QString(QChar(0)) << "%00";
    QTest::newRow("code 127") << QString(QChar(0x7F)) << "%7F";
    QTest::newRow("code 129 (undefined in Windows-1252)") << QString(QChar(0x81)) << "%81";
    QTest::newRow("e acute") << QString(QChar(0xE9)) << "%E9";
    QTest::newRow("order kept") << "Fish & Chips 2x"
                                << "Fish+%26+Chips+2x";
    QTest::newRow("spaces only") << "   "
                                 << "+++";
    // Characters that Windows-1252 lacks go as "?", the rest of the text with them.
    QTest::newRow("hot beverage (not in Windows-1252)") << QString(QChar(0x2615)) << "%3F";
    QTest::newRow("Greek alpha after good text")
        << QStringLiteral("ab ") + QChar(0x3B1) << "ab+%3F";
    QTest::newRow("character outside the BMP is one ?")
        << QString::fromUcs4(U"Tea \U0001F600!") << "Tea+%3F%21";
    QTest::newRow("lone surrogate") << QStringLiteral("a") + QChar(0xD800) + u'b' << "a%3Fb";
}

void TestModxPL::encode() {
    QFETCH(QString, text);
    QFETCH(QString, encoded);
    QCOMPARE(modxPL::URLEncode(text), encoded);
}

void TestModxPL::everyCode() {
    // Each of the 256 Windows-1252 characters, 0x80-0x9F through their own
    // characters (the euro sign is code 128).
    static const char hexDigits[] = "0123456789ABCDEF";
    for (int code = 0; code < 256; ++code) {
        const QChar ch = Windows1252::toChar(static_cast<unsigned char>(code));
        QString expected = QStringLiteral("%") + QLatin1Char(hexDigits[code / 16]) +
                           QLatin1Char(hexDigits[code % 16]);
        if (code == ' ') {
            expected = QStringLiteral("+");
        } else if (modxPL::URLSafe[static_cast<std::size_t>(code)]) {
            expected = ch;
        }
        QCOMPARE(modxPL::URLEncode(QString(ch)), expected);
    }
}

void TestModxPL::errors_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");  // empty: no error

    QTest::newRow("32,766 characters are encoded") << QString(32766, u'a') << QString();
    QTest::newRow("32,767 characters overflow") << QString(32767, u'a') << "Overflow";
    QTest::newRow("too long beats a bad character") << QString(32767, QChar(0x2615)) << "Overflow";
}

void TestModxPL::errors() {
    QFETCH(QString, text);
    QFETCH(QString, error);
    try {
        const QString encoded = modxPL::URLEncode(text);
        QVERIFY2(error.isEmpty(), "no error raised");
        QCOMPARE(encoded, text);
    } catch (const OverflowError& e) {
        QCOMPARE(QString::fromLatin1(e.what()), error);
    }
}

QTEST_GUILESS_MAIN(TestModxPL)
#include "tst_modxpl.moc"
