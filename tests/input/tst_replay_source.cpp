// Captured event streams replayed through the real replay reader: layouts,
// modifiers, locks, keypad, dead keys, Alt codes, terminators, lost events,
// cut and garbled captures, debounce.
#include "input/event_stream.h"
#include "input/input_source.h"

#include <linux/input.h>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

namespace {

QStringList replay(const QByteArray& capture, const ReaderOptions& options) {
    QTemporaryFile file;
    if (!file.open() || file.write(capture) != capture.size() || !file.flush()) {
        qFatal("cannot write the capture");
    }
    QString error;
    std::unique_ptr<InputSource> source = openInputSource(file.fileName(), options, error);
    if (!source) {
        qFatal("%s", qPrintable(error));
    }
    QStringList records;
    QObject::connect(source.get(), &InputSource::recordRead,
                     [&records](const QString& record) { records << record; });
    QSignalSpy finished(source.get(), &InputSource::finished);
    if (!finished.wait(10'000)) {
        qFatal("the replay did not finish");
    }
    return records;
}

QByteArray garbage(int size) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(0xA5 ^ (i * 37));
    }
    return bytes;
}

}  // namespace

class TestReplaySource : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        // Whatever the locale, dead keys compose alike (deadKeysInEveryLocale).
        qputenv("LC_ALL", "C");
    }

    // A reader's dead keys do not depend on the host's locale: with any of
    // them a capture gives the same barcode, and without a compose table a
    // scan that uses a dead key is dropped rather than sent without its
    // letters.
    void deadKeysInEveryLocale_data() {
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<bool>("composeTable");
        QTest::addColumn<QStringList>("records");
        const QStringList composed{QStringLiteral("xêéy"), QStringLiteral("abc")};
        for (const char* lang :
             {"", "C", "C.UTF-8", "POSIX", "de_DE", "de_DE@euro", "de_DE.UTF-8", "en_US",
              "en_US.ISO-8859-15", "pt_BR.UTF-8", "fi_FI.UTF-8", "xx_YY", "ja_JP.eucJP"}) {
            QTest::addRow("LANG=%s", lang) << QByteArray(lang) << true << composed;
        }
        QTest::newRow("no compose table")
            << QByteArray("de_DE.UTF-8") << false << QStringList{QStringLiteral("abc")};
    }

    void deadKeysInEveryLocale() {
        QFETCH(QByteArray, lang);
        QFETCH(bool, composeTable);
        QFETCH(QStringList, records);
        QTemporaryDir emptyLocaleDir;
        const auto restore = qScopeGuard([] {
            qputenv("LC_ALL", "C");
            qunsetenv("LANG");
            qunsetenv("XLOCALEDIR");
        });
        qunsetenv("LC_ALL");
        qunsetenv("LC_CTYPE");
        qputenv("LANG", lang);
        if (!composeTable) {
            qputenv("XLOCALEDIR", QFile::encodeName(emptyLocaleDir.path()));
        }
        ReaderOptions options;
        QVERIFY(options.setLayout(QStringLiteral("de")));
        // x ^ e ´ e y on a German keyboard (^ and ´ are dead keys there, y is on Z).
        const EventStream capture = EventStream()
                                        .tap(KEY_X)
                                        .tap(KEY_GRAVE)
                                        .tap(KEY_E)
                                        .tap(KEY_EQUAL)
                                        .tap(KEY_E)
                                        .tap(KEY_Z)
                                        .enter()
                                        .us("abc")
                                        .enter();
        QCOMPARE(replay(capture.data(), options), records);
    }

    // The kernel keeps queueing after it reported lost events: every scan
    // that arrives whole behind the drop is kept, only the one the loss fell
    // in is dropped, and the log counts both truly.
    void scansQueuedBehindLostEvents() {
        static QStringList warnings;
        warnings.clear();
        const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& m) {
                if (type == QtWarningMsg) {
                    warnings << m;
                }
            });
        const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
        const EventStream capture = EventStream()
                                        .us("ab")
                                        .dropped()
                                        .event(EV_KEY, KEY_C, 0)
                                        .event(EV_SYN, SYN_REPORT, 0)
                                        .us("cd")
                                        .enter()
                                        .us("4006381333931")
                                        .enter()
                                        .us("12345670")
                                        .enter();
        QCOMPARE(replay(capture.data(), ReaderOptions()),
                 (QStringList{"4006381333931", "12345670"}));
        QCOMPARE(warnings.size(), 2);
        QVERIFY2(warnings.at(0).contains(u"the kernel lost events of this reader (1 time so far)"),
                 qPrintable(warnings.at(0)));
        QVERIFY2(warnings.at(1).contains(u"a scan is dropped, events of it were lost (1 so far)"),
                 qPrintable(warnings.at(1)));
    }

    void records_data() {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("terminator");
        QTest::addColumn<int>("debounceMs");
        QTest::addColumn<QByteArray>("capture");
        QTest::addColumn<QStringList>("records");

        const auto row = [](const char* name, const char* layout, const EventStream& events,
                            const QStringList& records) {
            QTest::newRow(name) << QString::fromLatin1(layout) << QStringLiteral("enter") << 0
                                << events.data() << records;
        };

        row("us reader record", "us",
            EventStream().us(".C3nZC3nZC3n3DhjYC3TYDNnX.bNjW.D3nZDxb7CNbWChPWCG.").enter(),
            {".C3nZC3nZC3n3DhjYC3TYDNnX.bNjW.D3nZDxb7CNbWChPWCG."});
        row("us punctuation", "us", EventStream().us("a-b_c+d=e:f;g?h/i!0").enter(),
            {"a-b_c+d=e:f;g?h/i!0"});
        row("records in one batch all arrive", "us",
            EventStream().us("4006381333931").enter().us("12345670").enter().us("x").enter(),
            {"4006381333931", "12345670", "x"});
        row("shift held across keys, left and right", "us",
            EventStream()
                .press(KEY_LEFTSHIFT)
                .tap(KEY_A)
                .tap(KEY_B)
                .tap(KEY_1)
                .release(KEY_LEFTSHIFT)
                .tap(KEY_C)
                .press(KEY_RIGHTSHIFT)
                .tap(KEY_D)
                .tap(KEY_DOT)
                .release(KEY_RIGHTSHIFT)
                .tap(KEY_E)
                .enter(),
            {"AB!cD>e"});
        row("caps lock", "us",
            EventStream()
                .tap(KEY_CAPSLOCK)
                .tap(KEY_A)
                .tap(KEY_B)
                .tap(KEY_1)
                .with(KEY_LEFTSHIFT, KEY_C)
                .tap(KEY_CAPSLOCK)
                .tap(KEY_D)
                .enter(),
            {"AB1cd"});
        row("keypad digits, num lock on then off", "us",
            EventStream()
                .tap(KEY_KP1)
                .tap(KEY_KP2)
                .tap(KEY_KPDOT)
                .tap(KEY_NUMLOCK)
                .tap(KEY_KP3)  // End without Num Lock: no character
                .tap(KEY_NUMLOCK)
                .tap(KEY_KP4)
                .tap(KEY_KPENTER)
                .tap(KEY_KP0)
                .tap(KEY_KPENTER),
            {"12.4", "0"});
        row("autorepeat of a stalled key types once", "us",
            EventStream().press(KEY_A).repeat(KEY_A).repeat(KEY_A).release(KEY_A).enter(), {"a"});
        row("de: y and z swapped, umlauts, AltGr", "de",
            EventStream()
                .tap(KEY_Z)
                .tap(KEY_Y)
                .tap(KEY_LEFTBRACE)
                .with(KEY_LEFTSHIFT, KEY_LEFTBRACE)
                .tap(KEY_SEMICOLON)
                .tap(KEY_APOSTROPHE)
                .tap(KEY_MINUS)
                .with(KEY_RIGHTALT, KEY_Q)
                .with(KEY_LEFTSHIFT, KEY_7)
                .with(KEY_RIGHTALT, KEY_E)
                .enter(),
            {QStringLiteral("yzüÜöäß@/€")});
        row("de: dead keys", "de",
            EventStream()
                .tap(KEY_EQUAL)  // dead acute
                .tap(KEY_E)
                .tap(KEY_GRAVE)  // dead circumflex
                .tap(KEY_A)
                .with(KEY_LEFTSHIFT, KEY_EQUAL)  // dead grave
                .with(KEY_LEFTSHIFT, KEY_A)
                .tap(KEY_1)
                .enter(),
            {QStringLiteral("éâÀ1")});
        row("de: a dead key that combines with nothing drops the scan", "de",
            EventStream().us("12").tap(KEY_EQUAL).tap(KEY_1).enter().us("3").enter(), {"3"});
        row("fr: digits need Shift", "fr",
            EventStream()
                .with(KEY_LEFTSHIFT, KEY_1)
                .with(KEY_LEFTSHIFT, KEY_2)
                .with(KEY_LEFTSHIFT, KEY_0)
                .tap(KEY_1)
                .tap(KEY_2)
                .tap(KEY_Q)
                .tap(KEY_A)
                .tap(KEY_W)
                .tap(KEY_SEMICOLON)
                .with(KEY_RIGHTALT, KEY_0)
                .with(KEY_LEFTSHIFT, KEY_M)
                .enter(),
            {QStringLiteral("120&éaqzm@?")});
        row("fr: caps lock gives capitals, not digits", "fr",
            EventStream().tap(KEY_CAPSLOCK).tap(KEY_Q).tap(KEY_1).enter(), {QStringLiteral("A&")});
        row("alt codes: windows-1252, code page 437, control", "us",
            EventStream()
                .press(KEY_LEFTALT)
                .tap(KEY_KP0)
                .tap(KEY_KP2)
                .tap(KEY_KP5)
                .tap(KEY_KP2)
                .release(KEY_LEFTALT)
                .press(KEY_LEFTALT)
                .tap(KEY_KP1)
                .tap(KEY_KP3)
                .tap(KEY_KP0)
                .release(KEY_LEFTALT)
                .press(KEY_LEFTALT)
                .tap(KEY_KP0)
                .tap(KEY_KP2)
                .tap(KEY_KP9)
                .release(KEY_LEFTALT)
                .press(KEY_LEFTALT)
                .tap(KEY_KP6)
                .tap(KEY_KP5)
                .release(KEY_LEFTALT)
                .us("1")
                .enter(),
            {QStringLiteral("üé\u001dA1")});
        row("lost events mid-scan drop that scan only", "us",
            EventStream()
                .us("abc")
                .dropped()
                .event(EV_KEY, KEY_D, 1)
                .event(EV_SYN, SYN_REPORT, 0)
                .us("ef")
                .enter()
                .us("ghi")
                .enter(),
            {"ghi"});
        row("lost events between scans drop the next one", "us",
            EventStream()
                .us("abc")
                .enter()
                .dropped()
                .event(EV_SYN, SYN_REPORT, 0)
                .us("def")
                .enter()
                .us("ghi")
                .enter(),
            {"abc", "ghi"});
        row("shift lost with the events does not stick", "us",
            EventStream()
                .press(KEY_LEFTSHIFT)
                .tap(KEY_A)
                .dropped()
                .event(EV_KEY, KEY_LEFTSHIFT, 0)
                .event(EV_SYN, SYN_REPORT, 0)
                .enter()
                .us("b")
                .enter(),
            {"b"});
        // The damaged scan's Enter was lost with the events: the pause
        // before the next scan ends it, so the next scan is read whole.
        row("lost events then a pause: the next scan is kept", "us",
            EventStream()
                .at(0)
                .us("123")
                .dropped()
                .event(EV_SYN, SYN_REPORT, 0)
                .us("45")
                .at(2000)
                .us("4006381333931")
                .enter(),
            {"4006381333931"});
        // Keys that follow the loss closely may belong to the damaged scan.
        row("lost events then a short pause: the scan is still the damaged one", "us",
            EventStream()
                .at(0)
                .us("123")
                .dropped()
                .event(EV_SYN, SYN_REPORT, 0)
                .us("45")
                .at(300)
                .us("678")
                .enter()
                .us("999")
                .enter(),
            {"999"});
        row("capture cut inside a record", "us",
            EventStream().us("abc").enter().us("de").raw(EventStream().tap(KEY_F).data().left(13)),
            {"abc"});
        row("capture cut inside a record at an event boundary", "us",
            EventStream().us("abc").enter().us("de"), {"abc"});
        row("garbage events drop the scan they fall in", "us",
            EventStream()
                .us("abc")
                .enter()
                .us("x")
                .raw(garbage(48))
                .us("yz")
                .enter()
                .us("123")
                .enter(),
            {"abc", "123"});
        row("implausible times and codes are garbage", "us",
            EventStream()
                .us("a")
                .event(EV_KEY, KEY_MAX + 1, 1)
                .enter()
                .us("b")
                .event(EV_KEY, KEY_B, 7)
                .enter()
                .us("c")
                .event(0x7777, 0, 0)
                .enter()
                .us("ok")
                .enter(),
            {"ok"});
        row("garbage tail of the wrong size", "us",
            EventStream().us("abc").enter().raw(garbage(11)), {"abc"});
        row("a record longer than any scan is dropped", "us",
            EventStream().us(QString(5000, u'7')).enter().us("b").enter(), {"b"});
        row("empty records are no scans", "us", EventStream().enter().enter().us("a").enter(),
            {"a"});
        row("other event types are ignored", "us",
            EventStream()
                .event(EV_LED, LED_NUML, 1)
                .us("a")
                .event(EV_REL, REL_X, 5)
                .event(EV_MSC, MSC_SCAN, 1)
                .us("b")
                .enter(),
            {"ab"});
        row("ctrl+m and ctrl+j end records as Enter does", "us",
            EventStream().us("a").with(KEY_LEFTCTRL, KEY_M).us("b").with(KEY_RIGHTCTRL, KEY_J),
            {"a", "b"});
        row("tab is a character when enter ends records", "us",
            EventStream().us("a").tap(KEY_TAB).us("b").enter(), {"a\tb"});

        QTest::newRow("tab ends records when chosen")
            << QStringLiteral("us") << QStringLiteral("tab") << 0
            << EventStream().us("abc").tap(KEY_TAB).us("def").tap(KEY_TAB).us("g").enter().data()
            << QStringList{"abc", "def", "g"};
        QTest::newRow("debounce drops the same record soon after")
            << QStringLiteral("us") << QStringLiteral("enter") << 500
            << EventStream()
                   .at(0)
                   .us("123")
                   .enter()
                   .at(200)
                   .us("123")
                   .enter()  // 200 ms after: dropped
                   .at(600)
                   .us("123")
                   .enter()  // 400 ms after the last one: dropped
                   .at(1200)
                   .us("123")
                   .enter()  // 600 ms after: a new scan
                   .at(1300)
                   .us("456")
                   .enter()
                   .at(1400)
                   .us("123")
                   .enter()  // another record came between
                   .data()
            << QStringList{"123", "123", "456", "123"};
    }

    void records() {
        QFETCH(QString, layout);
        QFETCH(QString, terminator);
        QFETCH(int, debounceMs);
        QFETCH(QByteArray, capture);
        QFETCH(QStringList, records);

        ReaderOptions options;
        QVERIFY(options.setLayout(layout));
        QVERIFY(options.setTerminator(terminator));
        options.debounceMs = debounceMs;
        QCOMPARE(replay(capture, options), records);
    }
};

QTEST_GUILESS_MAIN(TestReplaySource)
#include "tst_replay_source.moc"
