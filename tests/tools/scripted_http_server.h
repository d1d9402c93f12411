// A small HTTP/1.1 server for tests, on 127.0.0.1 and a free port: records
// every request line and answers with replies the test programs, including
// ones that stall, never end or never come.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <chrono>
#include <functional>

class QTcpSocket;

struct ScriptedReply {
    enum class Ending {
        Complete,   // status, headers, Content-Length and body; the connection stays open
        Silent,     // nothing is ever sent; the connection stays open
        Endless,    // status, headers (no length), body, then filler bytes without end
        Truncated,  // status, headers, a Content-Length 100 beyond the body, the body, then nothing
        EndlessHead,  // the status line, then header lines without end
        Garbage,      // the body alone, no status line or headers, then the close
        Closed,       // the connection is closed without a reply
        Reset,        // the connection is reset without a reply
    };

    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Ending ending = Ending::Complete;
    std::chrono::milliseconds delay{0};  // before anything is sent
    bool held = false;                   // sent only on releaseHeld()
    bool closeAfter = false;             // "Connection: close", and closed once written
    // The reply's bytes (head and body) are sent in pieces that end at these
    // offsets, `pause` apart; the rest follows the last piece.
    QList<qsizetype> splitAt;
    std::chrono::milliseconds pause{0};

    static ScriptedReply text(QByteArray body, QByteArray contentType = "text/html");
    static ScriptedReply status404();
    static ScriptedReply redirect(QByteArray location);
};

class ScriptedHttpServer : public QObject {
    Q_OBJECT

  public:
    explicit ScriptedHttpServer(QObject* parent = nullptr);
    ~ScriptedHttpServer() override;

    // Listens on 127.0.0.1 on a free port.
    bool listen();
    QString errorString() const { return server_.errorString(); }
    quint16 port() const { return server_.serverPort(); }
    // "127.0.0.1:port", a SERVER value without scheme.
    QString hostPort() const;
    // Stops listening and drops every connection: later requests are refused.
    void close();

    // Chooses each request's reply from its request line ("GET /?x HTTP/1.1").
    // Without a handler every request gets `defaultReply`.
    std::function<ScriptedReply(const QByteArray& requestLine)> handler;
    ScriptedReply defaultReply = ScriptedReply::text("<html><body>product</body></html>");

    // Sends the replies that were marked `held`, in the order they were asked for.
    void releaseHeld();

    QByteArrayList requestLines;   // every request line, in arrival order
    QByteArrayList requestHeads;   // every request's line and headers, in arrival order
    QByteArrayList requestBodies;  // every request's body (by its Content-Length), in arrival order
    qint64 endlessBytesSent = 0;   // taken by the network from endless replies so far

  Q_SIGNALS:
    void requestReceived(const QByteArray& requestLine);

  private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void send(QTcpSocket* socket, const ScriptedReply& reply);
    void feedEndless(QTcpSocket* socket, const QByteArray& filler);
    void sendInPieces(QTcpSocket* socket, const QByteArray& bytes, QList<qsizetype> splitAt,
                      std::chrono::milliseconds pause);

    QTcpServer server_{this};  // a child, so moveToThread takes it along
    QList<QPair<QPointer<QTcpSocket>, ScriptedReply>> held_;
};
