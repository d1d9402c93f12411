// The HTTP front on a free loopback port, spoken to with raw sockets: what it
// serves where, and how it bounds clients that never finish or never leave.
#include "fresh_store.h"
#include "server/product_http_server.h"
#include "server/product_service.h"
#include "server/product_store.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

class TestProductHttpServer : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void routes_data();
    void routes();
    void connectionsAreLimited();
    void oversizedRequestIsClosedWhenIdle();
    void tricklingRequestIsClosed();

    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    std::unique_ptr<QTcpSocket> connect();
    // Sends `request` and returns the reply up to its end, or what came before the time-out.
    static QByteArray exchange(QTcpSocket& socket, const QByteArray& request);

    QTemporaryDir dir_;
    std::unique_ptr<SqliteProductStore> store_;
    std::unique_ptr<StorePools> pools_;
    std::unique_ptr<ProductService> service_;
    std::unique_ptr<ProductHttpServer> http_;
};

void TestProductHttpServer::init() {
    QString error;
    store_ = openFreshStore(dir_, &error);
    QVERIFY2(store_, qPrintable(error));
    QVERIFY(store_->saveProduct(QStringLiteral("1"), QStringLiteral("Tea")));
    pools_ = startPools(dir_, &error);
    QVERIFY2(pools_, qPrintable(error));
    service_ = std::make_unique<ProductService>(*pools_);
    http_ = std::make_unique<ProductHttpServer>(*service_);
    http_->setLimits(3, 500);
    QVERIFY2(http_->listenOn(QHostAddress::LocalHost, 0, &error), qPrintable(error));
}

void TestProductHttpServer::cleanup() {
    http_.reset();
    if (pools_) {
        pools_->stop();
    }
    service_.reset();
    pools_.reset();
    store_.reset();
}

std::unique_ptr<QTcpSocket> TestProductHttpServer::connect() {
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, http_->port());
    if (!socket->waitForConnected(5000)) {
        qWarning("connect: %s", qPrintable(socket->errorString()));
    }
    return socket;
}

QByteArray TestProductHttpServer::exchange(QTcpSocket& socket, const QByteArray& request) {
    socket.write(request);
    QByteArray reply;
    (void)QTest::qWaitFor(
        [&] {
            reply += socket.readAll();
            const qsizetype end = reply.indexOf("\r\n\r\n");
            const qsizetype at = reply.indexOf("Content-Length: ");
            return end > 0 && at > 0 &&
                   reply.size() >= end + 4 + reply.mid(at + 16).split('\r')[0].toInt();
        },
        5000);
    return reply;
}

void TestProductHttpServer::routes_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("bodyPart");
    QTest::newRow("lookup") << QByteArray("GET /?1 HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 200")
                            << QByteArray("<body>Tea</body>");
    QTest::newRow("SERVER ending in a slash")
        << QByteArray("GET //?1 HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 200")
        << QByteArray("<body>Tea</body>");
    QTest::newRow("three slashes") << QByteArray("GET ///?1 HTTP/1.1\r\n\r\n")
                                   << QByteArray("HTTP/1.1 200") << QByteArray("<body>Tea</body>");
    QTest::newRow("two slashes and a name")
        << QByteArray("GET //x?1 HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 404")
        << QByteArray("Not found");
    QTest::newRow("no query") << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 200")
                              << QByteArray("<body>FAILED</body>");
    QTest::newRow("other path") << QByteArray("GET /x?1 HTTP/1.1\r\n\r\n")
                                << QByteArray("HTTP/1.1 404") << QByteArray("Not found");
    QTest::newRow("POST") << QByteArray("POST /?1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                          << QByteArray("HTTP/1.1 405") << QByteArray("Only GET");
    QTest::newRow("raw Windows-1252 byte")
        << QByteArray("GET /?%80 HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 200")
        << QByteArray("<body>FAILED</body>");
}

void TestProductHttpServer::routes() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, bodyPart);
    const auto socket = connect();
    const QByteArray reply = exchange(*socket, request);
    QVERIFY2(reply.startsWith(statusLine), reply.constData());
    QVERIFY2(reply.contains(bodyPart), reply.constData());
}

void TestProductHttpServer::connectionsAreLimited() {
    std::vector<std::unique_ptr<QTcpSocket>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(connect());
        QVERIFY(exchange(*open.back(), "GET /?1 HTTP/1.1\r\n\r\n").contains("Tea"));
    }
    QVERIFY(exchange(*open.front(), "GET /?1 HTTP/1.1\r\n\r\n").contains("Tea"));
    // All places taken: the connection idle longest (the second) gives way
    // to a new one, which is served.
    const auto extra = connect();
    QVERIFY(exchange(*extra, "GET /?1 HTTP/1.1\r\n\r\n").contains("Tea"));
    QTRY_COMPARE(open[1]->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(http_->openConnections(), 3);
    // The others are served on.
    QVERIFY(exchange(*open.front(), "GET /?1 HTTP/1.1\r\n\r\n").contains("Tea"));
    QVERIFY(exchange(*open.back(), "GET /?1 HTTP/1.1\r\n\r\n").contains("Tea"));
    open.pop_back();
    QTRY_COMPARE(http_->openConnections(), 2);
    const auto again = connect();
    QVERIFY(exchange(*again, "GET /?1 HTTP/1.1\r\n\r\n").contains("Tea"));
}

void TestProductHttpServer::oversizedRequestIsClosedWhenIdle() {
    // A body far beyond what the server buffers: the server stops reading,
    // the sender stalls, and the idle time-out ends the connection.
    const auto hog = connect();
    hog->write("GET /?1 HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n");
    const QByteArray chunk(qsizetype{64} * 1024, 'x');
    qint64 mostPending = 0;
    for (int i = 0; i < 512 && hog->state() == QAbstractSocket::ConnectedState; ++i) {
        hog->write(chunk);
        QTest::qWait(2);
        mostPending = std::max(mostPending, hog->bytesToWrite());
    }
    QVERIFY(mostPending > 0);  // the server stopped taking it
    const auto other = connect();
    QVERIFY(exchange(*other, "GET /?1 HTTP/1.1\r\n\r\n").contains("Tea"));
    QTRY_COMPARE_WITH_TIMEOUT(hog->state(), QAbstractSocket::UnconnectedState, 10000);
}

void TestProductHttpServer::tricklingRequestIsClosed() {
    // A byte at a time, never a whole request: the time-out ends it all the
    // same, and others are served meanwhile.
    const auto slow = connect();
    const QByteArray request = "GET /?1 HTTP/1.1\r\nX-Filler: " + QByteArray(200, 'x');
    qsizetype sent = 0;
    for (; sent < request.size() && slow->state() == QAbstractSocket::ConnectedState; ++sent) {
        slow->write(request.mid(sent, 1));
        slow->flush();
        QTest::qWait(50);
        if (sent % 20 == 0) {
            const auto other = connect();
            QVERIFY(exchange(*other, "GET /?1 HTTP/1.1\r\n\r\n").contains("Tea"));
        }
    }
    QVERIFY2(sent < request.size(), "the whole request trickled in unhindered");
}

QTEST_GUILESS_MAIN(TestProductHttpServer)
#include "tst_product_http_server.moc"
