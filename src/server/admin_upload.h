// Receives an import upload on the admin page straight from its connection.
// Qt HttpServer 6.4 holds a whole request in the connection's read buffer
// before handing it on, and that buffer is bounded far below an upload's
// size; so a "POST /admin/import" is taken off the HTTP server when it
// starts and read here, its file streamed to a temporary file. The
// connection closes after the reply.
#pragma once

#include "server/admin_pages.h"

#include <QObject>
#include <memory>
#include <optional>

class QTcpSocket;

class AdminUpload : public QObject {
    Q_OBJECT

  public:
    static constexpr qsizetype kMaxHeadBytes = qsizetype{16} * 1024;

    // True when the unread data of `socket` starts an import upload.
    static bool starts(QTcpSocket* socket);

    // Takes `socket` (owned by `httpServer`, whose reading stops) over.
    static void takeOver(QTcpSocket* socket, QObject* httpServer, AdminPages& pages, bool tls);

  private:
    AdminUpload(QTcpSocket* socket, AdminPages& pages, bool tls);
    void read();
    bool readHead();
    // Hands the next piece of the body on, up to its stated length.
    void take(const QByteArray& piece);
    void reply(const AdminReply& reply);

    QTcpSocket* socket_;
    AdminPages& pages_;
    AdminRequest head_;
    QByteArray headBytes_;
    std::unique_ptr<AdminImportBody> body_;
    std::optional<AdminReply> refusal_;  // sent once the body is read
    qint64 remaining_ = 0;
    bool failed_ = false;
    bool done_ = false;
};
