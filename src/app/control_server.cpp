#include "app/control_server.h"

#include "app/app_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// After a failed accept (no descriptor left, say), the next try waits this long.
constexpr int kResumeMs = 1000;

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

ControlServer::ControlServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
    resume_.setSingleShot(true);
    resume_.setInterval(kResumeMs);
    connect(&resume_, &QTimer::timeout, this, [this] {
        if (notifier_ != nullptr) {
            notifier_->setEnabled(true);
        }
    });
}

ControlServer::~ControlServer() {
    // Aborting one may report its end (and drop it) at once: go through a copy.
    const QSet<QLocalSocket*> open = std::exchange(connections_, {});
    for (QLocalSocket* socket : open) {
        socket->abort();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(QFile::encodeName(path_).constData());
    }
}

bool ControlServer::listen(const QString& path, QString* error) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= qsizetype(sizeof(address.sun_path))) {
        *error = QStringLiteral("%1 is longer than a socket's name may be").arg(path);
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = errnoText();
        return false;
    }
    // We hold the folder's lock, so a socket left under this name belongs to
    // a program that has ended.
    ::unlink(name.constData());
    // Created owner-only: nobody else may connect even for a moment.
    const mode_t oldMask = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(oldMask);
    if (!bound || ::listen(fd, kMaxConnections) != 0) {
        *error = errnoText();
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    path_ = path;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &ControlServer::acceptPending);
    return true;
}

void ControlServer::acceptPending() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            serve(fd);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return;
        }
        if (errno == ECONNABORTED) {
            continue;
        }
        if (acceptFailures_.tick()) {
            qCWarning(lcApp).noquote()
                << "The control socket" << path_ << "cannot take a connection (" << errnoText()
                << "); trying again in a second (" << acceptFailures_.count() << "failure(s))";
        }
        notifier_->setEnabled(false);
        resume_.start();
        return;
    }
}

void ControlServer::serve(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    if (!known || (peer.uid != ::geteuid() && peer.uid != 0)) {
        if (refusedPeers_.tick()) {
            qCWarning(lcApp).noquote() << "Refused a control connection from uid" << peer.uid << "("
                                       << refusedPeers_.count() << "so far)";
        }
        ::close(fd);
        return;
    }
    if (connections_.size() >= kMaxConnections) {
        ::close(fd);  // the client sees the connection end and may try again
        return;
    }
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd)) {
        ::close(fd);
        delete socket;
        return;
    }
    connections_.insert(socket);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, socket, [this, socket] { drop(socket); });
    idle->start(kIdleMs);
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, idle] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > kMaxRequest) {
                drop(socket);  // not one of ours
            }
            return;
        }
        idle->stop();
        const QByteArray line = socket->readLine();
        socket->write(handler_(line.trimmed()) + '\n');
        socket->disconnectFromServer();
        // A client that never reads its answer is dropped all the same.
        idle->start(kIdleMs);
    });
}

void ControlServer::drop(QLocalSocket* socket) {
    if (!connections_.remove(socket)) {
        return;
    }
    socket->abort();
    socket->deleteLater();
}
