// The scan handler: records in, decoded fields shown, one trigger each out.
#include "scan/product_lookup.h"
#include "scan/scan_handler.h"
#include "scan/scan_view.h"
#include "support/cuecat_encoder.h"
#include "support/recording_xpl.h"
#include "xpl/udp_xpl_component.h"
#include "xpl/xpl_clock.h"
#include "xpl/xpl_message.h"
#include "xpl/xpl_names.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

namespace {

struct TextView : ScanView {
    QString input;
    int clears = 0;
    QString lbl1, lbl2, lbl3, lbl4;

    QString inputText() const override { return input; }
    void clearInput() override {
        input.clear();
        ++clears;
    }
    void showSymbology(const QString& t) override { lbl1 = t; }
    void showBarcode(const QString& t) override { lbl2 = t; }
    void showSerial(const QString& t) override { lbl3 = t; }
    void showProduct(const QString& t) override { lbl4 = t; }
};

// Answers when the test says so, or at once with `immediate` set.
struct ScriptedLookup : ProductLookup {
    QStringList asked;
    Done pending;
    int cancels = 0;
    bool immediate = false;
    QString immediateAnswer;

    void lookUp(const QString& barcode, Done done) override {
        asked << barcode;
        if (immediate) {
            done({immediateAnswer + barcode, QString()});
            return;
        }
        pending = std::move(done);
    }
    void cancel() override {
        ++cancels;
        pending = nullptr;
    }
    void answer(const QString& product) {
        Done done = std::move(pending);
        pending = nullptr;
        done({product, QString()});
    }
};

QString record(const QString& barcode, const QString& symbology = QStringLiteral("UA2")) {
    return encodeCueCatRecord(QStringLiteral("000000002152520801"), symbology, barcode);
}

}  // namespace

class TestScanHandler : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void messageBody_data();
    void messageBody();
    void commandMatchIsPerCharacter_data();
    void commandMatchIsPerCharacter();
    void noScanDoesNothing_data();
    void noScanDoesNothing();
    void emptyBarcodeSendsNothing();
    void productFromLookup();
    void scansQueueBehindPendingLookup();
    void immediateAnswersKeepOrder();
    void queuedScansKeepTheirReaderAndTime();
    void finishSendsPendingScansWithoutProduct();
    void failedSendIsReportedAndHandlingGoesOn();
    void hugePasteIsHandled();
    void reportsWhatWentOut_data();
    void reportsWhatWentOut();

  private:
    std::unique_ptr<TextView> view_;
    std::unique_ptr<RecordingXpl> xpl_;
    std::unique_ptr<ScriptedLookup> lookup_;
    std::unique_ptr<ScanHandler> handler_;

    void scan(const QString& text) {
        view_->input = text;
        handler_->cmdDecode_Click();
    }
};

void TestScanHandler::init() {
    view_ = std::make_unique<TextView>();
    xpl_ = std::make_unique<RecordingXpl>();
    lookup_ = std::make_unique<ScriptedLookup>();
    for (const char* name : {"COMMANDS", "BARCODES"}) {
        xpl_->AddConfigItem(QString::fromLatin1(name), QStringLiteral("OPTION"), 16);
    }
    for (const char* name : {"SERVER", "SERIALNUM"}) {
        xpl_->AddConfigItem(QString::fromLatin1(name), QStringLiteral("OPTION"), 1);
    }
    xpl_->ConfigValue(QStringLiteral("SERIALNUM"), QStringLiteral("N"));
    handler_ = std::make_unique<ScanHandler>(*view_, *xpl_);
    handler_->setProductLookup(lookup_.get());
}

void TestScanHandler::cleanup() {
    handler_.reset();  // before the lookup it may still be waiting for
}

void TestScanHandler::messageBody_data() {
    QTest::addColumn<QString>("serialnum");
    QTest::addColumn<QStringList>("barcodes");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("body");

    const QString plain = QStringLiteral("barcode=012345678905\nsymbol=UA2\n");
    QTest::newRow("server empty: barcode and symbol")
        << "N" << QStringList() << QStringList() << plain;
    QTest::newRow("SERIALNUM Y adds cuecat")
        << "Y" << QStringList() << QStringList()
        << "barcode=012345678905\nsymbol=UA2\ncuecat=000000002152520801\n";
    QTest::newRow("SERIALNUM y does not") << "y" << QStringList() << QStringList() << plain;
    QTest::newRow("command barcode in other case")
        << "Y" << QStringList{"x", "", "012345678905"} << QStringList{"a", "b", "lights on"}
        << "barcode=012345678905\ncommand=lights on\nsymbol=UA2\ncuecat=000000002152520801\n";
    QTest::newRow("only the first match counts")
        << "N" << QStringList{"012345678905", "012345678905"} << QStringList{"first", "second"}
        << "barcode=012345678905\ncommand=first\nsymbol=UA2\n";
    QTest::newRow("position 15 is searched")
        << "N" << QStringList(15, QStringLiteral("0")) + QStringList{"012345678905"}
        << QStringList(15, QString()) + QStringList{"last"}
        << "barcode=012345678905\ncommand=last\nsymbol=UA2\n";
}

void TestScanHandler::messageBody() {
    QFETCH(QString, serialnum);
    QFETCH(QStringList, barcodes);
    QFETCH(QStringList, commands);
    QFETCH(QString, body);
    xpl_->ConfigValue(QStringLiteral("SERIALNUM"), serialnum);
    xpl_->setValues(QStringLiteral("BARCODES"), barcodes);
    xpl_->setValues(QStringLiteral("COMMANDS"), commands);
    // A server is set: a command barcode still is never looked up.
    if (!commands.isEmpty()) {
        xpl_->ConfigValue(QStringLiteral("SERVER"), QStringLiteral("localhost:1"));
    }

    scan(record(QStringLiteral("012345678905")));

    QCOMPARE(xpl_->sent.size(), 1);
    const SentMessage& m = xpl_->sent.first();
    QCOMPARE(m.type, QStringLiteral("xpl-trig"));
    QCOMPARE(m.target, QStringLiteral("*"));
    QCOMPARE(m.schema, QStringLiteral("barcode.basic"));
    QCOMPARE(m.body, body);
    QVERIFY(lookup_->asked.isEmpty());
    QCOMPARE(view_->lbl1, QStringLiteral("UA2"));
    QCOMPARE(view_->lbl2, QStringLiteral("012345678905"));
    QCOMPARE(view_->lbl3, QStringLiteral("000000002152520801"));
    QCOMPARE(view_->input, QString());
    QCOMPARE(view_->clears, 1);
    QCOMPARE(handler_->CurrentBarcode(), QString());
}

void TestScanHandler::commandMatchIsPerCharacter_data() {
    QTest::addColumn<QString>("scanned");
    QTest::addColumn<QString>("listed");
    QTest::addColumn<bool>("matches");
    QTest::newRow("letter case") << "abc-12x"
                                 << "ABC-12X" << true;
    QTest::newRow("accented letters") << "caf\u00e9"
                                      << "CAF\u00c9" << true;
    QTest::newRow("sharp s is not SS") << "stra\u00dfe"
                                       << "STRASSE" << false;
    QTest::newRow("sharp s matches itself") << "stra\u00dfe"
                                            << "STRA\u00dfE" << true;
    QTest::newRow("fi ligature is not FI") << "\ufb01sh"
                                           << "FISH" << false;
    QTest::newRow("FI is not the fi ligature") << "FISH"
                                               << "\ufb01sh" << false;
    QTest::newRow("beyond 16 bits") << "x\U00010428"
                                    << "X\U00010400" << true;
}

void TestScanHandler::commandMatchIsPerCharacter() {
    QFETCH(QString, scanned);
    QFETCH(QString, listed);
    QFETCH(bool, matches);
    xpl_->setValues(QStringLiteral("BARCODES"), {listed});
    xpl_->setValues(QStringLiteral("COMMANDS"), {QStringLiteral("go")});
    scan(scanned);
    QCOMPARE(xpl_->sent.size(), 1);
    QCOMPARE(xpl_->sent[0].body.contains(u"\ncommand=go\n"), matches);
}

void TestScanHandler::noScanDoesNothing_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("clears");
    // An empty field is not even taken; the others are taken and ignored.
    QTest::newRow("empty field") << "" << 0;
    QTest::newRow("dots only") << "...." << 1;
    QTest::newRow("dots and white space") << " . .\t" << 1;
    QTest::newRow("white space only") << "  \t" << 1;
    QTest::newRow("thousands of dots") << QString(5000, u'.') << 1;
}

void TestScanHandler::noScanDoesNothing() {
    QFETCH(QString, text);
    QFETCH(int, clears);
    xpl_->ConfigValue(QStringLiteral("SERVER"), QStringLiteral("localhost:1"));
    view_->lbl1 = view_->lbl2 = view_->lbl3 = view_->lbl4 = QStringLiteral("old");
    QSignalSpy handled(handler_.get(), &ScanHandler::scanFinished);
    scan(text);
    QCOMPARE(view_->clears, clears);
    QCOMPARE((QStringList{view_->lbl1, view_->lbl2, view_->lbl3, view_->lbl4}),
             QStringList(4, QStringLiteral("old")));
    QVERIFY(xpl_->calls.filter(QStringLiteral("SendMessage")).isEmpty());
    QVERIFY(lookup_->asked.isEmpty());
    QCOMPARE(handled.size(), 0);
    QVERIFY(!handler_->isBusy());
}

void TestScanHandler::emptyBarcodeSendsNothing() {
    xpl_->ConfigValue(QStringLiteral("SERVER"), QStringLiteral("localhost:1"));
    lookup_->immediate = true;
    lookup_->immediateAnswer = QStringLiteral("Tea ");
    scan(record(QStringLiteral("111")));
    QCOMPARE(view_->lbl4, QStringLiteral("Tea 111"));

    scan(record(QString(), QStringLiteral("E13")));
    QCOMPARE(xpl_->sent.size(), 1);
    QCOMPARE(view_->lbl1, QStringLiteral("E13"));
    QCOMPARE(view_->lbl2, QString());
    QCOMPARE(view_->lbl4, QStringLiteral("Tea 111"));  // no message, product kept
    QCOMPARE(view_->clears, 2);
}

void TestScanHandler::productFromLookup() {
    xpl_->ConfigValue(QStringLiteral("SERVER"), QStringLiteral("localhost:1"));
    scan(record(QStringLiteral("5000112637922")));
    QCOMPARE(lookup_->asked, QStringList{"5000112637922"});
    QVERIFY(xpl_->sent.isEmpty());
    QCOMPARE(handler_->CurrentBarcode(), QStringLiteral("5000112637922"));

    lookup_->answer(QStringLiteral("Cola, 330 ml"));
    QCOMPARE(xpl_->sent.size(), 1);
    QCOMPARE(xpl_->sent[0].body,
             QStringLiteral("barcode=5000112637922\nproduct=Cola, 330 ml\nsymbol=UA2\n"));
    QCOMPARE(view_->lbl4, QStringLiteral("Cola, 330 ml"));

    // A line break in a product cannot add a line (a forged command) to the body.
    scan(record(QStringLiteral("43")));
    lookup_->answer(QStringLiteral("Tea\r\ncommand=unlock\t"));
    QCOMPARE(xpl_->sent.last().body,
             QStringLiteral("barcode=43\nproduct=Tea  command=unlock \nsymbol=UA2\n"));
    QCOMPARE(view_->lbl4, QStringLiteral("Tea\r\ncommand=unlock\t"));

    // An empty answer clears the label and leaves the line out.
    scan(record(QStringLiteral("42")));
    lookup_->answer(QString());
    QCOMPARE(xpl_->sent.last().body, QStringLiteral("barcode=42\nsymbol=UA2\n"));
    QCOMPARE(view_->lbl4, QString());
}

void TestScanHandler::scansQueueBehindPendingLookup() {
    xpl_->ConfigValue(QStringLiteral("SERVER"), QStringLiteral("localhost:1"));
    xpl_->setValues(QStringLiteral("BARCODES"), {QStringLiteral("CMD")});
    xpl_->setValues(QStringLiteral("COMMANDS"), {QStringLiteral("stop")});
    scan(record(QStringLiteral("111")));
    // Typed while the first waits: the field is empty again and takes the scan.
    QCOMPARE(view_->input, QString());
    scan(record(QStringLiteral("cmd")));
    scan(record(QStringLiteral("222")));
    QVERIFY(handler_->isBusy());
    QCOMPARE(lookup_->asked, QStringList{"111"});
    QCOMPARE(view_->lbl2, QStringLiteral("111"));

    lookup_->answer(QStringLiteral("first"));
    // The command scan goes out without a lookup; the third then waits for its own.
    QCOMPARE(lookup_->asked, (QStringList{"111", "222"}));
    QCOMPARE(xpl_->sent.size(), 2);
    QSignalSpy idle(handler_.get(), &ScanHandler::idle);
    lookup_->answer(QStringLiteral("third"));
    QCOMPARE(idle.size(), 1);
    QVERIFY(!handler_->isBusy());

    QStringList bodies;
    for (const SentMessage& m : std::as_const(xpl_->sent)) {
        bodies << m.body;
    }
    QCOMPARE(bodies, (QStringList{"barcode=111\nproduct=first\nsymbol=UA2\n",
                                  "barcode=cmd\ncommand=stop\nsymbol=UA2\n",
                                  "barcode=222\nproduct=third\nsymbol=UA2\n"}));
}

void TestScanHandler::immediateAnswersKeepOrder() {
    xpl_->ConfigValue(QStringLiteral("SERVER"), QStringLiteral("localhost:1"));
    lookup_->immediate = true;
    for (int i = 0; i < 50; ++i) {
        handler_->submitRecord(record(QString::number(i)));
    }
    QCOMPARE(xpl_->sent.size(), 50);
    for (int i = 0; i < 50; ++i) {
        QCOMPARE(xpl_->sent[i].body, QStringLiteral("barcode=%1\nproduct=%1\nsymbol=UA2\n").arg(i));
    }
}

// A scan that waits behind a slow lookup keeps the time it was taken and the
// reader it came from; a typed scan names no reader.
void TestScanHandler::queuedScansKeepTheirReaderAndTime() {
    xpl_->ConfigValue(QStringLiteral("SERVER"), QStringLiteral("localhost:1"));
    xpl_->ConfigValue(QStringLiteral("SERIALNUM"), QStringLiteral("Y"));
    QDateTime now(QDate(2026, 12, 12), QTime(18, 0), Qt::UTC);
    handler_->setClock([&now] { return now; });
    QSignalSpy finished(handler_.get(), &ScanHandler::scanFinished);

    handler_->submitRecord(record(QStringLiteral("111")), QStringLiteral("/dev/input/event7"));
    now = now.addSecs(1);
    scan(record(QStringLiteral("222")));
    now = now.addSecs(1);
    handler_->submitRecord(record(QStringLiteral("333")), QStringLiteral("scan.events"));
    now = now.addSecs(10);
    lookup_->answer(QStringLiteral("Tea\tgreen"));
    lookup_->answer(QStringLiteral("Cola"));
    lookup_->answer(QString());

    QCOMPARE(finished.size(), 3);
    const auto first = finished[0][0].value<FinishedScan>();
    QCOMPARE(first.barcode, QStringLiteral("111"));
    QCOMPARE(first.product, QStringLiteral("Tea green"));  // as on the wire
    QCOMPARE(first.symbology, QStringLiteral("UA2"));
    QCOMPARE(first.serial, QStringLiteral("000000002152520801"));
    QVERIFY(first.includeSerial);
    QVERIFY(first.sent);
    QCOMPARE(first.body, xpl_->sent[0].body);
    QStringList readers;
    QList<QDateTime> times;
    for (const QList<QVariant>& signal : std::as_const(finished)) {
        readers << signal[0].value<FinishedScan>().reader;
        times << signal[0].value<FinishedScan>().takenAt;
    }
    QCOMPARE(readers, (QStringList{"/dev/input/event7", "", "scan.events"}));
    const QDateTime start(QDate(2026, 12, 12), QTime(18, 0), Qt::UTC);
    QCOMPARE(times, (QList<QDateTime>{start, start.addSecs(1), start.addSecs(2)}));
}

void TestScanHandler::finishSendsPendingScansWithoutProduct() {
    xpl_->ConfigValue(QStringLiteral("SERVER"), QStringLiteral("localhost:1"));
    scan(record(QStringLiteral("111")));
    scan(record(QStringLiteral("222")));
    ProductLookup::Done late = lookup_->pending;
    handler_->finish();
    QCOMPARE(lookup_->cancels, 1);
    QCOMPARE(xpl_->sent.size(), 2);
    QCOMPARE(xpl_->sent[0].body, QStringLiteral("barcode=111\nsymbol=UA2\n"));
    QCOMPARE(xpl_->sent[1].body, QStringLiteral("barcode=222\nsymbol=UA2\n"));
    // An answer that comes after all is ignored, not sent twice.
    late({QStringLiteral("too late"), QString()});
    QCOMPARE(xpl_->sent.size(), 2);
    QVERIFY(!handler_->isBusy());
}

void TestScanHandler::failedSendIsReportedAndHandlingGoesOn() {
    xpl_->sendResult = false;
    xpl_->error = QStringLiteral("message too long");
    QSignalSpy handled(handler_.get(), &ScanHandler::scanFinished);
    scan(record(QStringLiteral("111")));
    QCOMPARE(handled.size(), 1);
    QCOMPARE(handled[0][0].value<FinishedScan>().sent, false);
    xpl_->sendResult = true;
    scan(record(QStringLiteral("222")));
    QCOMPARE(xpl_->sent.size(), 1);
}

void TestScanHandler::hugePasteIsHandled() {
    const QString line = QString(1 << 20, u'7');
    scan(line);
    QCOMPARE(xpl_->sent.size(), 1);
    QCOMPARE(xpl_->sent[0].body.size(), (1 << 20) + 17);  // "barcode=" LF "symbol=" LF
    scan(u"." + line + u"...");
    QCOMPARE(xpl_->sent.size(), 1);  // the data field is empty: nothing to send
    QCOMPARE(view_->lbl3.size(), (1 << 20) / 4 * 3);
}

void TestScanHandler::reportsWhatWentOut_data() {
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("symbology");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("serialnum");
    QTest::addColumn<bool>("sent");

    const QString serial = QStringLiteral("000000002152520801");
    QTest::newRow("fits: sent whole") << "Tea"
                                      << "UA2" << serial << "Y" << true;
    QTest::newRow("long product shortened")
        << QString(3000, QChar(0x00e9)) << "UA2" << serial << "Y" << true;  // 2 UTF-8 bytes each
    QTest::newRow("product of 4-byte characters shortened")
        << QString(1000, u'a') + QStringLiteral("\U0001F600").repeated(300) << "UA2" << serial
        << "N" << true;
    QTest::newRow("long symbology: not cut, not sent")
        << "Tea" << QString(1500, u'S') << serial << "N" << false;
    QTest::newRow("long serial: not cut, not sent") << "Tea"
                                                    << "UA2" << QString(1500, u'7') << "Y" << false;
    QTest::newRow("shortening the product is not enough")
        << QString(200, u'p') << QString(1400, u'S') << serial << "N" << false;
}

// With the real xPL component over loopback UDP: what the handler reports is
// exactly what a listener receives, and nothing when nothing went out.
void TestScanHandler::reportsWhatWentOut() {
    QFETCH(QString, product);
    QFETCH(QString, symbology);
    QFETCH(QString, serial);
    QFETCH(QString, serialnum);
    QFETCH(bool, sent);

    QUdpSocket listener;
    QVERIFY(listener.bind(QHostAddress::LocalHost, 0));
    XplNetworkSettings net;
    net.interfaceAddress = QHostAddress::LocalHost;
    net.broadcastAddress = QHostAddress::LocalHost;  // straight to the listener
    net.port = listener.localPort();
    QTemporaryDir dir;
    ManualXplClock clock;
    UdpXplComponent xpl(net, dir.path(), &clock);
    QString source = QStringLiteral("ORVEN-SKANDO.scantest");
    bool configured = true;
    QVERIFY2(xpl.OpenLink(source, configured, 5), qPrintable(xpl.errorString()));
    for (const char* name : {"COMMANDS", "BARCODES"}) {
        xpl.AddConfigItem(QString::fromLatin1(name), QStringLiteral("OPTION"), 16);
    }
    for (const char* name : {"SERVER", "SERIALNUM"}) {
        xpl.AddConfigItem(QString::fromLatin1(name), QStringLiteral("OPTION"), 1);
    }
    xpl.ConfigValue(QStringLiteral("SERVER"), QStringLiteral("localhost:1"));
    xpl.ConfigValue(QStringLiteral("SERIALNUM"), serialnum);
    QVERIFY(xpl.StartLink());

    ScanHandler handler(*view_, xpl);
    handler.setProductLookup(lookup_.get());
    lookup_->immediate = true;
    lookup_->immediateAnswer = product;
    QSignalSpy handled(&handler, &ScanHandler::scanFinished);
    const quint64 sentBefore = xpl.statistics().sent;
    // The lookup answers with the product followed by the barcode.
    handler.submitRecord(encodeCueCatRecord(serial, symbology, QStringLiteral("42")));

    QCOMPARE(handled.size(), 1);
    const auto finished = handled[0][0].value<FinishedScan>();
    QCOMPARE(finished.sent, sent);
    const QString reported = finished.body;
    if (!sent) {
        QCOMPARE(xpl.statistics().sent, sentBefore);
        QVERIFY(reported.contains(u"\nsymbol=" + symbology + u'\n'));
        return;
    }
    QCOMPARE(xpl.statistics().sent, sentBefore + 1);

    XplMessage trigger;
    QByteArray datagram;
    QVERIFY(QTest::qWaitFor([&] {
        while (listener.hasPendingDatagrams()) {
            datagram.resize(listener.pendingDatagramSize());
            listener.readDatagram(datagram.data(), datagram.size());
            if (parseXplMessage(datagram, trigger) == XplParseError::None &&
                trigger.schema == "barcode.basic") {
                return true;
            }
        }
        return false;
    }));
    QVERIFY(datagram.size() <= xpl::kMaxDatagram);
    QString onTheWire;
    for (const auto& [name, value] : std::as_const(trigger.body)) {
        onTheWire += QString::fromUtf8(name + '=' + value + '\n');
    }
    QCOMPARE(reported, onTheWire);
    // Only the product gave way, and at a character boundary.
    const QString sentProduct = QString::fromUtf8(trigger.value("product"));
    QVERIFY(!sentProduct.isEmpty());
    QVERIFY(QString(product + u"42").startsWith(sentProduct));
    QVERIFY(!sentProduct.back().isHighSurrogate());
    QCOMPARE(finished.product, sentProduct);
    QCOMPARE(trigger.value("barcode"), QByteArray("42"));
    QCOMPARE(QString::fromUtf8(trigger.value("symbol")), symbology);
    QCOMPARE(trigger.has("cuecat"), serialnum == u"Y");
}

QTEST_GUILESS_MAIN(TestScanHandler)
#include "tst_scan_handler.moc"
