// A raw xPL peer for tests: a UDP socket on 127.0.0.1 that registers with a
// hub by its heartbeat and records every message the hub relays to it.
#pragma once

#include "xpl/xpl_message.h"

#include <QList>
#include <QUdpSocket>
#include <functional>

class XplTestPeer : public QObject {
    Q_OBJECT

  public:
    explicit XplTestPeer(QByteArray source = "acme-peer.test", QObject* parent = nullptr);

    quint16 port() const { return socket_.localPort(); }
    QByteArray source() const { return source_; }
    // Sends our heartbeat to the hub on 127.0.0.1:`hubPort` and waits until it comes back.
    bool registerWith(quint16 hubPort);
    // Sends a message (as `source()`) or raw bytes to 127.0.0.1:`port`.
    void send(quint16 port, const QByteArray& type, const QByteArray& target,
              const QByteArray& schema, const QList<std::pair<QByteArray, QByteArray>>& body);
    void sendRaw(quint16 port, const QByteArray& bytes);

    // Messages received so far, parsed; datagrams that did not parse are skipped.
    QList<XplMessage> received;
    // Every datagram received so far, as it came (parsed or not).
    QList<QByteArray> datagrams;
    QList<XplMessage> matching(const QByteArray& source, const QByteArray& schema) const;
    // Waits (bounded) until a message of `source` and `schema` arrives after the first `skip`.
    bool waitFor(const QByteArray& source, const QByteArray& schema, int skip = 0,
                 int timeoutMs = 5000);

  private:
    void readPending();

    QUdpSocket socket_;
    QByteArray source_;
};
