#include "app/single_instance.h"

#include "app/app_log.h"
#include "app/control_server.h"
#include "app/runtime_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <cerrno>
#include <cstring>

namespace {

constexpr char kLockFileName[] = "wedgecast.lock";
constexpr QByteArrayView kShowRequest = "show\n";
constexpr QByteArrayView kWindowShown = "window\n";
constexpr QByteArrayView kHeadless = "headless\n";
constexpr QByteArrayView kConfigRequest = "config ";
constexpr int kAnswerWaitMs = 3000;

// The same folder reached by another path (a symbolic link, "..") gives the
// same name.
QString socketNameFor(const QString& configDir) {
    const QString canonical = QFileInfo(configDir).canonicalFilePath();
    const QByteArray digest =
        QCryptographicHash::hash((canonical.isEmpty() ? configDir : canonical).toUtf8(),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    return QStringLiteral("wedgecast-") + QString::fromLatin1(digest);
}

}  // namespace

SingleInstance::SingleInstance(const QString& configDir, bool hasWindow, QObject* parent)
    : QObject(parent), configDir_(configDir), hasWindow_(hasWindow) {}

SingleInstance::~SingleInstance() {
    delete server_;
    if (lockFd_ >= 0) {
        ::close(lockFd_);  // releases the lock; the file stays for the next start
    }
}

QString SingleInstance::lockPath() const {
    return QDir(configDir_).filePath(QLatin1StringView(kLockFileName));
}

bool SingleInstance::lockFolder() {
    const QByteArray path = QFile::encodeName(lockPath());
    // flock: the kernel drops the lock when the holder ends, however it ends,
    // so there is never a stale lock to judge. Never through a symbolic link:
    // the pid written into it would replace whatever file it names.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ELOOP) {
        refusal_ = QStringLiteral(
                       "%1 is a symbolic link; it is not followed (it could make us "
                       "overwrite the file it names): remove it")
                       .arg(lockPath());
        return false;
    }
    if (fd < 0) {
        qCWarning(lcApp).noquote()
            << "cannot open" << lockPath() << "(" << QString::fromLocal8Bit(std::strerror(errno))
            << "); a second start with this folder is not detected";
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    return true;
}

bool SingleInstance::claim() {
    if (!lockFolder()) {
        return false;
    }
    if (lockFd_ < 0) {
        return true;  // not guarded (warned about)
    }
    listen();
    // The holder's pid, for the message a later start gives, and where its
    // control socket is, for the config command.
    const QByteArray content =
        QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
        (server_ != nullptr ? QFile::encodeName(server_->path()) + '\n' : QByteArray());
    if (::ftruncate(lockFd_, 0) != 0 ||
        ::pwrite(lockFd_, content.constData(), content.size(), 0) != content.size()) {
        qCWarning(lcApp).noquote() << "cannot write" << lockPath();
    }
    return true;
}

void SingleInstance::listen() {
    QString error;
    const std::optional<QString> folder = privateRuntimeFolder(&error);
    if (!folder) {
        qCWarning(lcApp).noquote() << error
                                   << "(until then, wedgecast config and a second start "
                                      "cannot reach this program)";
        return;
    }
    const QString path = *folder + u'/' + socketNameFor(configDir_);
    server_ = new ControlServer([this](const QByteArray& request) { return answer(request); });
    if (!server_->listen(path, &error)) {
        qCWarning(lcApp).noquote() << "cannot listen on" << path << "(" << error
                                   << "); wedgecast config and a second start cannot reach "
                                      "this program";
        delete server_;
        server_ = nullptr;
    }
}

QByteArray SingleInstance::answer(const QByteArray& request) {
    if (request.startsWith(kConfigRequest) && configHandler_) {
        return configHandler_(request.sliced(kConfigRequest.size()).trimmed());
    }
    if (request == kShowRequest.chopped(1)) {
        Q_EMIT showRequested();
    }
    return (hasWindow_ ? kWindowShown : kHeadless).toByteArray().trimmed();
}

QString SingleInstance::runningPid() const {
    QFile lock(lockPath());
    if (!lock.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLatin1(lock.readLine().trimmed());
}

QString SingleInstance::runningSocketPath() const {
    struct stat lockInfo {};
    const int fd =
        ::open(QFile::encodeName(lockPath()).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return {};
    }
    QFile lock;
    QString path;
    if (::fstat(fd, &lockInfo) == 0 && lock.open(fd, QIODevice::ReadOnly)) {
        lock.readLine();  // the pid
        path = QFile::decodeName(lock.readLine().trimmed());
    }
    ::close(fd);
    // Only a socket of the lock's owner: whoever could write the lock file
    // could otherwise send us to any socket.
    struct stat socketInfo {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &socketInfo) != 0 ||
        !S_ISSOCK(socketInfo.st_mode) || socketInfo.st_uid != lockInfo.st_uid) {
        return {};
    }
    return path;
}

QByteArray SingleInstance::exchange(const QByteArray& request) const {
    QString path = runningSocketPath();
    if (path.isEmpty()) {
        QString ignored;
        const std::optional<QString> folder = privateRuntimeFolder(&ignored);
        if (!folder) {
            return {};
        }
        path = *folder + u'/' + socketNameFor(configDir_);
    }
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kAnswerWaitMs)) {
        return {};
    }
    socket.write(request);
    socket.waitForBytesWritten(kAnswerWaitMs);
    while (!socket.canReadLine() && socket.waitForReadyRead(kAnswerWaitMs)) {
    }
    return socket.readLine();
}

std::optional<QByteArray> SingleInstance::askRunning(const QByteArray& request) const {
    const QByteArray reply = exchange(kConfigRequest.toByteArray() + request + '\n');
    if (!reply.endsWith('\n')) {
        return std::nullopt;
    }
    return reply.trimmed();
}

QString SingleInstance::askRunningToShow() const {
    QString holder = configDir_;
    const QString pid = runningPid();
    if (!pid.isEmpty()) {
        holder += QStringLiteral(" (pid %1)").arg(pid);
    }
    const QByteArray reply = exchange(kShowRequest.toByteArray());
    if (reply == kHeadless) {
        return QStringLiteral(
                   "wedgecast: already running headless with the configuration folder ") +
               holder + u'\n';
    }
    return QStringLiteral("wedgecast: already running with the configuration folder ") + holder +
           (reply == kWindowShown ? QStringLiteral("; its window is shown\n")
                                  : QStringLiteral("\n"));
}
