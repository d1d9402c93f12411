// Which input devices "--input auto" takes for barcode readers.
#include "input/reader_discovery.h"

#include <QTest>

class TestReaderDiscovery : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void looksLikeBarcodeReader_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("usbVendor");
        QTest::addColumn<bool>("keyboard");
        QTest::addColumn<bool>("markedByRule");
        QTest::addColumn<bool>("taken");

        QTest::newRow("name says barcode scanner")
            << "Symbol Technologies, Inc, 2008 Symbol Bar Code Scanner" << 0 << true << false
            << true;
        QTest::newRow("name says barcode")
            << "USB Barcode Device" << 0x1234 << true << false << true;
        QTest::newRow("name says reader, any case")
            << "CUECAT READER" << 0 << true << false << true;
        QTest::newRow("maker of readers, plain name")
            << "Honeywell Imaging & Mobility 1900" << 0x0c2e << true << false << true;
        QTest::newRow("ordinary keyboard")
            << "Logitech USB Keyboard" << 0x046d << true << false << false;
        QTest::newRow("a reader's name without keys (its mouse half)")
            << "Barcode Scanner Mouse" << 0 << false << false << false;
        QTest::newRow("marked by a udev rule") << "HID 1a2b:3c4d" << 0 << true << true << true;
        QTest::newRow("marked by a udev rule, odd key set")
            << "Custom" << 0 << false << true << true;
    }

    void looksLikeBarcodeReader() {
        QFETCH(QString, name);
        QFETCH(int, usbVendor);
        QFETCH(bool, keyboard);
        QFETCH(bool, markedByRule);
        QFETCH(bool, taken);
        const InputDeviceIdentity device{name, static_cast<quint16>(usbVendor), keyboard,
                                         markedByRule};
        QCOMPARE(::looksLikeBarcodeReader(device), taken);
    }
};

QTEST_GUILESS_MAIN(TestReaderDiscovery)
#include "tst_reader_discovery.moc"
