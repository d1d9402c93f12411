// The headless program with readers, run as a process: what it says and how
// it ends when a reader cannot be read, when it is waited for, when the locale
// has no compose table of its own, and when it is stopped inside a record.
// It runs in a session of its own, without a controlling terminal, as the
// service does.
#include "input/event_stream.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

namespace {

constexpr int kWaitMs = 20'000;

// x ^ e ´ e y on a German keyboard (^ and ´ are dead keys there, y is on Z).
QByteArray germanDeadKeys() {
    return EventStream()
        .tap(KEY_X)
        .tap(KEY_GRAVE)
        .tap(KEY_E)
        .tap(KEY_EQUAL)
        .tap(KEY_E)
        .tap(KEY_Z)
        .enter()
        .data();
}

}  // namespace

class TestReaderStartup : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void startup_data();
    void startup();
};

void TestReaderStartup::startup_data() {
    // Arguments after the xPL and folder options; CAPTURE is a file holding
    // `capture`, FIFO a FIFO the test holds open and has written it into.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("capture");
    QTest::addColumn<QByteArray>("lang");  // empty: LANG as the test has it
    // The exit status; -1: it keeps running until SIGTERM, sent once `waitFor`
    // shows on its standard output or error, and then it ends with 0.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("waitFor");
    QTest::addColumn<QStringList>("stderrOnce");  // each said exactly once
    QTest::addColumn<QString>("stdoutHas");

    for (const char* lang : {"de_DE", "de_DE@euro", "en_US", "pt_BR.UTF-8"}) {
        QTest::addRow("dead keys with LANG=%s give the reader's barcode", lang)
            << QStringList{"--input-layout", "de", "--input", "CAPTURE"} << germanDeadKeys()
            << QByteArray(lang) << 0 << QString() << QStringList{}
            << QStringLiteral("barcode=x\u00ea\u00e9y;");
    }
    QTest::newRow("a mistyped capture file is an error at start")
        << QStringList{"--input", "scna.events"} << QByteArray() << QByteArray() << 2 << QString()
        << QStringList{"wedgecast: input scna.events: no such device or file"} << QString();
    QTest::newRow("a missing link under /dev is waited for, and said so")
        << QStringList{"--input", "/dev/input/by-id/usb-No_Such_Reader-event-kbd"} << QByteArray()
        << QByteArray() << -1 << "running headless"
        << QStringList{"wedgecast: input /dev/input/by-id/usb-No_Such_Reader-event-kbd: not "
                       "plugged in; waiting for it"}
        << QString();
    QTest::newRow("an unknown layout is a usage error, also with auto")
        << QStringList{"--input", "auto", "--input-layout", "zz"} << QByteArray() << QByteArray()
        << 2 << QString()
        << QStringList{"wedgecast: --input-layout: unknown keyboard layout \"zz\""} << QString();
    QTest::newRow("an unknown variant is a usage error, said once for two readers")
        << QStringList{"--input", "CAPTURE", "--input", "FIFO", "--input-layout", "us:nosuch"}
        << QByteArray() << QByteArray() << 2 << QString()
        << QStringList{"unknown keyboard layout \"us:nosuch\""} << QString();
    QTest::newRow("every input failed for good")
        << QStringList{"--input", "/dev/null", "--input", "scna.events"} << QByteArray()
        << QByteArray() << 2 << QString()
        << QStringList{"wedgecast: input /dev/null: not an input device",
                       "wedgecast: input scna.events: no such device or file"}
        << QString();
    QTest::newRow("one input failed, the other is read")
        << QStringList{"--input", "/dev/null", "--input", "CAPTURE"}
        << EventStream().us("12345670").enter().data() << QByteArray() << 0 << QString()
        << QStringList{"wedgecast: input /dev/null: not an input device"}
        << QStringLiteral("barcode=12345670;");
    QTest::newRow("a terminal is not an input device")
        << QStringList{"--input", "/dev/tty"} << QByteArray() << QByteArray() << 2 << QString()
        << QStringList{"wedgecast: input /dev/tty: not an input device"} << QString();
    QTest::newRow("SIGTERM inside a record says it is dropped")
        << QStringList{"--input", "FIFO"} << EventStream().us("12345670").enter().us("40063").data()
        << QByteArray() << -1 << "barcode=12345670;"
        << QStringList{"FIFO: a scan is dropped, cut off before its end (1 so far)"} << QString();
    QTest::newRow("without a udev daemon auto says hot-plug is unavailable")
        << QStringList{"--input", "auto"} << QByteArray() << QByteArray() << -1
        << "running headless"
        << QStringList{"wedgecast: hot-plug is unavailable: no udev daemon is running"}
        << QString();
}

void TestReaderStartup::startup() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, capture);
    QFETCH(QByteArray, lang);
    QFETCH(int, exitCode);
    QFETCH(QString, waitFor);
    QFETCH(QStringList, stderrOnce);
    QFETCH(QString, stdoutHas);
    if (stderrOnce.value(0).contains(u"hot-plug") &&
        QFile::exists(QStringLiteral("/run/udev/control"))) {
        QSKIP("a udev daemon runs on this machine");
    }

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QUdpSocket xplPort;  // heartbeats go to a port of our own, never a fixed one
    QVERIFY(xplPort.bind(QHostAddress::LocalHost, 0));
    int fifoFd = -1;
    const auto closeFifo = qScopeGuard([&fifoFd] {
        if (fifoFd >= 0) {
            ::close(fifoFd);
        }
    });
    for (QString& arg : args) {
        if (arg == u"CAPTURE") {
            arg = dir.filePath(QStringLiteral("reader.events"));
            QFile file(arg);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(capture) == capture.size());
        } else if (arg == u"FIFO") {
            arg = dir.filePath(QStringLiteral("fifo.events"));
            const QByteArray path = QFile::encodeName(arg);
            QVERIFY(::mkfifo(path.constData(), 0600) == 0);
            // Held open for writing, so the reader never sees its end.
            fifoFd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
            QVERIFY(fifoFd >= 0);
            QCOMPARE(::write(fifoFd, capture.constData(), capture.size()), capture.size());
        }
    }
    for (QString& line : stderrOnce) {
        line.replace(QStringLiteral("FIFO"), dir.filePath(QStringLiteral("fifo.events")));
    }

    QProcess program;
    program.setWorkingDirectory(dir.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    if (!lang.isEmpty()) {
        environment.remove(QStringLiteral("LC_ALL"));
        environment.remove(QStringLiteral("LC_CTYPE"));
        environment.insert(QStringLiteral("LANG"), QString::fromLatin1(lang));
    }
    program.setProcessEnvironment(environment);
    // No controlling terminal, as under systemd.
    program.setChildProcessModifier([] { ::setsid(); });
    program.start(QStringLiteral(WEDGECAST_BINARY),
                  QStringList{"--headless", "--xpl-interface", "127.0.0.1", "--xpl-port",
                              QString::number(xplPort.localPort()), "--config-dir", dir.path()} +
                      args);
    QVERIFY2(program.waitForStarted(kWaitMs), qPrintable(program.errorString()));
    program.closeWriteChannel();  // standard input ends at once, as the service's does
    const auto stop = qScopeGuard([&program] {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
        }
    });

    QByteArray out;
    QByteArray err;
    const auto readAll = [&] {
        out += program.readAllStandardOutput();
        err += program.readAllStandardError();
    };
    const auto both = [&]() -> QByteArray { return out + err; };
    if (exitCode < 0) {
        QTRY_VERIFY2_WITH_TIMEOUT((readAll(), both().contains(waitFor.toUtf8()) ||
                                                  program.state() == QProcess::NotRunning),
                                  both().constData(), kWaitMs);
        QCOMPARE(program.state(), QProcess::Running);
        program.terminate();
    }
    QVERIFY2(program.waitForFinished(kWaitMs), both().constData());
    readAll();
    QVERIFY2(
        program.exitStatus() == QProcess::NormalExit && program.exitCode() == qMax(exitCode, 0),
        QByteArray(QByteArray::number(program.exitCode()) + ": " + err).constData());
    for (const QString& line : std::as_const(stderrOnce)) {
        QVERIFY2(err.count(line.toUtf8()) == 1,
                 QByteArray(line.toUtf8() + " in:\n" + err).constData());
    }
    if (!stdoutHas.isEmpty()) {
        QVERIFY2(out.contains(stdoutHas.toUtf8()), both().constData());
    }
}

QTEST_GUILESS_MAIN(TestReaderStartup)
#include "tst_reader_startup.moc"
