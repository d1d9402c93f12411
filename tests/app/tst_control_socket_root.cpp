// The package's service as root meets it, with real processes and a second
// user made for the test (and removed after it): root's config command
// reaches the program that runs as the folder's owner without any
// XDG_RUNTIME_DIR, files root writes there stay the owner's, files the
// program cannot read are one clear line, and a socket folder of another user
// is refused. Needs root (to make the user): skipped with status 77 otherwise.
#include "support/stop_processes.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <cstdio>
#include <memory>

namespace {

constexpr int kWaitMs = 20000;

struct Result {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

uid_t ownerOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uid_t(-1);
}

bool run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(kWaitMs) && p.exitStatus() == QProcess::NormalExit &&
           p.exitCode() == 0;
}

}  // namespace

class TestControlSocketRoot : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void rootReachesTheService_data();
    void rootReachesTheService();
    void rootWritesAsTheFolderOwner();
    void filesTheServiceCannotRead_data();
    void filesTheServiceCannotRead();
    void socketFolderOfAnotherUserIsRefused();

    // moc needs the slots in a section of their own.
    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    // `asUser`: run as the test's second user, else as root.
    QProcess* start(const QString& folder, bool asUser);
    Result config(const QString& folder, const QStringList& args, bool asUser);
    void becomeUser(QProcess& process) const;

    QString user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    QString binary_;  // a copy the second user may run, wherever the build tree is
    std::unique_ptr<QTemporaryDir> bin_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString state_;    // like /var/lib/wedgecast: the user's, 0700
    QString runtime_;  // like /run/wedgecast, the unit's RuntimeDirectory
    std::vector<std::unique_ptr<QProcess>> processes_;
    quint16 port_ = 0;
};

void TestControlSocketRoot::initTestCase() {
    user_ = QStringLiteral("wctst%1").arg(QRandomGenerator::global()->bounded(100000, 999999));
    QVERIFY2(run(QStringLiteral("useradd"),
                 {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user_}),
             "useradd failed");
    const passwd* entry = ::getpwnam(user_.toLocal8Bit().constData());
    QVERIFY(entry != nullptr);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    bin_ = std::make_unique<QTemporaryDir>();
    QVERIFY(bin_->isValid());
    QVERIFY(QFile::setPermissions(bin_->path(), QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ExeOwner | QFile::ReadOther |
                                                    QFile::ExeOther));
    binary_ = bin_->filePath(QStringLiteral("wedgecast"));
    QVERIFY(QFile::copy(QStringLiteral(WEDGECAST_BINARY), binary_));
}

void TestControlSocketRoot::cleanupTestCase() {
    if (!user_.isEmpty() && uid_ != 0) {
        QVERIFY2(run(QStringLiteral("userdel"), {user_}), "userdel failed");
    }
    bin_.reset();
}

void TestControlSocketRoot::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QFile::setPermissions(
        dir_->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther));
    state_ = dir_->filePath(QStringLiteral("state"));
    runtime_ = dir_->filePath(QStringLiteral("run"));
    for (const QString& folder : {state_, runtime_}) {
        QVERIFY(::mkdir(QFile::encodeName(folder).constData(), 0700) == 0);
        QVERIFY(::chown(QFile::encodeName(folder).constData(), uid_, gid_) == 0);
    }
    QUdpSocket socket;
    socket.bind(QHostAddress::LocalHost, 0);
    port_ = socket.localPort();
}

void TestControlSocketRoot::cleanup() {
    stopProcesses(processes_, kWaitMs);
    dir_.reset();
}

void TestControlSocketRoot::becomeUser(QProcess& process) const {
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    process.setChildProcessModifier([uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(126);
        }
    });
}

QProcess* TestControlSocketRoot::start(const QString& folder, bool asUser) {
    auto& process = processes_.emplace_back(std::make_unique<QProcess>());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // As the unit runs it: its runtime folder, nothing of root's.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(QStringLiteral("/"));
    if (asUser) {
        becomeUser(*process);
    }
    process->start(binary_, {"--headless", "--xpl-interface", "127.0.0.1", "--xpl-port",
                             QString::number(port_), "--config-dir", folder});
    return process.get();
}

Result TestControlSocketRoot::config(const QString& folder, const QStringList& args, bool asUser) {
    QProcess p;
    // As `sudo wedgecast config` or `runuser -u wedgecast` gives it: no XDG_RUNTIME_DIR.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(QStringLiteral("/"));
    if (asUser) {
        becomeUser(p);
    }
    p.start(binary_, QStringList{"config", "--config-dir", folder} + args);
    p.closeWriteChannel();
    if (!p.waitForFinished(kWaitMs) || p.exitStatus() != QProcess::NormalExit) {
        return {};
    }
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

void TestControlSocketRoot::rootReachesTheService_data() {
    QTest::addColumn<bool>("asUser");  // the command runs as the service's user, else root
    QTest::newRow("root") << false;
    QTest::newRow("the service's user") << true;
}

void TestControlSocketRoot::rootReachesTheService() {
    QFETCH(bool, asUser);
    QProcess* service = start(state_, true);
    QTRY_VERIFY_WITH_TIMEOUT(service->state() == QProcess::NotRunning ||
                                 QFile(state_ + QStringLiteral("/wedgecast.lock")).size() > 0,
                             kWaitMs);
    QVERIFY2(service->state() == QProcess::Running, service->readAllStandardError().constData());
    QTRY_VERIFY_WITH_TIMEOUT(QFile(state_ + QStringLiteral("/wedgecast.lock")).size() > 8, kWaitMs);

    const Result set = config(state_, {"server", "db.lan:8780"}, asUser);
    QVERIFY2(set.status == 0, set.err.constData());
    QVERIFY2(set.out.contains("running program"), set.out.constData());
    QVERIFY2(set.err.isEmpty(), set.err.constData());  // no "XDG_RUNTIME_DIR not set"
    QCOMPARE(config(state_, {"server"}, asUser).out, QByteArray("db.lan:8780\n"));
    const QStringList files = QDir(state_).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : files) {
        QCOMPARE(ownerOf(state_ + u'/' + name), uid_);
    }
}

// With the service stopped, root's change is written as the folder's owner,
// so the service reads it at its next start.
void TestControlSocketRoot::rootWritesAsTheFolderOwner() {
    const Result set = config(state_, {"username", "ann"}, false);
    QVERIFY2(set.status == 0, set.err.constData());
    QVERIFY2(set.out.contains("next start"), set.out.constData());
    const QStringList files = QDir(state_).entryList(QDir::Files | QDir::Hidden);
    QVERIFY(files.contains(QStringLiteral("xpl-settings.json")));
    for (const QString& name : files) {
        QCOMPARE(ownerOf(state_ + u'/' + name), uid_);
    }
    QProcess* service = start(state_, true);
    QTRY_VERIFY_WITH_TIMEOUT(QFile(state_ + QStringLiteral("/wedgecast.lock")).size() > 8 ||
                                 service->state() == QProcess::NotRunning,
                             kWaitMs);
    QCOMPARE(service->state(), QProcess::Running);
    QCOMPARE(config(state_, {"username"}, false).out, QByteArray("ann\n"));
    QVERIFY(!QFile::exists(state_ + QStringLiteral("/xpl-settings.json.corrupt")));
}

void TestControlSocketRoot::filesTheServiceCannotRead_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("status");
    QTest::newRow("wedgecast.conf") << "wedgecast.conf" << QByteArray("xpl-port = 3865\n") << 2;
    QTest::newRow("xpl-settings.json")
        << "xpl-settings.json" << QByteArray(R"({"format":1,"items":{}})") << 1;
}

// A file root left there, owner-only: one line naming the file and the fix,
// and the file is kept as it is.
void TestControlSocketRoot::filesTheServiceCannotRead() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(int, status);
    const QString path = state_ + u'/' + name;
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    }
    QProcess* service = start(state_, true);
    QVERIFY(service->waitForFinished(kWaitMs));
    QCOMPARE(service->exitCode(), status);
    const QByteArray err = service->readAllStandardError();
    const QList<QByteArray> lines = err.trimmed().split('\n');
    const QByteArray& last = lines.last();
    QVERIFY2(last.contains(QFile::encodeName(path)) &&
                 last.contains(QByteArray("chown " + user_.toUtf8())),
             err.constData());
    QVERIFY2(!err.contains("See wedgecast --help"), err.constData());
    QCOMPARE(ownerOf(path), uid_t(0));
    QVERIFY(!QFile::exists(path + QStringLiteral(".corrupt")));
}

// A socket folder made first by another user (the TMPDIR/wedgecast-UID that
// is used without XDG_RUNTIME_DIR) is refused with one line.
void TestControlSocketRoot::socketFolderOfAnotherUserIsRefused() {
    const QString tmp = dir_->filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(tmp));
    const QString planted = tmp + QStringLiteral("/wedgecast-0");
    QVERIFY(::mkdir(QFile::encodeName(planted).constData(), 0700) == 0);
    QVERIFY(::chown(QFile::encodeName(planted).constData(), uid_, gid_) == 0);
    const QString folder = dir_->filePath(QStringLiteral("root-config"));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("TMPDIR"), tmp);
    program.setProcessEnvironment(env);
    program.start(binary_, {"--headless", "--xpl-interface", "127.0.0.1", "--xpl-port",
                            QString::number(port_), "--config-dir", folder});
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += program.readAllStandardError()).contains("running headless"),
                             kWaitMs);
    program.terminate();
    QVERIFY(program.waitForFinished(kWaitMs));
    err += program.readAllStandardError();
    QCOMPARE(err.count(QByteArray("belongs to " + user_.toUtf8())), 1);
    QVERIFY(QDir(planted).isEmpty());
}

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::puts("SKIP: making a second user needs root");
        return 77;
    }
    QCoreApplication app(argc, argv);
    TestControlSocketRoot test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_control_socket_root.moc"
