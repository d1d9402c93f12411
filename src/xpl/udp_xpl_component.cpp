// The xPL link over UDP: opening, configuration items, sending, heartbeats and
// their timer. The incoming side is in udp_xpl_component_incoming.cpp.
#include "xpl/udp_xpl_component.h"

#include "xpl/xpl_config_protocol.h"
#include "xpl/xpl_config_rules.h"
#include "xpl/xpl_heartbeat_message.h"
#include "xpl/xpl_log.h"
#include "xpl/xpl_message.h"
#include "xpl/xpl_names.h"
#include "xpl/xpl_outgoing.h"

#include <QDir>
#include <QHostInfo>

namespace {

// The text before the first dot; for 'vend-dev.one' that is 'vend-dev'.
QByteArray vendorDevice(const QString& source) {
    return source.section(u'.', 0, 0).toUtf8();
}

// `text` cut to at most `maxBytes` of UTF-8, never inside a character.
QString cutToBytes(const QString& text, qsizetype maxBytes, const char* what) {
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes) {
        return text;
    }
    // Example: 'abé' is 4 bytes, since é takes 2. With maxBytes 3, the byte at index 3 is a
    // continuation byte, so keep steps back to 2 and 'ab' is returned.
    qsizetype keep = maxBytes;
    while (keep > 0 && (static_cast<unsigned char>(bytes.at(keep)) & 0xC0) == 0x80) {
        --keep;
    }
    bytes.truncate(keep);
    qCWarning(lcXpl) << "Cut the heartbeat" << what << "to" << keep << "bytes";
    return QString::fromUtf8(bytes);
}

}  // namespace

// Without a given clock, the component's own system clock is used. The settings file is
// kSettingsFileName inside configFolder.
UdpXplComponent::UdpXplComponent(XplNetworkSettings network, const QString& configFolder,
                                 XplClock* clock, QObject* parent)
    : XplComponent(parent),
      network_(std::move(network)),
      clock_(clock != nullptr ? clock : &systemClock_),
      store_(QDir(configFolder).filePath(QString::fromLatin1(kSettingsFileName))) {
    timer_.setObjectName(QStringLiteral("xpl-heartbeat"));
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);  // a coarse timer may wake early and fire twice
    connect(&timer_, &QTimer::timeout, this, &UdpXplComponent::onTimer);
    // When the clock jumps, the timer is armed again from the new time.
    connect(clock_, &XplClock::jumped, this, &UdpXplComponent::arm);
    connect(&socket_, &QUdpSocket::readyRead, this, &UdpXplComponent::readPending);
}

UdpXplComponent::~UdpXplComponent() {
    // Sends the end heartbeat if the link was started, then closes the socket.
    shutdown();
}

bool UdpXplComponent::OpenLink(QString& source, bool& configured, short heartbeatMinutes) {
    // The identifier is checked after trimming. On success `source` may be rewritten by the rename
    // takeover below.
    const QString given = source.trimmed();
    if (!xpl::isValidSource(given.toUtf8())) {
        error_ = QStringLiteral(
                     "invalid xPL source identifier '%1': expected vendor-device.instance "
                     "(vendor and device 1-8 letters or digits, instance 1-16 letters, "
                     "digits or '-')")
                     .arg(given);
        return false;
    }
    if (opened_) {
        // Reopening ends a running link first, which sends its end heartbeat.
        shutdown();  // opened again: start afresh
    }
    store_.load();
    // When the store reports its file unreadable, opening fails with the store's error.
    if (store_.unreadable()) {
        error_ = store_.lastError();
        return false;
    }
    const QString lower = given.toLower();
    // A rename the program did not record (its "source.cfg" still names the old
    // identifier) is taken over; any other identifier the program gives wins.
    setSource(given);
    // Example: the program gives 'vend-dev.one' and the file has source 'vend-dev.two' with
    // renamedFrom 'vend-dev.one'. The instance 'two' is kept and written back to `source`. With
    // another vendor-device, or a renamedFrom that does not match, the file takes the given
    // identifier and forgets renamedFrom.
    if (!store_.source.isEmpty() && store_.source != lower && store_.renamedFrom == lower &&
        vendorDevice(store_.source) == vendorDevice(lower)) {
        setInstance(store_.source.section(u'.', 1));
        source = source_;
    } else if (store_.source != lower) {
        store_.source = lower;
        store_.renamedFrom.clear();
    }
    // Remote filters come from the store, so they are rebuilt after every load.
    loadRemoteFilters();
    // A heartbeatMinutes outside the range is pulled to kMinIntervalMinutes or
    // kMaxIntervalMinutes.
    openedInterval_ =
        qBound(xpl::kMinIntervalMinutes, int(heartbeatMinutes), xpl::kMaxIntervalMinutes);
    configured_ = configured;
    // Port 0 lets the system pick a free local port, which is the port sent in heartbeats. opened_
    // is set only after a successful bind.
    if (!socket_.bind(network_.interfaceAddress, 0)) {
        error_ = QStringLiteral("cannot open the xPL socket on %1: %2")
                     .arg(network_.interfaceAddress.toString(), socket_.errorString());
        return false;
    }
    opened_ = true;
    qCInfo(lcXpl).noquote() << "xPL link open as" << source_ << "on"
                            << network_.interfaceAddress.toString() << "port" << socket_.localPort()
                            << "sending to" << network_.broadcastAddress.toString() << "port"
                            << network_.port;
    return true;
}

void UdpXplComponent::AddConfigItem(const QString& name, const QString& kind, int maxValues) {
    // Kinds are compared case-insensitively and stored lowercase. An invalid name or any other
    // kind is logged and ignored.
    const QString lowerKind = kind.toLower();
    if (!xpl::isValidName(name.toUtf8()) ||
        (lowerKind != u"reconf" && lowerKind != u"option" && lowerKind != u"mandatory")) {
        qCWarning(lcXpl) << "Ignored configuration item" << name << "of kind" << kind;
        return;
    }
    store_.declare(name, lowerKind, maxValues);
}

QString UdpXplComponent::ConfigValue(const QString& name) const {
    // The single-value form reads index 0.
    return store_.value(name, 0);
}

QString UdpXplComponent::ConfigValue(const QString& name, int index) const {
    return store_.value(name, index);
}

void UdpXplComponent::ConfigValue(const QString& name, const QString& value) {
    // Only declared items take values, so AddConfigItem must come first.
    const XplConfigStore::Item* item = store_.item(name);
    if (item == nullptr) {
        qCWarning(lcXpl) << "Ignored a value for the undeclared configuration item" << name;
        return;
    }
    // Before the link starts these are the program's defaults: a stored value wins.
    if (!running_ && item->stored) {
        return;
    }
    // The byte limit depends on whether the item holds a list (maxValues above 1) or a single
    // value.
    if (!xpl::isAcceptableItemValue(value, item->maxValues)) {
        qCWarning(lcXpl) << "Ignored a value for the configuration item" << name << ": over"
                         << (item->maxValues > 1 ? xpl::kMaxListValueBytes
                                                 : xpl::kMaxSingleValueBytes)
                         << "bytes or more than one line";
        return;
    }
    // This value replaces the item's values. Once the link runs, the store is also saved at once.
    store_.setValues(name, {value}, running_);
    if (running_) {
        saveStore();
    }
}

void UdpXplComponent::AddFilter(const QString& pattern) {
    // Patterns that fail to parse are logged and skipped. Valid ones join the local filters, which
    // are kept apart from the remote ones loaded from the store.
    if (auto filter = XplFilter::parse(pattern)) {
        filters_.push_back(*filter);
    } else {
        qCWarning(lcXpl) << "Ignored xPL filter" << pattern
                         << ": expected type.vendor.device.instance.class.type";
    }
}

void UdpXplComponent::setAppName(const QString& name) {
    appName_ = cutToBytes(name, kMaxHeartbeatText, "application name");
}

void UdpXplComponent::setAppVersion(const QString& version) {
    appVersion_ = cutToBytes(version, kMaxHeartbeatText, "version");
}

QString UdpXplComponent::HostText() const {
    // Falls back to 'host' when the host name yields no usable instance text.
    const QString text = xpl::instanceText(QHostInfo::localHostName());
    return text.isEmpty() ? QStringLiteral("host") : text;
}

bool UdpXplComponent::StartLink() {
    if (!opened_) {
        error_ = QStringLiteral("the xPL link is not open");
        return false;
    }
    // A second start does nothing and still reports success.
    if (running_) {
        return true;
    }
    running_ = true;
    // The schedule starts at the current time and the first heartbeat goes out at once. The timer
    // is then armed for the next due time, and readPending reads what already waits on the socket.
    schedule_.start(clock_->nowMs(), interval());
    sendHeartbeat();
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
    QByteArray datagram;
    // sentBody_ changes only when the datagram was both built and sent.
    QString sentBody;
    if (!buildOutgoingDatagram(wireSource(), messageType, target, schema, body, datagram, sentBody,
                               error_) ||
        !sendDatagram(datagram)) {
        return false;
    }
    sentBody_ = sentBody;
    return true;
}

void UdpXplComponent::shutdown() {
    // The end heartbeat goes out only from a started link. The remaining steps run on every call,
    // so shutdown can be repeated.
    if (running_) {
        sendEnd(wireSource());
        running_ = false;
    }
    timer_.stop();
    replyDueMs_.reset();
    opened_ = false;
    socket_.close();
}

void UdpXplComponent::setSource(const QString& source) {
    source_ = source;
    // wire_ is the lowercase UTF-8 form; source_ keeps the given case.
    wire_ = source.toLower().toUtf8();
}

void UdpXplComponent::setInstance(const QString& instance) {
    // Keeps the vendor-device part of the current source and replaces what follows the first dot.
    setSource(source_.section(u'.', 0, 0) + u'.' + instance);
}

void UdpXplComponent::loadRemoteFilters() {
    remoteFilters_.clear();
    for (const QString& text : std::as_const(store_.filters)) {
        // Stored filters that do not parse are dropped without a warning.
        if (auto filter = XplFilter::parse(text)) {
            remoteFilters_.push_back(*filter);
        }
    }
}

QByteArray UdpXplComponent::instance() const {
    return source_.section(u'.', 1).toLower().toUtf8();
}

int UdpXplComponent::interval() const {
    // An interval stored by configuration (above 0) overrides the one given to OpenLink.
    return store_.interval > 0 ? store_.interval : openedInterval_;
}

bool UdpXplComponent::sendDatagram(const QByteArray& datagram) {
    // Hubs and other applications drop longer ones; what we build never is (a bug if it is).
    if (datagram.size() > xpl::kMaxDatagram) {
        error_ = QStringLiteral("a datagram of %1 bytes is over the xPL limit of %2; not sent")
                     .arg(datagram.size())
                     .arg(xpl::kMaxDatagram);
        qCWarning(lcXpl).noquote() << "xPL:" << error_;
        return false;
    }
    // A short write counts as a failure just as an error does, so stats_.sent counts only full
    // sends.
    if (socket_.writeDatagram(datagram, network_.broadcastAddress, network_.port) !=
        datagram.size()) {
        error_ = QStringLiteral("cannot send to %1 port %2: %3")
                     .arg(network_.broadcastAddress.toString())
                     .arg(network_.port)
                     .arg(socket_.errorString());
        if (sendFailuresLog_.tick()) {
            qCWarning(lcXpl).noquote()
                << "xPL:" << error_ << "(" << sendFailuresLog_.count() << "failed send(s) so far)";
        }
        return false;
    }
    ++stats_.sent;
    return true;
}

void UdpXplComponent::sendReplies(const char* schema, const QList<XplBodyLines>& items) {
    XplMessage message;
    message.type = "xpl-stat";
    message.source = wireSource();
    message.target = "*";
    message.schema = schema;
    // The budget is the limit minus the size of the message with an empty body. packWholeItems
    // splits the items into bodies that fit it, and each body is sent as its own datagram.
    const qsizetype budget = xpl::kMaxDatagram - serializeXplMessage(message).size();
    for (const XplBodyLines& body : packWholeItems(items, budget)) {
        message.body = body;
        sendDatagram(serializeXplMessage(message));
    }
}

XplHeartbeatInfo UdpXplComponent::heartbeatInfo(const QByteArray& source) const {
    XplHeartbeatInfo info;
    info.source = source;
    info.intervalMinutes = interval();
    info.port = socket_.localPort();
    info.remoteIp = network_.interfaceAddress.toString().toUtf8();
    info.appName = appName_.toUtf8();
    // Without a version from the program, the build's WEDGECAST_VERSION is sent.
    info.version =
        (appVersion_.isEmpty() ? QStringLiteral(WEDGECAST_VERSION) : appVersion_).toUtf8();
    info.configured = configured_;
    return info;
}

void UdpXplComponent::sendHeartbeat() {
    sendDatagram(serializeXplMessage(heartbeatMessage(heartbeatInfo(wireSource()))));
    // The send time is recorded even when the datagram failed, so the next heartbeat follows the
    // schedule.
    schedule_.sent(clock_->nowMs());
}

void UdpXplComponent::sendEnd(const QByteArray& source) {
    sendDatagram(serializeXplMessage(heartbeatEndMessage(heartbeatInfo(source))));
}

void UdpXplComponent::saveStore() {
    // Each config.response saves: a disk that refuses must not flood the log either.
    if (!store_.save() && saveFailuresLog_.tick()) {
        qCWarning(lcXpl).noquote() << "Could not save the xPL settings:" << store_.lastError()
                                   << "(" << saveFailuresLog_.count() << "failed save(s) so far)";
    }
}

void UdpXplComponent::arm() {
    if (!running_) {
        return;
    }
    // The earlier of the next heartbeat and any pending reply time.
    qint64 due = schedule_.nextDueMs();
    if (replyDueMs_) {
        due = qMin(due, *replyDueMs_);
    }
    // Example: a due time 500 ms in the past gives 0, so the timer fires at once. The 24 h cap
    // keeps the delay within int.
    timer_.start(int(qBound(qint64(0), due - clock_->nowMs(), qint64(24 * 3600 * 1000))));
}

void UdpXplComponent::onTimer() {
    const qint64 now = clock_->nowMs();
    // Either a due reply or a due heartbeat sends one heartbeat and clears the pending reply time.
    // A timer that wakes with neither due only re-arms.
    if ((replyDueMs_ && now >= *replyDueMs_) || now >= schedule_.nextDueMs()) {
        replyDueMs_.reset();
        sendHeartbeat();
    }
    arm();
}
