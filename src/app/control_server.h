// The listening side of the program's control socket (a Unix socket): one
// request line in, one answer line out. Only the user running the program
// and root may talk to it (the socket is 0600 in a private folder, and the
// peer's uid is checked). A connection that sends no whole line within a few
// seconds is closed, and only a few are served at once, so idle clients
// cannot use up our file descriptors; a failed accept is logged and
// listening resumes a moment later.
#pragma once

#include "common/log_throttle.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>

class QLocalSocket;
class QSocketNotifier;

class ControlServer : public QObject {
    Q_OBJECT

  public:
    static constexpr int kIdleMs = 5000;
    static constexpr int kMaxConnections = 8;
    static constexpr qint64 kMaxRequest = qint64{1} << 20;

    using Handler = std::function<QByteArray(const QByteArray& line)>;

    explicit ControlServer(Handler handler, QObject* parent = nullptr);
    ~ControlServer() override;

    // Listens at `path`, replacing a socket left there. False with `error` set.
    bool listen(const QString& path, QString* error);
    QString path() const { return path_; }
    int connectionCount() const { return static_cast<int>(connections_.size()); }

  private:
    void acceptPending();
    void serve(int fd);
    void drop(QLocalSocket* socket);

    Handler handler_;
    QString path_;
    int listenFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QTimer resume_;
    QSet<QLocalSocket*> connections_;
    LogThrottle acceptFailures_;
    LogThrottle refusedPeers_;
};
