// Registering xPL applications and relaying datagrams among them.
#include "hub/xpl_hub.h"

#include "xpl/xpl_message.h"
#include "xpl/xpl_names.h"

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <limits>

Q_LOGGING_CATEGORY(lcHub, "wedgecast.hub")

namespace {

// Datagrams handled per readyRead; the socket signals again for the rest.
constexpr int kBatch = 64;
constexpr int kExpiryCheckMs = 60'000;
constexpr qint64 kNever = std::numeric_limits<qint64>::max();

QString clientKey(const QHostAddress& address, quint16 port) {
    return address.toString() + u':' + QString::number(port);
}

// The tail of a throttled log line once lines are being skipped.
QString soFar(const LogThrottle& throttle) {
    return throttle.count() > 1 ? QStringLiteral("(%1 so far)").arg(throttle.count()) : QString();
}

}  // namespace

XplHub::XplHub(XplNetworkSettings network, XplClock* clock, QObject* parent)
    : QObject(parent),
      network_(std::move(network)),
      clock_(clock != nullptr ? clock : &systemClock_),
      nextExpiryMs_(kNever) {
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
        if (datagram.isValid()) {  // not a failed read, which has no sender
            handle(datagram);
        }
    }
}

void XplHub::handle(const QNetworkDatagram& datagram) {
    ++stats_.received;
    const QByteArray bytes = datagram.data();
    if (bytes.size() > xpl::kMaxDatagram) {
        ++stats_.oversized;
        return;
    }
    const QHostAddress sender = datagram.senderAddress();
    if (isHubPort(sender, quint16(datagram.senderPort()))) {
        // Our own relay coming back, or another hub's: relaying it could loop forever.
        ++stats_.looped;
        if (loopedLog_.tick()) {
            qCWarning(lcHub).noquote() << "Dropped a datagram from the xPL port of"
                                       << sender.toString() << soFar(loopedLog_);
        }
        return;
    }
    XplMessage message;
    const bool valid = parseXplMessage(bytes, message) == XplParseError::None;
    if (!valid) {
        ++stats_.malformed;
    }
    const bool app = valid && (message.schema == "hbeat.app" || message.schema == "config.app");
    const bool end = valid && (message.schema == "hbeat.end" || message.schema == "config.end");
    // The application a heartbeat or its end speaks for: where it wants datagrams.
    bool claimOk = false;
    QHostAddress claimed;
    uint port = 0;
    if (app || end) {
        bool ok = false;
        port = message.value("port").toUInt(&ok);
        claimed = QHostAddress(QString::fromUtf8(message.value("remote-ip")));
        claimOk = ok && port > 0 && port <= 65535 && acceptsClaim(sender, claimed, quint16(port));
        if (!claimOk && refusedLog_.tick()) {
            qCWarning(lcHub).noquote()
                << "Ignored" << message.schema << "of" << message.source << "from"
                << sender.toString() << "for"
                << QByteArray(message.value("remote-ip") + ':' + message.value("port")).left(80)
                << soFar(refusedLog_);
        }
    }
    if (app && claimOk && (message.type == "xpl-stat" || message.type == "xpl-trig")) {
        registerClient(message, claimed, quint16(port));
    }
    expire();
    QUdpSocket* out = sockets_.front().get();
    for (const Client& client : std::as_const(clients_)) {
        if (out->writeDatagram(bytes, client.address, client.port) == bytes.size()) {
            ++stats_.relayed;
        }
    }
    // A departing client still gets its own end message, then leaves.
    if (end && claimOk) {
        removeClient(message, clientKey(claimed, quint16(port)));
    }
}

void XplHub::registerClient(const XplMessage& message, const QHostAddress& address, quint16 port) {
    const QString key = clientKey(address, port);
    auto it = clients_.find(key);
    if (it == clients_.end()) {
        if (clients_.size() >= kMaxClients) {
            if (fullLog_.tick()) {
                qCWarning(lcHub).noquote()
                    << "Ignored" << message.source << "at" << key << "- already" << kMaxClients
                    << "clients" << soFar(fullLog_);
            }
            return;
        }
        it = clients_.insert(key, Client{address, port, {}, 0});
        if (registeredLog_.tick()) {
            qCInfo(lcHub).noquote()
                << "Registered" << message.source << "at" << key << soFar(registeredLog_);
        }
    }
    // The latest heartbeat names the owner: a configuration tool may rename an
    // application, which then ends under its new name. A deep copy, since the
    // parsed fields point into the datagram.
    it->source = QByteArray(message.source.constData(), message.source.size());
    const int minutes = qBound(xpl::kMinIntervalMinutes, message.value("interval").toInt(),
                               xpl::kMaxIntervalMinutes);
    it->expiresMs = clock_->nowMs() + (2 * qint64(minutes) + 1) * 60'000;
    nextExpiryMs_ = qMin(nextExpiryMs_, it->expiresMs);
}

void XplHub::removeClient(const XplMessage& message, const QString& key) {
    const auto it = clients_.constFind(key);
    if (it == clients_.cend()) {
        return;
    }
    // Only the application that registered may end its registration.
    if (it->source != message.source) {
        if (refusedLog_.tick()) {
            qCWarning(lcHub).noquote()
                << "Ignored" << message.schema << "of" << message.source << "for" << key
                << "registered by" << it->source << soFar(refusedLog_);
        }
        return;
    }
    clients_.erase(it);
    if (removedLog_.tick()) {
        qCInfo(lcHub).noquote() << "Removed" << message.source << "at" << key << soFar(removedLog_);
    }
}

void XplHub::expire() {
    const qint64 now = clock_->nowMs();
    if (now < nextExpiryMs_) {
        return;
    }
    nextExpiryMs_ = kNever;
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->expiresMs <= now) {
            if (expiredLog_.tick()) {
                qCInfo(lcHub).noquote() << "Dropped silent client" << it->source << "at" << it.key()
                                        << soFar(expiredLog_);
            }
            it = clients_.erase(it);
        } else {
            nextExpiryMs_ = qMin(nextExpiryMs_, it->expiresMs);
            ++it;
        }
    }
}

// Linux drops datagrams from outside whose source is one of its own or a
// loopback address (martian filtering), so a sender address of this host
// means the datagram was sent on this host.
bool XplHub::isThisHost(const QHostAddress& address) const {
    return address.protocol() == QAbstractSocket::IPv4Protocol &&
           (address.isLoopback() || localAddresses_.contains(address));
}

// The xPL port of this host belongs to hubs (ours on one or two addresses,
// maybe another on a further one); applications listen on ports of their own.
bool XplHub::isHubPort(const QHostAddress& address, quint16 port) const {
    return port == port_ && isThisHost(address);
}

// Whom a heartbeat may register (or its end remove): only applications of this
// host, speaking for themselves or for another address of this host. So the
// sender must be this host, and the address it claims must be the sender's
// own, or one the interfaces list (127.0.0.1 or an interface address: an
// application bound to all addresses may send through loopback yet name the
// interface address, or the other way round). Never another loopback address
// than the sender's, nor a broadcast address, nor IPv6 (the hub's sockets are
// IPv4), nor the xPL port, where relaying would reach a hub.
bool XplHub::acceptsClaim(const QHostAddress& sender, const QHostAddress& claimed,
                          quint16 port) const {
    return isThisHost(sender) && claimed.protocol() == QAbstractSocket::IPv4Protocol &&
           (claimed == sender || localAddresses_.contains(claimed)) && !isHubPort(claimed, port);
}
