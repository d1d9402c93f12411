// Receives an import upload on the admin page straight from its connection.
// Qt HttpServer 6.4 holds a whole request in the connection's read buffer
// before handing it on, and that buffer is bounded far below an upload's
// size; so a "POST /admin/import" is taken off the HTTP server when it
// starts and read here, its file streamed to a temporary file. The
// connection closes after the reply. The checks and the import itself run
// on the admin page's thread. A slow upload is not cut off while its bytes
// keep coming: every kProgressBytes received restart the idle time-out.
#pragma once

#include "server/admin_pages.h"

#include <QObject>
#include <memory>
#include <optional>

class AdminWorker;
class QTcpSocket;

class AdminUpload : public QObject {
    Q_OBJECT

  public:
    static constexpr qsizetype kMaxHeadBytes = qsizetype{16} * 1024;
    static constexpr qint64 kProgressBytes = qint64{16} * 1024;
    // The name of the connection's idle timer (a child of its socket).
    static constexpr char kIdleTimerName[] = "wedgecast.idle";

    // True when the unread data of `socket` starts an import upload.
    static bool starts(QTcpSocket* socket);

    // Takes `socket` (owned by `httpServer`, whose reading stops) over.
    static void takeOver(QTcpSocket* socket, QObject* httpServer, AdminWorker& admin, bool tls);

  private:
    AdminUpload(QTcpSocket* socket, AdminWorker& admin, bool tls);
    void checked(const std::optional<AdminReply>& refusal, bool expectsGoAhead, qint64 length);
    void finish();
    void read();
    bool readHead();
    // Hands the next piece of the body on, up to its stated length.
    void take(const QByteArray& piece);
    void reply(const AdminReply& reply);

    QTcpSocket* socket_;
    AdminWorker& admin_;
    AdminRequest head_;
    QByteArray headBytes_;
    QByteArray early_;  // body bytes that came with the head, fed once it is checked
    std::shared_ptr<AdminImportBody> body_;
    qint64 sinceProgress_ = 0;
    bool waiting_ = false;               // for the admin page's thread
    std::optional<AdminReply> refusal_;  // sent once the body is read
    qint64 remaining_ = 0;
    bool failed_ = false;
    bool done_ = false;
};
