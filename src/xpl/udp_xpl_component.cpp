// The xPL link over UDP: socket, heartbeats, configuration dialogue, delivery.
#include "xpl/udp_xpl_component.h"

#include "xpl/xpl_config_protocol.h"
#include "xpl/xpl_log.h"
#include "xpl/xpl_message.h"
#include "xpl/xpl_names.h"

#include <QDir>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QRandomGenerator>

namespace {

// Datagrams handled per wake-up, so a flood never starves the timers.
constexpr int kBatch = 64;
constexpr int kMaxInterval = 60;

QByteArray vendorDevice(const QString& source) { return source.section(u'.', 0, 0).toUtf8(); }

}  // namespace

UdpXplComponent::UdpXplComponent(XplNetworkSettings network, const QString& configFolder,
                                 XplClock* clock, QObject* parent)
    : XplComponent(parent),
      network_(std::move(network)),
      clock_(clock != nullptr ? clock : &systemClock_),
      store_(QDir(configFolder).filePath(QString::fromLatin1(kSettingsFileName))) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &UdpXplComponent::onTimer);
    connect(clock_, &XplClock::jumped, this, &UdpXplComponent::arm);
    connect(&socket_, &QUdpSocket::readyRead, this, &UdpXplComponent::readPending);
}

UdpXplComponent::~UdpXplComponent() { shutdown(); }

bool UdpXplComponent::OpenLink(QString& source, bool& configured, short heartbeatMinutes) {
    const QString given = source.trimmed();
    if (!xpl::isValidSource(given.toUtf8())) {
        error_ = QStringLiteral("invalid xPL source identifier '%1': expected vendor-device.instance "
                                "(vendor and device 1-8 letters or digits, instance 1-16 letters, "
                                "digits or '-')")
                     .arg(given);
        return false;
    }
    store_.load();
    const QString lower = given.toLower();
    // A rename the program did not record (its "source.cfg" still names the old
    // identifier) is taken over; any other identifier the program gives wins.
    if (!store_.source.isEmpty() && store_.source != lower && store_.renamedFrom == lower &&
        vendorDevice(store_.source) == vendorDevice(lower)) {
        source_ = given.section(u'.', 0, 0) + u'.' + store_.source.section(u'.', 1);
        source = source_;
    } else {
        source_ = given;
        if (store_.source != lower) {
            store_.source = lower;
            store_.renamedFrom.clear();
        }
    }
    openedInterval_ = qBound(1, int(heartbeatMinutes), kMaxInterval);
    configured_ = configured;
    if (!socket_.bind(network_.interfaceAddress, 0)) {
        error_ = QStringLiteral("cannot open the xPL socket on %1: %2")
                     .arg(network_.interfaceAddress.toString(), socket_.errorString());
        return false;
    }
    opened_ = true;
    qCInfo(lcXpl).noquote() << "xPL link open as" << source_ << "on"
                            << network_.interfaceAddress.toString() << "port"
                            << socket_.localPort() << "sending to"
                            << network_.broadcastAddress.toString() << "port" << network_.port;
    return true;
}

void UdpXplComponent::AddConfigItem(const QString& name, const QString& kind, int maxValues) {
    const QString lowerKind = kind.toLower();
    if (!xpl::isValidName(name.toUtf8()) ||
        (lowerKind != u"reconf" && lowerKind != u"option" && lowerKind != u"mandatory")) {
        qCWarning(lcXpl) << "Ignored configuration item" << name << "of kind" << kind;
        return;
    }
    store_.declare(name, lowerKind, maxValues);
}

QString UdpXplComponent::ConfigValue(const QString& name) const { return store_.value(name, 0); }

QString UdpXplComponent::ConfigValue(const QString& name, int index) const {
    return store_.value(name, index);
}

void UdpXplComponent::ConfigValue(const QString& name, const QString& value) {
    const XplConfigStore::Item* item = store_.item(name);
    if (item == nullptr) {
        qCWarning(lcXpl) << "Ignored a value for the undeclared configuration item" << name;
        return;
    }
    // Before the link starts these are the program's defaults: a stored value wins.
    if (!running_ && item->stored) {
        return;
    }
    store_.setValues(name, {value}, running_);
    if (running_) {
        saveStore();
    }
}

void UdpXplComponent::AddFilter(const QString& pattern) {
    if (auto filter = XplFilter::parse(pattern)) {
        filters_.push_back(*filter);
    } else {
        qCWarning(lcXpl) << "Ignored xPL filter" << pattern
                         << ": expected type.vendor.device.instance.class.type";
    }
}

QString UdpXplComponent::HostText() const {
    const QString text = xpl::instanceText(QHostInfo::localHostName());
    return text.isEmpty() ? QStringLiteral("host") : text;
}

bool UdpXplComponent::StartLink() {
    if (!opened_) {
        error_ = QStringLiteral("the xPL link is not open");
        return false;
    }
    if (running_) {
        return true;
    }
    running_ = true;
    schedule_.start(clock_->nowMs(), interval());
    arm();
    readPending();
    return true;
}

bool UdpXplComponent::SendMessage(const QString& messageType, const QString& target,
                                  const QString& schema, const QString& body) {
    if (!running_) {
        error_ = QStringLiteral("the xPL link is not started");
        return false;
    }
    XplMessage message;
    message.type = messageType.trimmed().toLower().toUtf8();
    message.source = wireSource();
    message.target = target.trimmed().toLower().toUtf8();
    message.schema = schema.trimmed().toLower().toUtf8();
    if (!xpl::isValidMessageType(message.type) || !xpl::isValidTarget(message.target) ||
        !xpl::isValidSchema(message.schema)) {
        error_ = QStringLiteral("invalid xPL message type, target or schema: '%1', '%2', '%3'")
                     .arg(messageType, target, schema);
        return false;
    }
    const QStringList lines = body.split(u'\n');
    for (QString line : lines) {
        if (line.endsWith(u'\r')) {
            line.chop(1);
        }
        if (line.isEmpty()) {
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        const QByteArray name = line.left(eq).toLower().toUtf8();
        if (eq <= 0 || !xpl::isValidName(name)) {
            error_ = QStringLiteral("invalid xPL body line '%1': expected name=value").arg(line);
            return false;
        }
        message.add(name, xpl::sanitizedValue(line.mid(eq + 1).toUtf8()));
    }
    QByteArray datagram = serializeXplMessage(message);
    if (datagram.size() > xpl::kMaxDatagram) {
        // Shorten the longest value other than the barcode (the product name).
        qsizetype longest = -1;
        for (qsizetype i = 0; i < message.body.size(); ++i) {
            if (message.body[i].first != "barcode" &&
                (longest < 0 || message.body[i].second.size() > message.body[longest].second.size())) {
                longest = i;
            }
        }
        const qsizetype excess = datagram.size() - xpl::kMaxDatagram;
        if (longest < 0 || message.body[longest].second.size() < excess) {
            error_ = QStringLiteral("the %1 message is %2 bytes, over the xPL limit of 1472, and "
                                    "cannot be shortened to fit; nothing was sent")
                         .arg(schema)
                         .arg(datagram.size());
            return false;
        }
        QByteArray& value = message.body[longest].second;
        qsizetype keep = value.size() - excess;
        while (keep > 0 && (static_cast<unsigned char>(value.at(keep)) & 0xC0) == 0x80) {
            --keep;  // never cut a UTF-8 character in two
        }
        qCInfo(lcXpl) << "Shortened the" << message.body[longest].first << "value from"
                      << value.size() << "to" << keep << "bytes to fit one xPL datagram";
        value.truncate(keep);
        datagram = serializeXplMessage(message);
    }
    return sendDatagram(datagram);
}

void UdpXplComponent::shutdown() {
    if (running_) {
        sendEnd(wireSource());
        running_ = false;
    }
    timer_.stop();
    replyDueMs_.reset();
    opened_ = false;
    socket_.close();
}

QByteArray UdpXplComponent::instance() const { return source_.section(u'.', 1).toLower().toUtf8(); }

int UdpXplComponent::interval() const {
    return store_.interval > 0 ? store_.interval : openedInterval_;
}

void UdpXplComponent::readPending() {
    for (int i = 0; i < kBatch && running_ && socket_.hasPendingDatagrams(); ++i) {
        const QNetworkDatagram datagram = socket_.receiveDatagram(xpl::kMaxDatagram + 1);
        handleDatagram(datagram.data());
    }
    if (running_ && socket_.hasPendingDatagrams()) {
        QMetaObject::invokeMethod(this, &UdpXplComponent::readPending, Qt::QueuedConnection);
    }
}

void UdpXplComponent::handleDatagram(const QByteArray& datagram) {
    ++stats_.received;
    XplMessage message;
    const XplParseError error = parseXplMessage(datagram, message);
    if (error == XplParseError::TooLong) {
        ++stats_.oversized;
        return;
    }
    if (error != XplParseError::None) {
        ++stats_.malformed;
        qCDebug(lcXpl) << "Dropped a datagram:" << xplParseErrorText(error);
        return;
    }
    const bool own = message.source == wireSource();
    if (own) {
        const bool heartbeat = message.schema == "hbeat.app" || message.schema == "config.app";
        if (heartbeat && message.value("port") == QByteArray::number(socket_.localPort()) &&
            !schedule_.hubFound()) {
            qCInfo(lcXpl) << "An xPL hub relays our heartbeats";
            schedule_.echoSeen();
            arm();
        }
    } else {
        handleProtocol(message);
    }
    deliver(datagram, message, own);
}

void UdpXplComponent::handleProtocol(const XplMessage& message) {
    if (message.type != "xpl-cmnd") {
        return;
    }
    if (message.schema == "hbeat.request" && aimedAtUs(message.target)) {
        const qint64 due =
            clock_->nowMs() + QRandomGenerator::global()->bounded(1000, 3001);
        if (!replyDueMs_ || due < *replyDueMs_) {
            replyDueMs_ = due;
            arm();
        }
        return;
    }
    if (message.target != wireSource()) {
        return;
    }
    if (message.schema == "config.list") {
        sendReply("config.list", configListBody(store_));
    } else if (message.schema == "config.current") {
        sendReply("config.current", configCurrentBody(store_, instance(), interval()));
    } else if (message.schema == "config.response") {
        handleConfigResponse(message);
    }
}

void UdpXplComponent::handleConfigResponse(const XplMessage& message) {
    const XplConfigOutcome outcome = applyConfigResponse(message, store_, instance());
    if (outcome.intervalChanged) {
        schedule_.setInterval(interval());
    }
    const QByteArray oldSource = wireSource();
    if (!outcome.newInstance.isEmpty()) {
        source_ = source_.section(u'.', 0, 0) + u'.' + QString::fromUtf8(outcome.newInstance);
        store_.renamedFrom = QString::fromUtf8(oldSource);
        store_.source = source_.toLower();
        qCInfo(lcXpl).noquote() << "A configuration tool renamed us to" << source_;
    }
    saveStore();
    if (!outcome.newInstance.isEmpty()) {
        sendEnd(oldSource);
    }
    configured_ = true;
    sendHeartbeat();
    arm();
    if (!outcome.newInstance.isEmpty()) {
        Q_EMIT SourceChanged(source_);
    }
    Q_EMIT ConfigDone(source_);
}

void UdpXplComponent::deliver(const QByteArray& datagram, const XplMessage& message, bool own) {
    if ((own && !passOwn_) || !aimedAtUs(message.target)) {
        return;
    }
    if ((message.schema.startsWith("hbeat.") && !passHeartbeats_) ||
        (message.schema.startsWith("config.") && !passConfig_)) {
        return;
    }
    // Filters set by a configuration tool replace the program's; none lets everything through.
    bool pass = true;
    if (!store_.filters.isEmpty()) {
        pass = std::any_of(store_.filters.cbegin(), store_.filters.cend(), [&](const QString& f) {
            const auto filter = XplFilter::parse(f);
            return filter && filter->matches(message);
        });
    } else if (!filters_.empty()) {
        pass = std::any_of(filters_.cbegin(), filters_.cend(),
                           [&](const XplFilter& f) { return f.matches(message); });
    }
    if (pass) {
        ++stats_.delivered;
        Q_EMIT MessageReceived(QString::fromUtf8(datagram), QString::fromUtf8(message.type),
                               QString::fromUtf8(message.schema));
    }
}

bool UdpXplComponent::aimedAtUs(const QByteArray& target) const {
    return target == "*" || target == wireSource() ||
           store_.groups.contains(QString::fromUtf8(target));
}

bool UdpXplComponent::sendDatagram(const QByteArray& datagram) {
    if (socket_.writeDatagram(datagram, network_.broadcastAddress, network_.port) !=
        datagram.size()) {
        error_ = QStringLiteral("cannot send to %1 port %2: %3")
                     .arg(network_.broadcastAddress.toString())
                     .arg(network_.port)
                     .arg(socket_.errorString());
        qCWarning(lcXpl).noquote() << "xPL:" << error_;
        return false;
    }
    ++stats_.sent;
    return true;
}

bool UdpXplComponent::sendReply(const char* schema,
                                const QList<std::pair<QByteArray, QByteArray>>& body,
                                const char* type) {
    XplMessage message;
    message.type = type;
    message.source = wireSource();
    message.target = "*";
    message.schema = schema;
    message.body = body;
    return sendDatagram(serializeXplMessage(message));
}

void UdpXplComponent::sendHeartbeat() {
    QList<std::pair<QByteArray, QByteArray>> body = {
        {"interval", QByteArray::number(interval())},
        {"port", QByteArray::number(socket_.localPort())},
        {"remote-ip", network_.interfaceAddress.toString().toUtf8()},
    };
    if (!appName_.isEmpty()) {
        body.append({"appname", appName_.toUtf8()});
    }
    body.append({"version", (appVersion_.isEmpty() ? QStringLiteral(WEDGECAST_VERSION)
                                                   : appVersion_).toUtf8()});
    sendReply(configured_ ? "hbeat.app" : "config.app", body);
    schedule_.sent(clock_->nowMs());
}

void UdpXplComponent::sendEnd(const QByteArray& source) {
    XplMessage message;
    message.type = "xpl-stat";
    message.source = source;
    message.target = "*";
    message.schema = configured_ ? "hbeat.end" : "config.end";
    message.body = {{"interval", QByteArray::number(interval())},
                    {"port", QByteArray::number(socket_.localPort())},
                    {"remote-ip", network_.interfaceAddress.toString().toUtf8()}};
    sendDatagram(serializeXplMessage(message));
}

void UdpXplComponent::saveStore() {
    if (!store_.save()) {
        qCWarning(lcXpl).noquote() << "Could not save the xPL settings:" << store_.lastError();
    }
}

void UdpXplComponent::arm() {
    if (!running_) {
        return;
    }
    qint64 due = schedule_.nextDueMs();
    if (replyDueMs_) {
        due = qMin(due, *replyDueMs_);
    }
    timer_.start(int(qBound(qint64(0), due - clock_->nowMs(), qint64(24 * 3600 * 1000))));
}

void UdpXplComponent::onTimer() {
    const qint64 now = clock_->nowMs();
    if ((replyDueMs_ && now >= *replyDueMs_) || now >= schedule_.nextDueMs()) {
        replyDueMs_.reset();
        sendHeartbeat();
    }
    arm();
}
