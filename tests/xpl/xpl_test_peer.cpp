// The raw xPL peer used by the loopback tests.
#include "xpl_test_peer.h"

#include <QNetworkDatagram>
#include <QTest>

XplTestPeer::XplTestPeer(QByteArray source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {
    socket_.bind(QHostAddress::LocalHost, 0);
    connect(&socket_, &QUdpSocket::readyRead, this, &XplTestPeer::readPending);
}

bool XplTestPeer::registerWith(quint16 hubPort) {
    send(hubPort, "xpl-stat", "*", "hbeat.app",
         {{"interval", "5"}, {"port", QByteArray::number(port())}, {"remote-ip", "127.0.0.1"}});
    return waitFor(source_, "hbeat.app");
}

void XplTestPeer::send(quint16 port, const QByteArray& type, const QByteArray& target,
                       const QByteArray& schema,
                       const QList<std::pair<QByteArray, QByteArray>>& body) {
    XplMessage message;
    message.type = type;
    message.source = source_;
    message.target = target;
    message.schema = schema;
    message.body = body;
    sendRaw(port, serializeXplMessage(message));
}

void XplTestPeer::sendRaw(quint16 port, const QByteArray& bytes) {
    socket_.writeDatagram(bytes, QHostAddress::LocalHost, port);
}

QList<XplMessage> XplTestPeer::matching(const QByteArray& source, const QByteArray& schema) const {
    QList<XplMessage> out;
    for (const XplMessage& m : received) {
        if (m.source == source && m.schema == schema) {
            out.append(m);
        }
    }
    return out;
}

bool XplTestPeer::waitFor(const QByteArray& source, const QByteArray& schema, int skip,
                          int timeoutMs) {
    return QTest::qWaitFor([&] { return matching(source, schema).size() > skip; }, timeoutMs);
}

void XplTestPeer::readPending() {
    while (socket_.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_.receiveDatagram();
        datagrams.append(datagram.data());
        XplMessage message;
        if (parseXplMessage(datagram.data(), message) == XplParseError::None) {
            received.append(message);
        }
    }
}
