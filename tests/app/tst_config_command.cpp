// "wedgecast config", run as the real program: against a folder whose program
// is not running (the settings file is written), and against a running
// headless program, which applies a change at once.
#include "input/event_stream.h"
#include "tools/scripted_http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

namespace {

constexpr int kWaitMs = 20000;
constexpr char kSecret[] = "s3cret-pass";

struct Result {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

Result config(const QString& folder, const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(WEDGECAST_BINARY), QStringList{"config", "--config-dir", folder} + args);
    if (!p.waitForFinished(kWaitMs) || p.exitStatus() != QProcess::NormalExit) {
        return {};
    }
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TestConfigCommand : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void storedFolder_data();
    void storedFolder();
    void runningProgramAppliesAtOnce_data();
    void runningProgramAppliesAtOnce();
};

void TestConfigCommand::storedFolder_data() {
    QTest::addColumn<QStringList>("before");  // a change made first (none when empty)
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("outHas");
    QTest::addColumn<QString>("errHas");
    QTest::addColumn<QString>("item");   // read back afterwards
    QTest::addColumn<QString>("value");  // its values, one per line

    const QStringList none;
    const QString longValue(300, u'x');
    QStringList seventeen{"barcodes"};
    for (int i = 1; i <= 17; ++i) {
        seventeen.append(QString::number(i));
    }

    QTest::newRow("list a fresh folder: defaults, every item")
        << none << none << 0
        << "newconf=\ninterval=5\ngroup=\nfilter=\ncommands=\nbarcodes=\n"
           "server=localhost:8780\nusername=\npassword=\ninteractive=Y\nserialnum=N\n"
        << ""
        << "serialnum"
        << "N\n";
    QTest::newRow("get, any letter case")
        << none << QStringList{"SeRvEr"} << 0 << "localhost:8780\n"
        << ""
        << "server"
        << "localhost:8780\n";
    QTest::newRow("set a single value")
        << none << QStringList{"SERVER", "127.0.0.1:9"} << 0 << "next start"
        << ""
        << "server"
        << "127.0.0.1:9\n";
    QTest::newRow("several values, an empty one keeps its position")
        << none << QStringList{"barcodes", "111", "", "333"} << 0 << ""
        << ""
        << "barcodes"
        << "111\n\n333\n";
    QTest::newRow("replace a multi-valued item")
        << QStringList{"commands", "a", "b", "c"} << QStringList{"commands", "z"} << 0 << ""
        << ""
        << "commands"
        << "z\n";
    QTest::newRow("--clear empties it")
        << QStringList{"barcodes", "111", "222"} << QStringList{"barcodes", "--clear"} << 0 << ""
        << ""
        << "barcodes"
        << "\n";
    QTest::newRow("empty value turns lookups off") << none << QStringList{"server", ""} << 0 << ""
                                                   << ""
                                                   << "server"
                                                   << "\n";
    QTest::newRow("value starting with - after --")
        << none << QStringList{"barcodes", "--", "-5"} << 0 << ""
        << ""
        << "barcodes"
        << "-5\n";
    QTest::newRow("interval and instance name")
        << QStringList{"interval", "12"} << QStringList{"newconf", "Kitchen"} << 0 << ""
        << ""
        << "newconf"
        << "kitchen\n";
    QTest::newRow("filter as a configuration tool sends it")
        << none << QStringList{"filter", "XPL-CMND.*.*.*.*.*", "*.*.*.*.hbeat.*"} << 0 << ""
        << ""
        << "filter"
        << "xpl-cmnd.*.*.*.*.*\n*.*.*.*.hbeat.*\n";
    QTest::newRow("password is shown masked")
        << QStringList{"password", kSecret} << none << 0 << "password=********\n"
        << ""
        << "password"
        << "********\n";

    QTest::newRow("refused: over 255 bytes")
        << QStringList{"server", "db:1"} << QStringList{"server", longValue} << 1 << ""
        << "server value 1 (over 255 bytes)"
        << "server"
        << "db:1\n";
    QTest::newRow("refused: two lines")
        << QStringList{"username", "me"} << QStringList{"username", "a\nb"} << 1 << ""
        << "username value 1 (more than one line)"
        << "username"
        << "me\n";
    QTest::newRow("refused: 17 barcodes") << QStringList{"barcodes", "1"} << seventeen << 1 << ""
                                          << "barcodes beyond its 16"
                                          << "barcodes"
                                          << "1\n";
    QTest::newRow("refused: interval out of range")
        << none << QStringList{"interval", "61"} << 1 << ""
        << "heartbeat interval"
        << "interval"
        << "5\n";
    QTest::newRow("refused: invalid instance name")
        << QStringList{"newconf", "hall"} << QStringList{"newconf", "no spaces"} << 1 << ""
        << "not a valid instance name"
        << "newconf"
        << "hall\n";
    QTest::newRow("refused: one bad value of several")
        << QStringList{"group", "lights"} << QStringList{"group", "upstairs", "bad group!"} << 1
        << ""
        << "group value"
        << "group"
        << "xpl-group.lights\n";
    QTest::newRow("unknown item") << none << QStringList{"colour", "red"} << 1 << ""
                                  << "no item colour"
                                  << ""
                                  << "";
    QTest::newRow("--clear with values") << none << QStringList{"server", "x", "--clear"} << 1 << ""
                                         << "--clear takes no values"
                                         << ""
                                         << "";
}

void TestConfigCommand::storedFolder() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, outHas);
    QFETCH(QString, errHas);
    QFETCH(QString, item);
    QFETCH(QString, value);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString settings = dir.filePath(QStringLiteral("xpl-settings.json"));
    if (!before.isEmpty()) {
        const Result made = config(dir.path(), before);
        QVERIFY2(made.status == 0, made.err.constData());
    }
    const QByteArray settingsBefore = fileBytes(settings);

    const Result result = config(dir.path(), args);
    QVERIFY2(result.status == status, result.err.constData());
    QVERIFY2(result.out.contains(outHas.toUtf8()), result.out.constData());
    QVERIFY2(result.err.contains(errHas.toUtf8()), result.err.constData());
    QVERIFY(!result.out.contains(kSecret) && !result.err.contains(kSecret));
    if (status != 0) {
        QCOMPARE(fileBytes(settings), settingsBefore);  // nothing changed
    }
    if (QFile::exists(settings)) {
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(settings).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, 0600u);  // it holds the password
    }
    if (!item.isEmpty()) {
        const Result read = config(dir.path(), {item});
        QCOMPARE(read.status, 0);
        QCOMPARE(QString::fromUtf8(read.out), value);
    }
}

void TestConfigCommand::runningProgramAppliesAtOnce_data() {
    QTest::addColumn<bool>("headless");
    QTest::newRow("headless") << true;
    QTest::newRow("window") << false;
}

// A running program takes the change at once: the next scan's lookup goes to
// the server just named. Refused values change nothing there either. Scans
// come from a reader capture written into a FIFO, as with a window there is
// no standard input to type into.
void TestConfigCommand::runningProgramAppliesAtOnce() {
    QFETCH(bool, headless);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QUdpSocket xplPort;  // heartbeats go to a port of our own, never a fixed one
    QVERIFY(xplPort.bind(QHostAddress::LocalHost, 0));
    ScriptedHttpServer database;
    QVERIFY2(database.listen(), qPrintable(database.errorString()));
    database.defaultReply = ScriptedReply::text("<html><body>Blue Widget</body></html>");
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("reader.events")));
    QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
    // Held open for writing from the start, so the reader never sees its end.
    const int reader = ::open(fifo.constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(reader >= 0);
    const auto closeReader = qScopeGuard([reader] { ::close(reader); });

    QVERIFY(config(dir.path(), {"server", "127.0.0.1:1"}).status == 0);  // nothing listens there
    QProcess program;
    QStringList args{
        "--xpl-interface", "127.0.0.1", "--xpl-port", QString::number(xplPort.localPort()),
        "--config-dir",    dir.path(),  "--input",    QFile::decodeName(fifo)};
    if (headless) {
        args.prepend(QStringLiteral("--headless"));
    }
    program.start(QStringLiteral(WEDGECAST_BINARY), args);
    const auto stop = qScopeGuard([&program] {
        program.terminate();
        if (!program.waitForFinished(kWaitMs)) {
            program.kill();
            program.waitForFinished();
        }
    });
    // It holds the folder once it has written source.cfg.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(QStringLiteral("source.cfg"))) ||
                                 program.state() == QProcess::NotRunning,
                             kWaitMs);
    QCOMPARE(program.state(), QProcess::Running);

    const Result set = config(dir.path(), {"server", database.hostPort()});
    QVERIFY2(set.status == 0, set.err.constData());
    QVERIFY2(set.out.contains("running program"), set.out.constData());

    const QByteArray scan = EventStream().us(QStringLiteral("73513537")).enter().data();
    QCOMPARE(::write(reader, scan.constData(), scan.size()), scan.size());
    QTRY_VERIFY_WITH_TIMEOUT(!database.requestLines.isEmpty(), kWaitMs);
    QCOMPARE(database.requestLines.first(), QByteArray("GET /?73513537 HTTP/1.1"));
    if (headless) {
        QByteArray reports;
        QTRY_VERIFY2_WITH_TIMEOUT(
            (reports += program.readAllStandardOutput()).contains("product=Blue Widget"),
            reports.constData(), kWaitMs);
    }

    // The running program stored it too, and answers for its items.
    const Result listed = config(dir.path(), {"server"});
    QCOMPARE(listed.status, 0);
    QCOMPARE(listed.out, database.hostPort().toUtf8() + '\n');
    const Result refused = config(dir.path(), {"server", QString(300, u'x')});
    QCOMPARE(refused.status, 1);
    QVERIFY(refused.err.contains("server value 1 (over 255 bytes)"));
    QCOMPARE(config(dir.path(), {"server"}).out, database.hostPort().toUtf8() + '\n');
    QVERIFY(fileBytes(dir.filePath(QStringLiteral("xpl-settings.json")))
                .contains(database.hostPort().toUtf8()));
}

QTEST_GUILESS_MAIN(TestConfigCommand)
#include "tst_config_command.moc"
