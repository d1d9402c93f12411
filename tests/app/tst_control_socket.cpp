// The program's control socket and lock file, with the real program as a
// process: where the socket goes without XDG_RUNTIME_DIR, requests that are
// not ours, idle clients and a full descriptor table, a lock file that is a
// symbolic link, and values the config command reads from standard input.
#include "support/stop_processes.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Shared timeout in milliseconds for every wait here: process start and finish, socket connects
// and reads, and each QTRY polling loop.
constexpr int kWaitMs = 20000;

// The default status of -1 stands for a command that did not finish normally, because config
// returns an empty Result then, so any comparison with 0 or 1 fails.
struct Result {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Binding port 0 lets the kernel pick an unused local port, which is then read back. The socket
// closes on return, so the port is only likely to be free when the program binds it later.
quint16 freeUdpPort() {
    QUdpSocket socket;
    socket.bind(QHostAddress::LocalHost, 0);
    return socket.localPort();
}

// Gives an empty array for a missing or unreadable file, so callers treat a file that is absent
// the same as one that is empty.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Uses lstat rather than stat, so a symbolic link reports its own mode and not its target's. A
// missing path gives 0, which makes the 0700 and 0600 comparisons fail instead of pass.
mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

// The control socket a running program names in its lock file.
QString socketOf(const QString& folder) {
    // Takes the part after the first line end. For content "A\nB\n" the split gives "A", "B" and
    // "" and returns "B". Content with no line end gives one part and an empty string, which
    // listens reads as not yet listening.
    const QList<QByteArray> lines =
        fileBytes(folder + QStringLiteral("/wedgecast.lock")).split('\n');
    return lines.size() > 1 ? QFile::decodeName(lines.at(1)) : QString();
}

}  // namespace

// Each test function gets a fresh temporary folder, environment and UDP port from init. Every
// program it starts is kept in processes_ and stopped by cleanup.
class TestControlSocket : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void socketFolder_data();
    void socketFolder();
    void requestsNotOursChangeNothing_data();
    void requestsNotOursChangeNothing();
    void idleClientsAreDropped();
    void acceptFailureIsSurvived();
    void lockFileLinkIsRefused_data();
    void lockFileLinkIsRefused();
    void valuesFromStandardInput_data();
    void valuesFromStandardInput();

    // moc needs the slots in a section of their own.
    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    // The QProcess is owned by processes_, so the returned pointer stays valid until cleanup stops
    // and frees it.
    QProcess* start(const QString& folder);
    // Runs the config subcommand to completion, writing input to its standard input first.
    Result config(const QString& folder, const QStringList& args, const QByteArray& input = {});
    // Once the program holds the folder and listens (its lock names its socket).
    bool listens(QProcess* program, const QString& folder);
    // Sends one request line over the socket named in the lock file and returns the first answer
    // line, or an empty array if it cannot connect.
    QByteArray ask(const QString& folder, const QByteArray& line);

    // Held by pointer so init can make a new folder for each test and cleanup can delete it once
    // the processes are gone.
    std::unique_ptr<QTemporaryDir> dir_;
    // Reloaded from the system environment by init, so TMPDIR and XDG_RUNTIME_DIR edits from one
    // row do not carry into the next. An edit affects only processes started after it.
    QProcessEnvironment env_;
    // Each QProcess sits behind a unique_ptr, so pointers returned by start survive the vector
    // growing.
    std::vector<std::unique_ptr<QProcess>> processes_;
    quint16 port_ = 0;
};

void TestControlSocket::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    env_ = QProcessEnvironment::systemEnvironment();
    port_ = freeUdpPort();
}

// Stops the programs before deleting the folder, because they keep their lock file and socket
// inside it.
void TestControlSocket::cleanup() {
    stopProcesses(processes_, kWaitMs);
    dir_.reset();
}

QProcess* TestControlSocket::start(const QString& folder) {
    // The process is stored before it is started, so cleanup stops it even when a check fails
    // partway through a test.
    auto& process = processes_.emplace_back(std::make_unique<QProcess>());
    // The environment is copied at this point, so later changes to env_ do not reach this process.
    process->setProcessEnvironment(env_);
    // Standard input stays open: the headless program runs until it is stopped.
    process->start(QStringLiteral(WEDGECAST_BINARY),
                   {"--headless", "--xpl-interface", "127.0.0.1", "--xpl-port",
                    QString::number(port_), "--config-dir", folder});
    return process.get();
}

Result TestControlSocket::config(const QString& folder, const QStringList& args,
                                 const QByteArray& input) {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.start(QStringLiteral(WEDGECAST_BINARY), QStringList{"config", "--config-dir", folder} + args);
    // Closing the write channel after the write gives the command end of input, so a command
    // reading "-" never waits for more. With empty input it sees end of input at once.
    p.write(input);
    p.closeWriteChannel();
    // A timeout or crash yields the default Result with status -1.
    if (!p.waitForFinished(kWaitMs) || p.exitStatus() != QProcess::NormalExit) {
        return {};
    }
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

// Waits until the process exits or the lock file names a socket. It returns true only if the
// process is still running, so an early exit fails at once rather than after the full timeout.
bool TestControlSocket::listens(QProcess* program, const QString& folder) {
    return QTest::qWaitFor(
               [&] {
                   return program->state() == QProcess::NotRunning || !socketOf(folder).isEmpty();
               },
               kWaitMs) &&
           program->state() == QProcess::Running;
}

QByteArray TestControlSocket::ask(const QString& folder, const QByteArray& line) {
    QLocalSocket socket;
    socket.connectToServer(socketOf(folder));
    if (!socket.waitForConnected(kWaitMs)) {
        return {};
    }
    // Requests are line based, so the line end marks the end of the request.
    socket.write(line + '\n');
    // Keeps reading until a whole line has arrived, or until a wait times out or the peer closes.
    // readLine then returns whatever is buffered, which may be partial or empty.
    while (!socket.canReadLine() && socket.waitForReadyRead(kWaitMs)) {
    }
    return socket.readLine();
}

void TestControlSocket::socketFolder_data() {
    QTest::addColumn<QString>("runtime");   // XDG_RUNTIME_DIR; empty: unset
    QTest::addColumn<QString>("prepared");  // what stands at TMPDIR/wedgecast-UID first
    QTest::addColumn<bool>("reached");      // the config command reaches the program
    QTest::addColumn<QString>("said");      // on the program's standard error
    // The relative name "rt" becomes a folder under dir_ that is made 0700 in the test.
    QTest::newRow("XDG_RUNTIME_DIR set") << "rt"
                                         << "" << true << "";
    QTest::newRow("unset: a private folder is made") << ""
                                                     << "" << true << "";
    // A folder left 0755 by someone else must end up 0700, which the mode check below confirms.
    QTest::newRow("unset: a folder open to others is closed") << ""
                                                              << "0755" << true << "";
    // Here the program publishes no socket, and its standard error must name the problem exactly
    // once.
    QTest::newRow("unset: a link instead of a folder is refused")
        << ""
        << "link" << false << "is not a folder";
}

// Without XDG_RUNTIME_DIR (root's sudo, a service's user) the socket goes in
// a folder of ours under TMPDIR, made 0700; the config command finds it
// through the lock file, whatever its own environment says.
void TestControlSocket::socketFolder() {
    QFETCH(QString, runtime);
    QFETCH(QString, prepared);
    QFETCH(bool, reached);
    QFETCH(QString, said);
    const QString tmp = dir_->filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(tmp));
    env_.insert(QStringLiteral("TMPDIR"), tmp);
    // The inherited XDG_RUNTIME_DIR is removed, so only the row that asks for one has it.
    env_.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty()) {
        runtime = dir_->filePath(runtime);
        QVERIFY(::mkdir(QFile::encodeName(runtime).constData(), 0700) == 0);
        env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    }
    // Per-user socket folder under TMPDIR; for effective uid 1000 this is tmp/wedgecast-1000.
    const QString own = tmp + QStringLiteral("/wedgecast-%1").arg(::geteuid());
    if (prepared == u"0755") {
        QVERIFY(::mkdir(QFile::encodeName(own).constData(), 0755) == 0);
    } else if (prepared == u"link") {
        // The link points at dir_, a real folder, so only being a link sets it apart from a usable
        // folder.
        QVERIFY(QFile::link(dir_->path(), own));
    }
    const QString folder = dir_->filePath(QStringLiteral("config"));
    QProcess* program = start(folder);
    if (reached) {
        QVERIFY(listens(program, folder));
        const QString socket = socketOf(folder);
        // The socket sits directly in XDG_RUNTIME_DIR when that is set, and otherwise in the
        // per-user folder under TMPDIR.
        QCOMPARE(QFileInfo(socket).path(), runtime.isEmpty() ? own : runtime);
        QCOMPARE(modeOf(QFileInfo(socket).path()) & 0777, 0700u);
        QCOMPARE(modeOf(socket) & 0777, 0600u);
    } else {
        // With no socket to wait for, this waits for source.cfg to appear in the config folder
        // before running the command.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(folder + QStringLiteral("/source.cfg")),
                                 kWaitMs);
    }
    // The command itself runs as root's sudo would: no XDG_RUNTIME_DIR.
    env_.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    const Result set = config(folder, {"server", "db.lan:8780"});
    // Status 0 when the change reached the running program, 1 when it did not.
    QCOMPARE(set.status, reached ? 0 : 1);
    QVERIFY2(set.out.contains("running program") == reached, set.out.constData());
    QVERIFY2(!set.err.contains("XDG_RUNTIME_DIR not set"), set.err.constData());
    // Terminating and waiting first makes standard error complete before it is searched.
    program->terminate();
    QVERIFY(program->waitForFinished(kWaitMs));
    const QByteArray err = program->readAllStandardError();
    QVERIFY2(!err.contains("XDG_RUNTIME_DIR not set"), err.constData());
    if (!said.isEmpty()) {
        QCOMPARE(err.count(said.toUtf8()), 1);
    }
    QCOMPARE(modeOf(folder) & 0777, 0700u);  // configuration folders we make are private
}

void TestControlSocket::requestsNotOursChangeNothing_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answerHas");
    QTest::addColumn<QString>("username");  // afterwards
    QTest::newRow("a line without a value")
        << QByteArray(R"(config {"set":[["username"]]})") << QByteArray("malformed") << "ann";
    QTest::newRow("a good line beside a bad one")
        << QByteArray(R"(config {"set":[["username","bob"],["server",1]]})")
        << QByteArray("malformed") << "ann";
    QTest::newRow("nothing to set")
        << QByteArray(R"(config {"set":[]})") << QByteArray("malformed") << "ann";
    QTest::newRow("list and set at once")
        << QByteArray(R"(config {"list":true,"set":[["username","bob"]]})")
        << QByteArray("malformed") << "ann";
    QTest::newRow("not JSON") << QByteArray("config username=bob") << QByteArray("malformed")
                              << "ann";
    // The one accepted request; the username then reads back as "bob".
    QTest::newRow("a well-formed change") << QByteArray(R"(config {"set":[["username","bob"]]})")
                                          << QByteArray(R"("refused":[])") << "bob";
}

void TestControlSocket::requestsNotOursChangeNothing() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answerHas);
    QFETCH(QString, username);
    const QString folder = dir_->path();
    // Stores "ann" while no program is running, so the program starts with it.
    QCOMPARE(config(folder, {"username", "ann"}).status, 0);
    QProcess* program = start(folder);
    QVERIFY(listens(program, folder));
    const QByteArray answer = ask(folder, request);
    QVERIFY2(answer.contains(answerHas), answer.constData());
    // Asking for an item alone prints its value followed by a line end.
    QCOMPARE(config(folder, {"username"}).out, username.toUtf8() + '\n');
}

// Clients that connect and say nothing are dropped after a few seconds, and
// beyond a few at once they are turned away, so they never hold the program's
// descriptors; the config command gets through afterwards.
void TestControlSocket::idleClientsAreDropped() {
    const QString folder = dir_->path();
    QProcess* program = start(folder);
    QVERIFY(listens(program, folder));
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    // Forty silent clients, more than the program takes at once.
    for (int i = 0; i < 40; ++i) {
        auto& socket = idle.emplace_back(std::make_unique<QLocalSocket>());
        socket->connectToServer(socketOf(folder));
        QVERIFY(socket->waitForConnected(kWaitMs));
    }
    for (const auto& socket : idle) {
        // Each must end disconnected within the timeout, whether it was dropped for idling or
        // turned away.
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QLocalSocket::UnconnectedState, kWaitMs);
    }
    const Result set = config(folder, {"interval", "7"});
    QVERIFY2(set.status == 0 && set.out.contains("running program"), set.err.constData());
}

// With its descriptors used up, the program cannot accept a connection: it
// says so, and listens again once idle clients are gone.
void TestControlSocket::acceptFailureIsSurvived() {
    const QString folder = dir_->path();
    QProcess* program = start(folder);
    QVERIFY(listens(program, folder));
    const pid_t pid = static_cast<pid_t>(program->processId());
    // Counts the program's open descriptors through /proc/PID/fd on Linux. With 12 open, the new
    // limit is 15.
    const auto open = QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                          .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                          .size();
    // Room for three clients more: the fourth cannot be accepted.
    const rlimit tight{rlim_t(open + 3), rlim_t(open + 3)};
    rlimit old{};
    // Lowers both the soft and the hard limit of the running program. A failure shows the errno
    // text.
    QVERIFY2(::prlimit(pid, RLIMIT_NOFILE, &tight, &old) == 0, std::strerror(errno));
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    // Six clients against room for three, so some must wait for an accept that fails.
    for (int i = 0; i < 6; ++i) {
        auto& socket = idle.emplace_back(std::make_unique<QLocalSocket>());
        socket->connectToServer(socketOf(folder));
        // The connect succeeds even when the program cannot accept, because the kernel queues it.
        QVERIFY(socket->waitForConnected(kWaitMs));  // the kernel's backlog takes it
    }
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += program->readAllStandardError()).contains("cannot take a connection"), kWaitMs);
    for (const auto& socket : idle) {
        QTRY_VERIFY2_WITH_TIMEOUT(socket->state() == QLocalSocket::UnconnectedState,
                                  (err += program->readAllStandardError()).constData(), kWaitMs);
    }
    const Result set = config(folder, {"interval", "8"});
    QVERIFY2(set.status == 0 && set.out.contains("running program"), set.err.constData());
    // The program must still be running after the failed accepts.
    QCOMPARE(program->state(), QProcess::Running);
}

void TestControlSocket::lockFileLinkIsRefused_data() {
    QTest::addColumn<bool>("program");  // else the config command
    QTest::newRow("the program") << true;
    QTest::newRow("the config command") << false;
}

// A link planted as the lock file never gets the pid written through it.
void TestControlSocket::lockFileLinkIsRefused() {
    QFETCH(bool, program);
    const QString victim = dir_->filePath(QStringLiteral("precious.txt"));
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me\n");
    }
    const QString folder = dir_->filePath(QStringLiteral("config"));
    QVERIFY(QDir().mkpath(folder));
    // The lock file path is a link to the victim file before either process starts.
    QVERIFY(QFile::link(victim, folder + QStringLiteral("/wedgecast.lock")));
    Result result;
    if (program) {
        QProcess* process = start(folder);
        // The program is expected to refuse and exit on its own, so this waits for it to finish
        // rather than to listen.
        QVERIFY(process->waitForFinished(kWaitMs));
        result = {process->exitCode(), process->readAllStandardOutput(),
                  process->readAllStandardError()};
    } else {
        result = config(folder, {"server", "db.lan:8780"});
    }
    QCOMPARE(result.status, 1);
    // The refusal is exactly one line on standard error.
    QCOMPARE(result.err.count('\n'), 1);
    QVERIFY2(result.err.contains("is a symbolic link"), result.err.constData());
    QCOMPARE(fileBytes(victim), QByteArray("keep me\n"));
}

void TestControlSocket::valuesFromStandardInput_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QByteArray>("shown");   // `config ITEM` afterwards
    QTest::addColumn<QByteArray>("stored");  // in the settings file (empty: not checked)
    // The trailing line end is dropped, so the settings file holds "s3cret pass".
    QTest::newRow("password -") << QStringList{"password", "-"} << QByteArray("s3cret pass\n") << 0
                                << "password" << QByteArray("********\n")
                                << QByteArray("s3cret pass");
    QTest::newRow("without a final line end")
        << QStringList{"password", "-"} << QByteArray("s3cret") << 0 << "password"
        << QByteArray("********\n") << QByteArray("\"s3cret\"");
    QTest::newRow("one position of several")
        << QStringList{"barcodes", "1", "-", "3"} << QByteArray("two\n") << 0 << "barcodes"
        << QByteArray("1\ntwo\n3\n") << QByteArray();
    QTest::newRow("no input") << QStringList{"username", "-"} << QByteArray() << 1 << "username"
                              << QByteArray("\n") << QByteArray();
    QTest::newRow("the mask is no password")
        << QStringList{"password", "-"} << QByteArray("********\n") << 1 << "password"
        << QByteArray("\n") << QByteArray();
}

void TestControlSocket::valuesFromStandardInput() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QString, item);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, stored);
    // A folder made by the command: private, its parents too.
    const QString folder = dir_->filePath(QStringLiteral("made/config"));
    const Result result = config(folder, args, input);
    QVERIFY2(result.status == status, result.err.constData());
    // Success writes nothing to standard error; failure writes exactly one line.
    QCOMPARE(result.err.count('\n'), status == 0 ? 0 : 1);
    QCOMPARE(config(folder, {item}).out, shown);
    if (!stored.isEmpty()) {
        QVERIFY(fileBytes(folder + QStringLiteral("/xpl-settings.json")).contains(stored));
    }
    QCOMPARE(modeOf(folder) & 0777, 0700u);
    QCOMPARE(modeOf(dir_->filePath(QStringLiteral("made"))) & 0777, 0700u);
}

// Builds main with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestControlSocket)
#include "tst_control_socket.moc"
