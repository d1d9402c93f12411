#include "tools/scripted_http_server.h"

#include <sys/socket.h>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

namespace {

constexpr qint64 kFillerBlock = 64 * 1024LL;
constexpr qint64 kEndlessLimit = 256LL * 1024 * 1024;  // an "endless" reply still ends somewhere
const char* const kSentProperty = "scriptedBytesSent";

}  // namespace

ScriptedReply ScriptedReply::text(QByteArray body, QByteArray contentType) {
    ScriptedReply reply;
    reply.headers.append({"Content-Type", std::move(contentType)});
    reply.body = std::move(body);
    return reply;
}

ScriptedReply ScriptedReply::status404() {
    ScriptedReply reply = text("<html><body>Not here</body></html>");
    reply.status = 404;
    reply.reason = "Not Found";
    return reply;
}

ScriptedReply ScriptedReply::redirect(QByteArray location) {
    ScriptedReply reply;
    reply.status = 302;
    reply.reason = "Found";
    reply.headers.append({"Location", std::move(location)});

    return reply;
}

ScriptedHttpServer::ScriptedHttpServer(QObject* parent) : QObject(parent) {
    connect(&server_, &QTcpServer::newConnection, this, &ScriptedHttpServer::onNewConnection);
}

ScriptedHttpServer::~ScriptedHttpServer() {
    close();
}

bool ScriptedHttpServer::listen() {
    return server_.listen(QHostAddress::LocalHost, 0);
}

QString ScriptedHttpServer::hostPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort());
}

void ScriptedHttpServer::close() {
    server_.close();
    held_.clear();
    const QList<QTcpSocket*> sockets = findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void ScriptedHttpServer::onNewConnection() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void ScriptedHttpServer::onReadyRead(QTcpSocket* socket) {
    // A request ends with an empty line, or with as many body bytes after
    // it as its Content-Length says.
    QByteArray buffer = socket->property("scriptedBuffer").toByteArray() + socket->readAll();
    qsizetype end = 0;
    while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
        const QByteArray head = buffer.left(end);
        qsizetype length = 0;
        for (const QByteArray& field : head.split('\n')) {
            if (field.toLower().startsWith("content-length:")) {
                length = field.mid(15).trimmed().toLongLong();
            }
        }
        if (buffer.size() < end + 4 + length) {
            break;  // the body is still arriving
        }
        const QByteArray line = buffer.left(buffer.indexOf("\r\n"));
        requestHeads.append(head);
        requestBodies.append(buffer.mid(end + 4, length));
        buffer.remove(0, end + 4 + length);
        requestLines.append(line);
        Q_EMIT requestReceived(line);
        const ScriptedReply reply = handler ? handler(line) : defaultReply;
        if (reply.held) {
            held_.append({socket, reply});
        } else if (reply.delay.count() > 0) {
            QTimer::singleShot(reply.delay, Qt::PreciseTimer, socket,
                               [this, socket, reply] { send(socket, reply); });
        } else {
            send(socket, reply);
        }
    }
    socket->setProperty("scriptedBuffer", buffer);
}

void ScriptedHttpServer::releaseHeld() {
    const auto held = std::exchange(held_, {});
    for (const auto& [socket, reply] : held) {
        if (socket != nullptr) {
            send(socket, reply);
        }
    }
}

void ScriptedHttpServer::send(QTcpSocket* socket, const ScriptedReply& reply) {
    using Ending = ScriptedReply::Ending;
    if (reply.ending == Ending::Silent || socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    if (reply.ending == Ending::Closed) {
        socket->disconnectFromHost();
        return;
    }
    if (reply.ending == Ending::Reset) {
        // Lingering for no time turns the close into a reset.
        const linger noLinger{1, 0};
        ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                     sizeof noLinger);
        socket->abort();
        return;
    }
    if (reply.ending == Ending::Garbage) {
        socket->write(reply.body);
        socket->disconnectFromHost();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    if (reply.ending == Ending::Endless || reply.ending == Ending::EndlessHead) {
        QByteArray filler(kFillerBlock, 'x');
        if (reply.ending == Ending::EndlessHead) {
            filler = QByteArray("X-Filler: ").append(QByteArray(54, 'x')).append("\r\n");
            filler = filler.repeated(kFillerBlock / filler.size());
        } else {
            head += "Connection: close\r\n\r\n" + reply.body;
        }
        socket->write(head);
        socket->setProperty(kSentProperty, qint64{0});
        connect(socket, &QTcpSocket::bytesWritten, this,
                [this, socket, filler] { feedEndless(socket, filler); });
        feedEndless(socket, filler);
        return;
    }
    const qsizetype missing = reply.ending == Ending::Truncated ? 100 : 0;
    const bool chunked = std::any_of(reply.headers.cbegin(), reply.headers.cend(),
                                     [](const auto& h) { return h.first == "Transfer-Encoding"; });
    if (!chunked) {  // a chunked body, framed by the test, comes without a length
        head += "Content-Length: " + QByteArray::number(reply.body.size() + missing) + "\r\n";
    }
    head += reply.closeAfter ? "Connection: close\r\n\r\n" : "\r\n";
    sendInPieces(socket, head + reply.body, reply.splitAt, reply.pause);
    if (reply.closeAfter && reply.splitAt.isEmpty()) {
        socket->disconnectFromHost();  // after the pending bytes are written
    }
}

void ScriptedHttpServer::sendInPieces(QTcpSocket* socket, const QByteArray& bytes,
                                      QList<qsizetype> splitAt, std::chrono::milliseconds pause) {
    if (splitAt.isEmpty()) {
        socket->write(bytes);
        return;
    }
    const qsizetype end = std::min(splitAt.takeFirst(), bytes.size());
    socket->write(bytes.left(end));
    socket->flush();
    for (qsizetype& offset : splitAt) {
        offset -= end;  // into the rest
    }
    QTimer::singleShot(pause, Qt::PreciseTimer, socket,
                       [this, socket, rest = bytes.mid(end), splitAt, pause] {
                           sendInPieces(socket, rest, splitAt, pause);
                       });
}

void ScriptedHttpServer::feedEndless(QTcpSocket* socket, const QByteArray& filler) {
    const qint64 sent = socket->property(kSentProperty).toLongLong();
    if (socket->bytesToWrite() >= kFillerBlock || sent >= kEndlessLimit) {
        return;
    }
    socket->write(filler);
    socket->setProperty(kSentProperty, sent + filler.size());
    endlessBytesSent += filler.size();
}
