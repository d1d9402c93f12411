// A standalone xPL hub: binds the xPL port, registers local applications by
// their heartbeats and relays every datagram to every registered application.
#pragma once

#include "common/log_throttle.h"
#include "xpl/xpl_clock.h"
#include "xpl/xpl_network_settings.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>
#include <memory>
#include <vector>

class QNetworkDatagram;
struct XplMessage;

class XplHub : public QObject {
    Q_OBJECT

  public:
    // Applications one hub relays to. An xPL host runs a few dozen at most; the
    // cap keeps forged heartbeats from making every relayed datagram expensive.
    static constexpr int kMaxClients = 256;

    struct Statistics {
        quint64 received = 0;
        quint64 relayed = 0;    // datagrams sent on to clients
        quint64 oversized = 0;  // refused: over 1472 bytes
        quint64 malformed = 0;  // relayed but not understood (never registers anyone)
        quint64 looped = 0;     // came from a hub's own port: dropped, never relayed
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
        QByteArray source;  // the xPL source that registered it, the only one that may end it
        qint64 expiresMs = 0;
    };

    void readPending(QUdpSocket* socket);
    void handle(const QNetworkDatagram& datagram);
    void registerClient(const XplMessage& message, const QHostAddress& address, quint16 port);
    void removeClient(const XplMessage& message, const QString& key);
    void expire();
    bool isThisHost(const QHostAddress& address) const;
    bool isHubPort(const QHostAddress& address, quint16 port) const;
    bool acceptsClaim(const QHostAddress& sender, const QHostAddress& claimed, quint16 port) const;

    XplNetworkSettings network_;
    XplClock* clock_;
    SystemXplClock systemClock_;
    std::vector<std::unique_ptr<QUdpSocket>> sockets_;
    QHash<QString, Client> clients_;  // keyed by "address:port"
    QList<QHostAddress> localAddresses_;
    qint64 nextExpiryMs_ = 0;  // no client expires before this
    QTimer expiryTimer_;
    Statistics stats_;
    QString error_;
    quint16 port_ = 0;

    // Every line the hub logs is caused by datagrams, so each kind is thinned out.
    LogThrottle registeredLog_;
    LogThrottle removedLog_;
    LogThrottle expiredLog_;
    LogThrottle refusedLog_;
    LogThrottle fullLog_;
    LogThrottle loopedLog_;
};
