// Start-up, the identifier file and remote renames, against the in-memory
// xPL component.
#include "app/app_shell.h"
#include "app/command_line.h"
#include "app/program.h"
#include "app/program_options.h"
#include "support/recording_xpl.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct RecordingShell : AppShell {
    QStringList calls;
    QString currentCaption;

    void setCaption(const QString& c) override {
        currentCaption = c;
        calls << u"caption:" + c;
    }
    QString caption() const override { return currentCaption; }
    void setRestoreCaption(const QString& t) override { calls << u"restore:" + t; }
    void showWindow() override { calls << QStringLiteral("show"); }
    void trayAdd(const QString& tip) override { calls << u"trayAdd:" + tip; }
    void trayDelete() override { calls << QStringLiteral("trayDelete"); }
};

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

}  // namespace

class TestProgram : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void startupInOrder();
    void newIdentifier_data();
    void newIdentifier();
    void storedIdentifier_data();
    void storedIdentifier();
    void hideOption_data();
    void hideOption();
    void linkFailuresEndStartup_data();
    void linkFailuresEndStartup();
    void renameWithTray();
    void renameWithoutTray();
    void unwritableFolderKeepsRunning();
    void trayTipIsCaptionCutTo64();

  private:
    Program& load(const QStringList& args = {}, QTime now = QTime(9, 5, 7));

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<RecordingXpl> xpl_;
    std::unique_ptr<RecordingShell> shell_;
    std::unique_ptr<Program> program_;
    QString configDir_;
    bool loaded_ = false;
};

void TestProgram::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    configDir_ = dir_->path();
    xpl_ = std::make_unique<RecordingXpl>();
    shell_ = std::make_unique<RecordingShell>();
    program_.reset();
}

Program& TestProgram::load(const QStringList& args, QTime now) {
    StartupOptions options;
    options.arguments = args;
    options.configDir = configDir_;
    options.clock = [now] { return now; };
    program_ = std::make_unique<Program>(*xpl_, *shell_, options);
    loaded_ = program_->Form_Load();
    return *program_;
}

void TestProgram::startupInOrder() {
    bool encodingReady = false;
    StartupOptions options;
    options.configDir = configDir_;
    options.clock = [] { return QTime(23, 59, 58); };
    options.initUrlEncoding = [&] {
        encodingReady = true;
        QCOMPARE(xpl_->calls.last(), QStringLiteral("StartLink()"));
        QVERIFY(!shell_->calls.contains(QStringLiteral("show")));
    };
    Program program(*xpl_, *shell_, options);
    QVERIFY(program.Form_Load());
    QVERIFY(encodingReady);

    const QString id = QStringLiteral("ORVEN-SKANDO.testhost235958");
    QCOMPARE(
        xpl_->calls,
        (QStringList{u"OpenLink(" + id + u",true,5)", "AddConfigItem(COMMANDS,OPTION,16)",
                     "AddConfigItem(BARCODES,OPTION,16)", "AddConfigItem(SERVER,RECONF,1)",
                     "AddConfigItem(USERNAME,OPTION,1)", "AddConfigItem(PASSWORD,OPTION,1)",
                     "AddConfigItem(INTERACTIVE,OPTION,1)", "AddConfigItem(SERIALNUM,OPTION,1)",
                     "ConfigValue(SERVER)=localhost:8780", "ConfigValue(INTERACTIVE)=Y",
                     "ConfigValue(SERIALNUM)=N", "AddFilter(*.*.*.*.*.*)", "setPassHeartbeats(0)",
                     "setPassConfigMessages(0)", "setPassOwnMessages(0)", "setAppName()",
                     "setAppVersion()", "StartLink()"}));
    const QString caption = u"CueCat  " + id;
    QCOMPARE(shell_->calls,
             (QStringList{u"caption:" + caption, u"restore:" + id, "show", u"trayAdd:" + caption}));
    QCOMPARE(program.SourceName, id);
    QCOMPARE(program.AppTitle, QStringLiteral("CueCat "));
    QCOMPARE(readFile(program.sourceFilePath()), (id + u"\r\n").toUtf8());
}

void TestProgram::newIdentifier_data() {
    QTest::addColumn<QString>("hostText");
    QTest::addColumn<QTime>("now");
    QTest::addColumn<QString>("identifier");
    QTest::newRow("host cut to 10")
        << "averyverylonghostname" << QTime(9, 5, 7) << "ORVEN-SKANDO.averyveryl090507";
    QTest::newRow("short host whole") << "pc" << QTime(0, 0, 0) << "ORVEN-SKANDO.pc000000";
    QTest::newRow("no host") << "" << QTime(13, 14, 15) << "ORVEN-SKANDO.131415";
}

void TestProgram::newIdentifier() {
    QFETCH(QString, hostText);
    QFETCH(QTime, now);
    QFETCH(QString, identifier);
    xpl_->hostText = hostText;
    QCOMPARE(load({}, now).SourceName, identifier);

    // Every later start uses the stored identifier, whatever the time.
    xpl_->hostText = QStringLiteral("otherhost");
    QCOMPARE(load({}, now.addSecs(61)).SourceName, identifier);
}

void TestProgram::storedIdentifier_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("identifier");  // empty: a new one is made
    QTest::newRow("line with CR LF") << QByteArray("ACME-SCAN.kitchen\r\n") << "ACME-SCAN.kitchen";
    QTest::newRow("leading spaces, no line end")
        << QByteArray("   acme-scan.hall") << "acme-scan.hall";
    QTest::newRow("ends at comma") << QByteArray("acme-scan.a1,rest\r\n") << "acme-scan.a1";
    QTest::newRow("quoted field") << QByteArray("  \"acme-scan.q\",x\r\n") << "acme-scan.q";
    QTest::newRow("only first line")
        << QByteArray("acme-scan.one\r\nacme-scan.two\r\n") << "acme-scan.one";
    QTest::newRow("empty file") << QByteArray() << "";
    QTest::newRow("not an identifier") << QByteArray("hello world\r\n") << "";
    QTest::newRow("instance too long") << QByteArray("acme-scan.12345678901234567\r\n") << "";
}

void TestProgram::storedIdentifier() {
    QFETCH(QByteArray, content);
    QFETCH(QString, identifier);
    const QString path = QDir(configDir_).filePath(QStringLiteral("source.cfg"));
    writeFile(path, content);

    Program& program = load();
    if (!identifier.isEmpty()) {
        QCOMPARE(program.SourceName, identifier);
        QCOMPARE(readFile(path), content);  // read, never rewritten at start
        return;
    }
    // Treated as missing: a new identifier is made and written, the old file kept aside.
    QCOMPARE(program.SourceName, QStringLiteral("ORVEN-SKANDO.testhost090507"));
    QCOMPARE(readFile(path), QByteArray("ORVEN-SKANDO.testhost090507\r\n"));
    QCOMPARE(readFile(path + u".bad"), content);
}

void TestProgram::hideOption_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("none") << QStringList() << false;
    QTest::newRow("alone") << QStringList{"/hide"} << true;
    QTest::newRow("capitals after a word") << QStringList{"--headless", "/HIDE"} << true;
    QTest::newRow("before another word") << QStringList{"/Hide", "more"} << true;
    QTest::newRow("letters appended") << QStringList{"/hidden"} << false;
    QTest::newRow("inside a word") << QStringList{"x/hide"} << true;
    // "@" stands for a temporary folder. Values of options are not words.
    QTest::newRow("folder named hide") << QStringList{"--config-dir", "@/hide"} << false;
    QTest::newRow("folder named hide, with =") << QStringList{"--config-dir=@/hide"} << false;
    QTest::newRow("folder, then the word")
        << QStringList{"--config-dir", "@/hide", "/hide"} << true;
    QTest::newRow("after --") << QStringList{"--", "/hide"} << true;
}

void TestProgram::hideOption() {
    QFETCH(QStringList, args);
    QFETCH(bool, hidden);
    for (QString& arg : args) {
        arg.replace(u'@', configDir_);
    }
    ProgramOptions options;
    QString error;
    QVERIFY2(parseProgramOptions(QStringList{"wedgecast"} + args, options, error),
             qPrintable(error));
    QCOMPARE(commandLineHidesTray(options.arguments), hidden);
    Program& program = load(options.arguments);
    QCOMPARE(program.TrayEnabled, !hidden);
    QCOMPARE(shell_->calls.filter(QStringLiteral("trayAdd")).size(), hidden ? 0 : 1);
    program.Form_Unload();
    QCOMPARE(shell_->calls.filter(QStringLiteral("trayDelete")).size(), hidden ? 0 : 1);
}

void TestProgram::linkFailuresEndStartup_data() {
    QTest::addColumn<bool>("openFails");
    QTest::newRow("open fails") << true;
    QTest::newRow("start fails") << false;
}

void TestProgram::linkFailuresEndStartup() {
    QFETCH(bool, openFails);
    xpl_->openResult = !openFails;
    xpl_->startResult = openFails;
    xpl_->error = QStringLiteral("cannot bind 127.0.0.1");
    Program& program = load();
    QVERIFY(!loaded_);
    QVERIFY(program.failure().contains(QStringLiteral("cannot bind 127.0.0.1")));
    QVERIFY(!shell_->calls.contains(QStringLiteral("show")));
    QVERIFY(shell_->calls.filter(QStringLiteral("trayAdd")).isEmpty());
    QCOMPARE(xpl_->calls.filter(QStringLiteral("AddConfigItem")).isEmpty(), openFails);
}

void TestProgram::renameWithTray() {
    Program& program = load();
    shell_->calls.clear();
    program.xPLSys_SourceChanged(QStringLiteral("orven-skando.garage"));
    const QString caption = QStringLiteral("CueCat  orven-skando.garage");
    QCOMPARE(shell_->calls, (QStringList{u"caption:" + caption, "trayDelete",
                                         "restore:orven-skando.garage", u"trayAdd:" + caption}));
    QCOMPARE(readFile(program.sourceFilePath()), QByteArray("orven-skando.garage\r\n"));

    // The next start uses the stored identifier.
    xpl_ = std::make_unique<RecordingXpl>();
    QCOMPARE(load().SourceName, QStringLiteral("orven-skando.garage"));
    QVERIFY(xpl_->calls.first().startsWith(QStringLiteral("OpenLink(orven-skando.garage,")));
}

void TestProgram::renameWithoutTray() {
    Program& program = load({QStringLiteral("/hide")});
    shell_->calls.clear();
    program.xPLSys_SourceChanged(QStringLiteral("orven-skando.attic"));
    QCOMPARE(shell_->calls, QStringList{"caption:CueCat  orven-skando.attic"});
    QCOMPARE(readFile(program.sourceFilePath()), QByteArray("orven-skando.attic\r\n"));
}

void TestProgram::unwritableFolderKeepsRunning() {
    configDir_ = dir_->filePath(QStringLiteral("missing/folder"));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("cannot write .*source.cfg")));
    Program& program = load();
    QCOMPARE(program.SourceName, QStringLiteral("ORVEN-SKANDO.testhost090507"));
    QVERIFY(shell_->calls.contains(QStringLiteral("show")));
}

void TestProgram::trayTipIsCaptionCutTo64() {
    QCOMPARE(trayTip(QString(63, u'x')), QString(63, u'x'));
    QCOMPARE(trayTip(QString(64, u'y')), QString(64, u'y'));
    QCOMPARE(trayTip(QString(70, u'z')), QString(64, u'z'));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
