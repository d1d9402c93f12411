// Headless mode reads standard input without blocking, which sets O_NONBLOCK
// on the open file that the program shares with whoever started it. The real
// program runs here with its standard input on a pipe that this test holds
// too, so the test sees the flag exactly as the next reader of that pipe
// would, after the program has ended in each way it can end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <csignal>

class TestHeadlessStdin : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void flagsRestoredOnExit_data();
    void flagsRestoredOnExit();
};

void TestHeadlessStdin::flagsRestoredOnExit_data() {
    QTest::addColumn<int>("stopSignal");  // 0: end of input
    QTest::addColumn<int>("exitSignal");  // the signal that ended it; 0: exit status 0
    QTest::newRow("end of input") << 0 << 0;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 0;
    QTest::newRow("SIGINT") << int(SIGINT) << 0;
    QTest::newRow("SIGHUP ends it at once") << int(SIGHUP) << int(SIGHUP);
}

void TestHeadlessStdin::flagsRestoredOnExit() {
    QFETCH(int, stopSignal);
    QFETCH(int, exitSignal);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Heartbeats go to a port of our own on loopback, never a fixed one.
    QUdpSocket xplPort;
    QVERIFY(xplPort.bind(QHostAddress::LocalHost, 0));

    int input[2];
    QVERIFY(::pipe2(input, O_CLOEXEC) == 0);
    const int before = ::fcntl(input[0], F_GETFL);
    QVERIFY(before >= 0 && (before & O_NONBLOCK) == 0);

    const QByteArray errFile = QFile::encodeName(dir.filePath(QStringLiteral("stderr.txt")));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const QByteArray port = QByteArray::number(xplPort.localPort());
    const QByteArray configDir = QFile::encodeName(dir.path());
    const char* args[] = {WEDGECAST_BINARY, "--headless",          "--xpl-interface",
                          "127.0.0.1",      "--xpl-port",          port.constData(),
                          "--config-dir",   configDir.constData(), nullptr};
    // The signals act as they would in a terminal, even when this test runs
    // with some of them ignored or blocked (nohup, a background job).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t stopSignals;
    sigemptyset(&none);
    sigemptyset(&stopSignals);
    for (const int number : {SIGHUP, SIGINT, SIGTERM}) {
        sigaddset(&stopSignals, number);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stopSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, WEDGECAST_BINARY, &actions, &attributes,
                                      const_cast<char**>(args), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    QCOMPARE(spawned, 0);
    const auto errors = [&] {
        QFile file(QString::fromLocal8Bit(errFile));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    // The program has its reader once the flag shows on our end of the pipe.
    const bool reading =
        QTest::qWaitFor([&] { return (::fcntl(input[0], F_GETFL) & O_NONBLOCK) != 0; }, 20000);
    if (stopSignal == 0) {
        ::close(input[1]);
    } else {
        ::kill(pid, stopSignal);
    }
    int status = 0;
    const bool ended =
        QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    const int after = ::fcntl(input[0], F_GETFL);
    ::close(input[0]);
    if (stopSignal != 0) {
        ::close(input[1]);
    }

    QVERIFY2(reading, errors().constData());
    QVERIFY2(ended, errors().constData());
    if (exitSignal == 0) {
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, errors().constData());
    } else {
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), exitSignal);
    }
    QCOMPARE(after, before);
}

QTEST_GUILESS_MAIN(TestHeadlessStdin)
#include "tst_headless_stdin.moc"
