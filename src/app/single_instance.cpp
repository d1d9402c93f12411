#include "app/single_instance.h"

#include "app/app_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

namespace {

constexpr char kLockFileName[] = "wedgecast.lock";
constexpr QByteArrayView kShowRequest = "show\n";
constexpr QByteArrayView kWindowShown = "window\n";
constexpr QByteArrayView kHeadless = "headless\n";
constexpr QByteArrayView kConfigRequest = "config ";
constexpr int kAnswerWaitMs = 3000;
// A config request carries at most a few kilobytes of values; anything far
// larger is not one of ours.
constexpr qint64 kMaxRequest = qint64{1} << 20;

// The same folder reached by another path (a symbolic link, "..") gives the
// same name; the runtime folder keeps the socket private to the user.
QString serverNameFor(const QString& configDir) {
    const QString canonical = QFileInfo(configDir).canonicalFilePath();
    const QByteArray digest =
        QCryptographicHash::hash((canonical.isEmpty() ? configDir : canonical).toUtf8(),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
           QStringLiteral("/wedgecast-") + QString::fromLatin1(digest);
}

}  // namespace

SingleInstance::SingleInstance(const QString& configDir, bool hasWindow, QObject* parent)
    : QObject(parent), configDir_(configDir), hasWindow_(hasWindow) {}

SingleInstance::~SingleInstance() {
    if (server_ != nullptr) {
        server_->close();
    }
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
    // so there is never a stale lock to judge.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
    // The holder's pid, for the message a later start gives.
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    if (::ftruncate(lockFd_, 0) != 0 ||
        ::write(lockFd_, pid.constData(), pid.size()) != pid.size()) {
        qCWarning(lcApp).noquote() << "cannot write" << lockPath();
    }
    listen();
    return true;
}

void SingleInstance::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket left under this name belongs to a program
    // that has ended.
    const QString name = serverNameFor(configDir_);
    QLocalServer::removeServer(name);
    if (!server_->listen(name)) {
        qCWarning(lcApp).noquote() << "cannot listen on" << name << "(" << server_->errorString()
                                   << "); a second start cannot bring this window back";
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::answer);
}

void SingleInstance::answer() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequest) {
                    socket->abort();  // not one of ours
                }
                return;
            }
            const QByteArray request = socket->readLine();
            if (request.startsWith(kConfigRequest) && configHandler_) {
                socket->write(configHandler_(request.sliced(kConfigRequest.size()).trimmed()) +
                              '\n');
                socket->disconnectFromServer();
                return;
            }
            if (request == kShowRequest) {
                Q_EMIT showRequested();
            }
            socket->write(hasWindow_ ? kWindowShown.toByteArray() : kHeadless.toByteArray());
            socket->disconnectFromServer();
        });
    }
}

QString SingleInstance::runningPid() const {
    QFile lock(lockPath());
    if (!lock.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLatin1(lock.readLine().trimmed());
}

QByteArray SingleInstance::exchange(const QByteArray& request) const {
    QLocalSocket socket;
    socket.connectToServer(serverNameFor(configDir_));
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
