// Registering xPL applications and relaying datagrams among them.
#include "hub/xpl_hub.h"

#include "xpl/xpl_message.h"
#include "xpl/xpl_names.h"

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QNetworkInterface>

Q_LOGGING_CATEGORY(lcHub, "wedgecast.hub")

namespace {

// Datagrams handled per readyRead; the socket signals again for the rest.
constexpr int kBatch = 64;
constexpr int kExpiryCheckMs = 60'000;

QString clientKey(const QHostAddress& address, quint16 port) {
    return address.toString() + u':' + QString::number(port);
}

}  // namespace

XplHub::XplHub(XplNetworkSettings network, XplClock* clock, QObject* parent)
    : QObject(parent),
      network_(std::move(network)),
      clock_(clock != nullptr ? clock : &systemClock_) {
    connect(&expiryTimer_, &QTimer::timeout, this, &XplHub::expire);
    connect(clock_, &XplClock::jumped, this, &XplHub::expire);
}

bool XplHub::start() {
    localAddresses_ = QNetworkInterface::allAddresses();
    QList<QHostAddress> binds = {network_.interfaceAddress};
    const QHostAddress& broadcast = network_.broadcastAddress;
    const QHostAddress limitedBroadcast(QHostAddress::Broadcast);
    const bool oneInterface = network_.interfaceAddress != QHostAddress(QHostAddress::AnyIPv4);
    if (oneInterface && !broadcast.isNull() && broadcast != network_.interfaceAddress &&
        broadcast != limitedBroadcast) {
        binds.append(broadcast);
    }
    // Many xPL applications broadcast to 255.255.255.255 rather than to their
    // subnet's address; on a network interface the hub hears those too.
    if (oneInterface && !network_.interfaceAddress.isLoopback()) {
        binds.append(limitedBroadcast);
    }
    quint16 port = network_.port;
    for (const QHostAddress& address : binds) {
        auto socket = std::make_unique<QUdpSocket>();
        if (!socket->bind(address, port, QAbstractSocket::DontShareAddress)) {
            error_ = QStringLiteral("cannot bind the xPL port %1 on %2: %3")
                         .arg(port)
                         .arg(address.toString(), socket->errorString());
            sockets_.clear();
            return false;
        }
        port = socket->localPort();
        QUdpSocket* raw = socket.get();
        connect(raw, &QUdpSocket::readyRead, this, [this, raw] { readPending(raw); });
        sockets_.push_back(std::move(socket));
    }
    port_ = port;
    expiryTimer_.start(kExpiryCheckMs);
    return true;
}

bool XplHub::hasClient(const QHostAddress& address, quint16 port) const {
    return clients_.contains(clientKey(address, port));
}

void XplHub::readPending(QUdpSocket* socket) {
    for (int i = 0; i < kBatch && socket->hasPendingDatagrams(); ++i) {
        const QNetworkDatagram datagram = socket->receiveDatagram(xpl::kMaxDatagram + 1);
        handle(datagram.data());
    }
}

void XplHub::handle(const QByteArray& datagram) {
    ++stats_.received;
    if (datagram.size() > xpl::kMaxDatagram) {
        ++stats_.oversized;
        return;
    }
    XplMessage message;
    const bool valid = parseXplMessage(datagram, message) == XplParseError::None;
    if (!valid) {
        ++stats_.malformed;
    }
    const bool app = valid && (message.schema == "hbeat.app" || message.schema == "config.app");
    const bool end = valid && (message.schema == "hbeat.end" || message.schema == "config.end");
    // The application a heartbeat or its end speaks for: where it wants datagrams.
    bool ok = false;
    const uint port = (app || end) ? message.value("port").toUInt(&ok) : 0;
    const QHostAddress address(QString::fromUtf8(message.value("remote-ip")));
    const QString key =
        ok && port > 0 && port <= 65535 ? clientKey(address, quint16(port)) : QString();

    if (app && !key.isEmpty() && (message.type == "xpl-stat" || message.type == "xpl-trig") &&
        isLocalAddress(address)) {
        const int minutes = qBound(xpl::kMinIntervalMinutes, message.value("interval").toInt(),
                                   xpl::kMaxIntervalMinutes);
        if (!clients_.contains(key)) {
            qCInfo(lcHub).noquote() << "Registered" << message.source << "at" << key;
        }
        clients_[key] = {address, quint16(port),
                         clock_->nowMs() + (2 * qint64(minutes) + 1) * 60'000};
    }
    expire();
    QUdpSocket* out = sockets_.front().get();
    for (const Client& client : std::as_const(clients_)) {
        if (out->writeDatagram(datagram, client.address, client.port) == datagram.size()) {
            ++stats_.relayed;
        }
    }
    // A departing client still gets its own end message, then leaves.
    if (end && !key.isEmpty() && clients_.remove(key) > 0) {
        qCInfo(lcHub).noquote() << "Removed" << message.source;
    }
}

void XplHub::expire() {
    const qint64 now = clock_->nowMs();
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->expiresMs <= now) {
            qCInfo(lcHub).noquote() << "Dropped silent client" << it.key();
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

bool XplHub::isLocalAddress(const QHostAddress& address) const {
    return address.isLoopback() || localAddresses_.contains(address);
}
