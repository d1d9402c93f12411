// Splitting keystroke records, and lines from ordinary scanners.
#include "scan/scan_record.h"
#include "support/cuecat_encoder.h"

#include <QTest>

class TestScanRecord : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void splitsRecords_data();
    void splitsRecords();
    void plainSymbology_data();
    void plainSymbology();
    void hugeInputStaysBounded();
};

void TestScanRecord::splitsRecords_data() {
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("symbology");
    QTest::addColumn<QString>("barcode");
    QTest::addColumn<bool>("fromCueCat");

    QTest::newRow("reader record")
        << encodeCueCatRecord("000000002152520801", "UA2", "012345678905") << "000000002152520801"
        << "UA2"
        << "012345678905" << true;
    QTest::newRow("text after the data dot is ignored") << ".CNfW.CNe.CG.CNfW.xyz"
                                                        << "123"
                                                        << "12"
                                                        << "1" << true;
    QTest::newRow("closing dot missing") << ".CNfW.CNe.CG"
                                         << "123"
                                         << "12"
                                         << "1" << true;
    QTest::newRow("white space around a record") << "  .CNfW.CNe.CG.\t"
                                                 << "123"
                                                 << "12"
                                                 << "1" << true;
    QTest::newRow("three dots: empty data field") << ".CNfW.CNe."
                                                  << "123"
                                                  << "12"
                                                  << "" << true;
    QTest::newRow("empty fields") << "...."
                                  << ""
                                  << ""
                                  << "" << true;
    QTest::newRow("thousands of dots") << QString(5000, u'.') << ""
                                       << ""
                                       << "" << true;
    QTest::newRow("empty data field") << ".CNfW.CNe.."
                                      << "123"
                                      << "12"
                                      << "" << true;
    // Not a dot and two more: a plain barcode.
    QTest::newRow("first character not a dot") << "xCNfW.CNe.CG."
                                               << ""
                                               << ""
                                               << "xCNfW.CNe.CG." << false;
    QTest::newRow("typed text with dots") << "Dr. Pepper 1.5 l."
                                          << ""
                                          << ""
                                          << "Dr. Pepper 1.5 l." << false;
    QTest::newRow("plain digits, UPC-A") << "012345678905"
                                         << ""
                                         << "UPA"
                                         << "012345678905" << false;
    QTest::newRow("plain, white space trimmed") << "  4006381333931\t"
                                                << ""
                                                << "E13"
                                                << "4006381333931" << false;
    QTest::newRow("plain text") << "hello world"
                                << ""
                                << ""
                                << "hello world" << false;
    QTest::newRow("two dots is not a record") << ".CNfW.CNe"
                                              << ""
                                              << ""
                                              << ".CNfW.CNe" << false;
    QTest::newRow("single dot") << "."
                                << ""
                                << ""
                                << "." << false;
    QTest::newRow("only white space") << " \t "
                                      << ""
                                      << ""
                                      << "" << false;
    QTest::newRow("control characters") << QString::fromLatin1("\x01\x02\x1b", 3) << ""
                                        << "" << QString::fromLatin1("\x01\x02\x1b", 3) << false;
    QTest::newRow("non-ASCII text") << QStringLiteral("\u00e9t\u00e9 \u4e2d") << ""
                                    << "" << QStringLiteral("\u00e9t\u00e9 \u4e2d") << false;
}

void TestScanRecord::splitsRecords() {
    QFETCH(QString, record);
    QFETCH(QString, serial);
    QFETCH(QString, symbology);
    QFETCH(QString, barcode);
    QFETCH(bool, fromCueCat);
    const ScanFields fields = decodeRecord(record);
    QCOMPARE(fields.serial, serial);
    QCOMPARE(fields.symbology, symbology);
    QCOMPARE(fields.barcode, barcode);
    QCOMPARE(fields.fromCueCat, fromCueCat);
}

void TestScanRecord::plainSymbology_data() {
    QTest::addColumn<QString>("barcode");
    QTest::addColumn<QString>("symbology");
    QTest::newRow("UPC-A valid") << "036000291452"
                                 << "UPA";
    QTest::newRow("UPC-A bad check") << "036000291453"
                                     << "";
    QTest::newRow("EAN-13 valid") << "4006381333931"
                                  << "E13";
    QTest::newRow("EAN-13 bad check") << "4006381333932"
                                      << "";
    QTest::newRow("EAN-8 valid") << "73513537"
                                 << "E08";
    QTest::newRow("EAN-8 bad check") << "73513538"
                                     << "";
    QTest::newRow("other length") << "1234567"
                                  << "";
    QTest::newRow("letters") << "ABCDEFGHIJKL"
                             << "";
    QTest::newRow("non-ASCII digits") << QStringLiteral(
                                             "\u0660\u0663\u0666\u0660\u0660\u0660"
                                             "\u0662\u0669\u0661\u0664\u0665\u0662")
                                      << "";
}

void TestScanRecord::plainSymbology() {
    QFETCH(QString, barcode);
    QFETCH(QString, symbology);
    QCOMPARE(::plainSymbology(barcode), symbology);
}

void TestScanRecord::hugeInputStaysBounded() {
    // A 1 MB paste, as a record and as a plain line: decoded, not crashed.
    const QString field(1 << 20, u'C');
    const ScanFields asRecord = decodeRecord(QString(u"." + field + u".aaaa.aaaa."));
    QCOMPARE(asRecord.serial.size(), (1 << 20) / 4 * 3);
    QCOMPARE(asRecord.barcode, QStringLiteral("CCC"));
    const ScanFields asLine = decodeRecord(field);
    QCOMPARE(asLine.barcode.size(), 1 << 20);
}

QTEST_APPLESS_MAIN(TestScanRecord)
#include "tst_scan_record.moc"
