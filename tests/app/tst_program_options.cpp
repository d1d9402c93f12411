// The program's options from its command line and its settings file
// (wedgecast.conf in the configuration folder): file values are checked as
// command-line ones are, errors name the file and line, the command line wins.
#include "app/command_line.h"
#include "app/program_options.h"
#include "app/settings_file.h"

#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

class TestProgramOptions : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void settingsFile_data();
    void settingsFile();
    void systemFolders_data();
    void systemFolders();
    void passwordReadableByOthersWarns_data();
    void passwordReadableByOthersWarns();

    // moc needs the slots in a section of their own.
    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    QString withDir(QString text) const { return text.replace("$DIR", dir_->path()); }
    void writeSettings(const QString& text);
    bool parse(const QStringList& extra, ProgramOptions& options, QString& error);

    std::unique_ptr<QTemporaryDir> dir_;
};

namespace {

// The options as "name=value" pairs, for comparing the ones a row names.
QMap<QString, QString> summary(const ProgramOptions& options) {
    const XplNetworkSettings& xpl = options.xpl;
    const MqttSettings& mqtt = options.mqtt;
    return {
        {"xpl", xpl.interfaceAddress.toString() + u'/' + xpl.broadcastAddress.toString() + u':' +
                    QString::number(xpl.port)},
        {"input", options.readers.join(u',')},
        {"layout",
         options.reader.layout +
             (options.reader.variant.isEmpty() ? QString() : u':' + options.reader.variant)},
        {"terminator",
         options.reader.terminator == ReaderOptions::Terminator::Tab ? "tab" : "enter"},
        {"debounce", QString::number(options.reader.debounceMs)},
        {"mqtt", mqtt.enabled() ? mqtt.describe() : "off"},
        {"ca", mqtt.caFile},
        {"password", mqtt.password},
        {"prefix", mqtt.topicPrefix},
        {"discovery", mqtt.discoveryPrefix},
        {"remote", xplRemoteConfigName(options.remoteConfig)},
    };
}

}  // namespace

void TestProgramOptions::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QFile password(dir_->filePath("password"));
    QVERIFY(password.open(QIODevice::WriteOnly));
    password.write("hunter2\n");
}

void TestProgramOptions::writeSettings(const QString& text) {
    QFile file(dir_->filePath(SettingsFile::kFileName));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(withDir(text).toUtf8());
}

bool TestProgramOptions::parse(const QStringList& extra, ProgramOptions& options, QString& error) {
    return parseProgramOptions(QStringList{"wedgecast", "--config-dir", dir_->path()} + extra,
                               options, error);
}

void TestProgramOptions::settingsFile_data() {
    QTest::addColumn<QString>("file");  // null: no file
    QTest::addColumn<QStringList>("commandLine");
    // "name=value" of the options that matter, or "error=" and how it starts.
    QTest::addColumn<QStringList>("expected");

    const QString at = "$DIR/wedgecast.conf line ";
    QTest::newRow("no file") << QString() << QStringList{}
                             << QStringList{"input=", "mqtt=off", "debounce=0", "remote=all"};
    QTest::newRow("remote configuration from the file")
        << "xpl-remote-config = Safe\n"
        << QStringList{} << QStringList{"remote=safe"};
    QTest::newRow("remote configuration: the command line wins")
        << "xpl-remote-config = off\n"
        << QStringList{"--xpl-remote-config", "all"} << QStringList{"remote=all"};
    QTest::newRow("remote configuration: the last of the command line wins")
        << QString() << QStringList{"--xpl-remote-config", "safe", "--xpl-remote-config", "off"}
        << QStringList{"remote=off"};
    QTest::newRow("remote configuration: a bad value")
        << "mqtt-prefix = a\nxpl-remote-config = none\n"
        << QStringList{}
        << QStringList{"error=" + at + "2: --xpl-remote-config: all, safe or off, not none"};
    QTest::newRow("comments, blank lines, spaces")
        << "# for the service\n\n   mqtt   =   mqtt://127.0.0.1:1884  \n  # input = x\n"
        << QStringList{} << QStringList{"mqtt=mqtt://127.0.0.1:1884", "input="};
    QTest::newRow("every setting")
        << "xpl-interface = 127.0.0.1\nxpl-broadcast = 127.0.0.1\nxpl-port = 4000\n"
           "input = /dev/input/event3\ninput = $DIR/scan.events\n"
           "input-layout = de:nodeadkeys\ninput-terminator = tab\ninput-debounce = 250\n"
           "mqtt = mqtts://scanner@127.0.0.1\nmqtt-ca = $DIR/password\n"
           "mqtt-password-file = $DIR/password\nmqtt-prefix = home/scans/\n"
           "mqtt-discovery-prefix =\n"
        << QStringList{}
        << QStringList{"xpl=127.0.0.1/127.0.0.1:4000",
                       "input=/dev/input/event3,$DIR/scan.events",
                       "layout=de:nodeadkeys",
                       "terminator=tab",
                       "debounce=250",
                       "mqtt=mqtts://scanner@127.0.0.1:8883",
                       "ca=$DIR/password",
                       "password=hunter2",
                       "prefix=home/scans",
                       "discovery="};
    QTest::newRow("command line wins, inputs as a whole")
        << "mqtt-prefix = file\ninput = a\ninput = b\nxpl-interface = 127.0.0.1\nxpl-port = 4000\n"
        << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "cmd", "--input", "c"}
        << QStringList{"prefix=cmd", "input=c", "xpl=127.0.0.1/127.255.255.255:4000",
                       "mqtt=mqtt://127.0.0.1:1883"};
    QTest::newRow("file and command line together")
        << "mqtt-password-file = $DIR/password\n"
        << QStringList{"--mqtt", "mqtt://scanner@127.0.0.1"} << QStringList{"password=hunter2"};
    QTest::newRow("a line the command line replaces is not used")
        << "input-debounce = soon\n"
        << QStringList{"--input-debounce", "5"} << QStringList{"debounce=5"};

    QTest::newRow("unknown setting")
        << "mqtt = mqtt://h\nmqtt-url = x\n"
        << QStringList{} << QStringList{"error=" + at + "2: unknown setting 'mqtt-url'"};
    QTest::newRow("key with dashes")
        << "--mqtt = mqtt://h\n"
        << QStringList{} << QStringList{"error=" + at + "1: unknown setting '--mqtt'"};
    QTest::newRow("config-dir is no setting")
        << "config-dir = /tmp\n"
        << QStringList{} << QStringList{"error=" + at + "1: unknown setting 'config-dir'"};
    QTest::newRow("no equals sign")
        << "\n\nmqtt mqtt://h\n"
        << QStringList{} << QStringList{"error=" + at + "3: expected key = value"};
    QTest::newRow("set twice") << "mqtt-prefix = a\n# b\nmqtt-prefix = c\n"
                               << QStringList{}
                               << QStringList{"error=" + at +
                                              "3: mqtt-prefix is set twice (first on line 1)"};
    QTest::newRow("bad number")
        << "input-debounce = soon\n"
        << QStringList{}
        << QStringList{"error=" + at + "1: --input-debounce: milliseconds from 0 to 3600000"};
    QTest::newRow("bad port") << "xpl-interface = 127.0.0.1\nxpl-port = 70000\n"
                              << QStringList{}
                              << QStringList{"error=" + at + "2: invalid --xpl-port value '70000'"};
    QTest::newRow("bad address, password not shown")
        << "mqtt-prefix = a\nmqtt = mqtt://scanner:hunter2@broker/path\n"
        << QStringList{} << QStringList{"error=" + at + "2: invalid --mqtt address"};
    QTest::newRow("a setting that needs another")
        << "mqtt-ca = $DIR/password\n"
        << QStringList{} << QStringList{"error=" + at + "1: --mqtt-ca needs --mqtt URL"};
    QTest::newRow("a bad command line is not the file's fault")
        << "mqtt-prefix = a\n"
        << QStringList{"--input-debounce", "x"}
        << QStringList{"error=--input-debounce: milliseconds"};
}

void TestProgramOptions::settingsFile() {
    QFETCH(QString, file);
    QFETCH(QStringList, commandLine);
    QFETCH(QStringList, expected);
    if (!file.isNull()) {
        writeSettings(file);
    }
    ProgramOptions options;
    QString error;
    const bool ok = parse(commandLine, options, error);
    QVERIFY(!error.contains("hunter2"));
    if (expected.first().startsWith("error=")) {
        QVERIFY(!ok);
        const QString wanted = withDir(expected.first().sliced(6));
        QVERIFY2(error.startsWith(wanted), qPrintable(error));
        return;
    }
    QVERIFY2(ok, qPrintable(error));
    const QMap<QString, QString> got = summary(options);
    for (const QString& pair : std::as_const(expected)) {
        const QString name = pair.section(u'=', 0, 0);
        QCOMPARE(name + u'=' + got.value(name), withDir(pair));
    }
}

void TestProgramOptions::systemFolders_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("system");
    QTest::newRow("/usr/bin") << "/usr/bin" << true;
    QTest::newRow("/usr/local/bin") << "/usr/local/bin" << true;
    QTest::newRow("/opt/wedgecast/bin") << "/opt/wedgecast/bin" << true;
    QTest::newRow("/bin") << "/bin" << true;
    QTest::newRow("/usr/bin/../bin") << "/usr/bin/../bin" << true;
    QTest::newRow("/usrlocal/bin") << "/usrlocal/bin" << false;
    QTest::newRow("a build tree") << "/home/me/wedgecast/build/src/app" << false;
    QTest::newRow("a folder of its own") << "/srv/scanner" << false;
}

// The program's own folder holds its settings only outside system prefixes:
// an installed program run by root never writes into /usr/bin.
void TestProgramOptions::systemFolders() {
    QFETCH(QString, folder);
    QFETCH(bool, system);
    QCOMPARE(isSystemFolder(folder), system);
    const QString chosen = chooseConfigDir(QString(), folder);
    if (system) {
        QVERIFY2(!chosen.startsWith(folder) && chosen.endsWith(QStringLiteral("/wedgecast")),
                 qPrintable(chosen));
    }
    QCOMPARE(chooseConfigDir(QString(), dir_->path()), dir_->path());
}

void TestProgramOptions::passwordReadableByOthersWarns_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("warns");

    const QString password = "mqtt = mqtt://scanner:hunter2@127.0.0.1\n";
    QTest::newRow("owner only") << password << 0600 << false;
    QTest::newRow("group may read") << password << 0640 << true;
    QTest::newRow("anyone may read") << password << 0644 << true;
    QTest::newRow("no password") << "mqtt = mqtt://scanner@127.0.0.1\n" << 0644 << false;
    QTest::newRow("password in its own file")
        << "mqtt = mqtt://scanner@127.0.0.1\nmqtt-password-file = $DIR/password\n"
        << 0644 << false;
}

void TestProgramOptions::passwordReadableByOthersWarns() {
    QFETCH(QString, file);
    QFETCH(int, mode);
    QFETCH(bool, warns);
    writeSettings(file);
    const QString path = dir_->filePath(SettingsFile::kFileName);
    QVERIFY(QFile::setPermissions(
        path, QFileDevice::Permissions((mode & 0400 ? QFileDevice::ReadOwner : 0) |
                                       QFileDevice::WriteOwner |
                                       (mode & 0040 ? QFileDevice::ReadGroup : 0) |
                                       (mode & 0004 ? QFileDevice::ReadOther : 0))));
    ProgramOptions options;
    QString error;
    QVERIFY2(parse({}, options, error), qPrintable(error));
    QCOMPARE(options.warnings.size(), warns ? 1 : 0);
    if (warns) {
        QVERIFY(options.warnings.first().contains(path));
        QVERIFY(options.warnings.first().contains("chmod 600"));
        QVERIFY(!options.warnings.first().contains("hunter2"));
    }
}

QTEST_GUILESS_MAIN(TestProgramOptions)
#include "tst_program_options.moc"
