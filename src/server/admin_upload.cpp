#include "server/admin_upload.h"

#include "server/admin_worker.h"
#include "server/multipart_reader.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

constexpr char kImportStart[] = "POST /admin/import";

}  // namespace

bool AdminUpload::starts(QTcpSocket* socket) {
    // Within a request the HTTP server reads in a transaction: only at its
    // start does the unread data begin with a request line.
    if (socket->isTransactionStarted()) {
        return false;
    }
    const QByteArray start = socket->peek(sizeof kImportStart);
    return start.startsWith(kImportStart) && (start.endsWith(' ') || start.endsWith('?'));
}

void AdminUpload::takeOver(QTcpSocket* socket, QObject* httpServer, AdminWorker& admin, bool tls) {
    QObject::disconnect(socket, &QIODevice::readyRead, httpServer, nullptr);
    auto* upload = new AdminUpload(socket, admin, tls);  // a child of the socket
    upload->read();
}

AdminUpload::AdminUpload(QTcpSocket* socket, AdminWorker& admin, bool tls)
    : QObject(socket), socket_(socket), admin_(admin) {
    head_.tls = tls;
    head_.peer = socket->peerAddress();
    bool isV4 = false;
    const quint32 v4 = head_.peer.toIPv4Address(&isV4);
    if (isV4) {
        head_.peer = QHostAddress(v4);
    }
    connect(socket, &QIODevice::readyRead, this, &AdminUpload::read);
}

void AdminUpload::read() {
    if (done_) {
        socket_->readAll();
        return;
    }
    if (waiting_) {
        return;  // the data waits in the socket
    }
    if (!body_ && !refusal_) {
        headBytes_ += socket_->read(kMaxHeadBytes + 4 - headBytes_.size());
        const qsizetype end = headBytes_.indexOf("\r\n\r\n");
        if (end < 0) {
            if (headBytes_.size() > kMaxHeadBytes) {
                reply({431, {{"Content-Type", "text/plain"}}, "Request head too large\n"});
            }
            return;
        }
        early_ = headBytes_.mid(end + 4);
        headBytes_.truncate(end);
        readHead();
        return;
    }
    while (remaining_ > 0 && socket_->bytesAvailable() > 0) {
        take(socket_->read(std::min<qint64>(remaining_, qint64{256} * 1024)));
    }
    if (remaining_ == 0) {
        finish();
    }
}

void AdminUpload::finish() {
    if (refusal_) {
        reply(*refusal_);
        return;
    }
    waiting_ = true;
    admin_.finishImport(head_, body_, [self = QPointer(this)](const AdminReply& answer) {
        if (self) {
            self->reply(answer);
        }
    });
}

void AdminUpload::take(const QByteArray& piece) {
    const QByteArray mine = piece.left(remaining_);
    remaining_ -= mine.size();
    sinceProgress_ += mine.size();
    if (sinceProgress_ >= kProgressBytes) {
        sinceProgress_ = 0;
        if (auto* idle = socket_->findChild<QTimer*>(QLatin1String(kIdleTimerName),
                                                     Qt::FindDirectChildrenOnly)) {
            idle->start();
        }
    }
    // After a refusal or a malformed piece the rest is read and dropped, so
    // the browser, still sending, gets to see the reply.
    if (!refusal_ && !failed_ && !mine.isEmpty()) {
        failed_ = !body_->feed(mine);
    }
}

bool AdminUpload::readHead() {
    const QList<QByteArray> lines = headBytes_.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3) {
        reply({400, {{"Content-Type", "text/plain"}}, "Bad request\n"});
        return false;
    }
    head_.method = requestLine[0];
    const QUrl url = QUrl::fromEncoded(requestLine[1]);
    head_.path = url.path();
    head_.query = url.query(QUrl::FullyEncoded).toLatin1();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) {
            head_.headers.append(
                AdminHeader{lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
    }
    if (!head_.header("transfer-encoding").isEmpty()) {
        reply({411, {{"Content-Type", "text/plain"}}, "Send the upload with a length\n"});
        return false;
    }
    bool known = false;
    const qint64 length = head_.header("content-length").toLongLong(&known);
    const bool expectsGoAhead =
        head_.header("expect").compare("100-continue", Qt::CaseInsensitive) == 0;
    waiting_ = true;
    admin_.checkImport(head_, [self = QPointer(this), expectsGoAhead, length = known ? length : -1](
                                  const std::optional<AdminReply>& refusal) {
        if (self) {
            self->checked(refusal, expectsGoAhead, length);
        }
    });
    return true;
}

void AdminUpload::checked(const std::optional<AdminReply>& refusal, bool expectsGoAhead,
                          qint64 length) {
    waiting_ = false;
    if (refusal) {
        if (expectsGoAhead || length < 0 || length > AdminPages::kMaxUploadBytes) {
            reply(*refusal);
            return;
        }
        refusal_ = refusal;
        remaining_ = length;
    } else {
        if (expectsGoAhead) {
            socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        remaining_ = length;
        body_ = std::make_shared<AdminImportBody>(
            MultipartReader::boundaryOf(head_.header("content-type")));
    }
    take(std::exchange(early_, {}));
    read();
}

void AdminUpload::reply(const AdminReply& reply) {
    done_ = true;
    AdminReply full = reply;
    AdminPages::secure(full, false);
    socket_->write(full.serialised());
    socket_->disconnectFromHost();
}
