// A standalone xPL hub: binds the xPL port, registers local applications by
// their heartbeats and relays every datagram to every registered application.
#pragma once

#include "xpl/xpl_clock.h"
#include "xpl/xpl_network_settings.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>
#include <memory>
#include <vector>

class XplHub : public QObject {
    Q_OBJECT

  public:
    struct Statistics {
        quint64 received = 0;
        quint64 relayed = 0;    // datagrams sent on to clients
        quint64 oversized = 0;  // refused: over 1472 bytes
        quint64 malformed = 0;  // relayed but not understood (never registers anyone)
    };

    // `clock` (not owned) replaces real time, for tests; null means real time.
    explicit XplHub(XplNetworkSettings network, XplClock* clock = nullptr,
                    QObject* parent = nullptr);

    // Binds the xPL port on the interface address, on its broadcast address
    // when that is a different local one and, off loopback, on 255.255.255.255,
    // so broadcasts reach us without binding every interface. Port 0 picks a free
    // port. False with errorString() set.
    bool start();
    quint16 port() const { return port_; }
    QString errorString() const { return error_; }
    int clientCount() const { return int(clients_.size()); }
    bool hasClient(const QHostAddress& address, quint16 port) const;
    Statistics statistics() const { return stats_; }

  private:
    struct Client {
        QHostAddress address;
        quint16 port = 0;
        qint64 expiresMs = 0;
    };

    void readPending(QUdpSocket* socket);
    void handle(const QByteArray& datagram);
    void expire();
    bool isLocalAddress(const QHostAddress& address) const;

    XplNetworkSettings network_;
    XplClock* clock_;
    SystemXplClock systemClock_;
    std::vector<std::unique_ptr<QUdpSocket>> sockets_;
    QHash<QString, Client> clients_;  // keyed by "address:port"
    QList<QHostAddress> localAddresses_;
    QTimer expiryTimer_;
    Statistics stats_;
    QString error_;
    quint16 port_ = 0;
};
