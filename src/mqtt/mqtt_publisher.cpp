#include "mqtt/mqtt_publisher.h"

#include "mqtt/device_id.h"
#include "mqtt/discovery.h"
#include "mqtt/mqtt_log.h"
#include "mqtt/mqtt_topics.h"

#include <mosquitto.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <cerrno>
#include <cstring>

namespace {

constexpr qint64 kRepeatWarningMs = 60'000;

void initLibraryOnce() {
    static const int done = mosquitto_lib_init();
    Q_UNUSED(done);
}

}  // namespace

MqttPublisher::MqttPublisher(MqttSettings settings, const QString& queuePath, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      queue_(queuePath),
      cleanup_(QFileInfo(queuePath).absoluteDir().filePath(QLatin1StringView(kCleanupFileName))) {
    initLibraryOnce();
    miscTimer_.setInterval(1000);
    reconnectTimer_.setSingleShot(true);
    stopTimer_.setSingleShot(true);
    connect(&miscTimer_, &QTimer::timeout, this, &MqttPublisher::housekeeping);
    connect(&reconnectTimer_, &QTimer::timeout, this, &MqttPublisher::connectToBroker);
    connect(&stopTimer_, &QTimer::timeout, this, &MqttPublisher::finishStop);
    // A broker that takes the connection but never answers is given up on.
    connectWait_.setSingleShot(true);
    connectWait_.setInterval(kConnectWaitMs);
    connect(&connectWait_, &QTimer::timeout, this,
            [this] { connectionLost(QStringLiteral("no answer from the broker")); });
    // Acknowledgements that do not come in time: the link closes anyway, and
    // what was not cleared is cleared on the next connection.
    leaveTimer_.setSingleShot(true);
    connect(&leaveTimer_, &QTimer::timeout, this, &MqttPublisher::closeLink);
}

MqttPublisher::~MqttPublisher() {
    unwatchSocket();
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

QString MqttPublisher::instance() const {
    return MqttTopics::instanceOf(source_);
}

RetainedOwner MqttPublisher::owner() const {
    return {settings_.topicPrefix, settings_.discoveryPrefix, instance(), deviceId_};
}

QString MqttPublisher::scanTopic() const {
    return MqttTopics::scan(settings_.topicPrefix, instance());
}

void MqttPublisher::start(const QString& source) {
    source_ = source;
    deviceId_ = loadOrMakeDeviceId(
        QFileInfo(queue_.path()).absoluteDir().filePath(QLatin1StringView(kDeviceIdFileName)));
    cleanup_.load(owner());
    QString error;
    if (!queue_.open(&error)) {
        qCWarning(lcMqtt).noquote() << "cannot open the MQTT queue" << queue_.path() << "(" << error
                                    << "); scans wait in memory only";
    }
    if (!queue_.isEmpty()) {
        qCInfo(lcMqtt) << queue_.size() << "scans wait to be sent to the MQTT broker";
    }
    started_ = true;
    miscTimer_.start();
    connectToBroker();
}

void MqttPublisher::publishScan(ScanPayload scan) {
    if (!scan.time.isValid()) {
        scan.time = QDateTime::currentDateTimeUtc();
    }
    if (scan.source.isEmpty()) {
        scan.source = source_;
    }
    if (scan.id.isEmpty()) {
        scan.id = newScanId();
    }
    // The topic is chosen when the scan is sent: the instance and prefix in force then.
    queue_.append(QString(), scanPayloadJson(scan));
    sendScans();
    queue_.sync();
}

void MqttPublisher::setSource(const QString& source) {
    const QString oldInstance = instance();
    source_ = source;
    if (oldInstance == instance() || !started_) {
        return;  // start() compares with the names last in use
    }
    cleanup_.moveTo(owner());
    if (stopping_ || leaving_ || connecting_) {
        // The leave under way reconnects under the new name; a connection
        // being made is left cleanly once the broker has taken it.
        return;
    }
    if (connected_) {
        leaving_ = true;
        clearOldNames();
        leaveTimer_.start(kStopWaitMs);
        leaveIfAcknowledged();
        return;
    }
    // Start afresh: the client id and the will name the new identity.
    reconnectTimer_.stop();
    retryMs_ = kFirstRetryMs;
    connectToBroker();
}

void MqttPublisher::stop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    reconnectTimer_.stop();
    if (connected_) {
        const QByteArray offline("offline");
        mosquitto_publish(
            mosq_, &stopMid_,
            MqttTopics::status(settings_.topicPrefix, instance()).toUtf8().constData(),
            static_cast<int>(offline.size()), offline.constData(), 1, true);
        updateWriteInterest();
        if (!leaving_) {
            leaving_ = true;
            leaveTimer_.start(kStopWaitMs);
        }
        stopTimer_.start(kStopWaitMs);
        return;
    }
    QTimer::singleShot(0, this, &MqttPublisher::finishStop);
}

void MqttPublisher::leaveIfAcknowledged() {
    if (leaving_ && clearingMids_.isEmpty() && (!stopping_ || stopAcknowledged_)) {
        closeLink();
    }
}

void MqttPublisher::closeLink() {
    if (!leaving_) {
        return;
    }
    leaving_ = false;
    leaveTimer_.stop();
    // Nothing is left unread, so the broker reads the DISCONNECT (and drops
    // the will) rather than a reset connection.
    if (mosq_ != nullptr && connected_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_write(mosq_, 1);
    }
    const bool wasConnected = connected_;
    connected_ = false;
    connecting_ = false;
    unwatchSocket();
    inFlight_.clear();
    copiesLeft_.clear();
    lastSentSeq_ = 0;
    clearingMids_.clear();
    clearingLeft_.clear();
    if (stopping_) {
        finishStop();
        return;
    }
    if (wasConnected) {
        Q_EMIT disconnected();
    }
    reconnectTimer_.stop();
    retryMs_ = kFirstRetryMs;
    connectToBroker();
}

void MqttPublisher::finishStop() {
    if (stoppedSent_) {
        return;
    }
    stoppedSent_ = true;
    stopTimer_.stop();
    miscTimer_.stop();
    if (mosq_ != nullptr && connected_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_write(mosq_, 1);
    }
    connected_ = false;
    unwatchSocket();
    Q_EMIT stopped();
}

bool MqttPublisher::createClient() {
    linkInstance_ = instance();
    mosq_ = mosquitto_new(source_.toUtf8().constData(), true, this);
    if (mosq_ == nullptr) {
        warn(QStringLiteral("cannot create the MQTT client"));
        return false;
    }
    mosquitto_connect_callback_set(mosq_, &MqttPublisher::onConnect);
    mosquitto_publish_callback_set(mosq_, &MqttPublisher::onPublish);
    mosquitto_message_callback_set(mosq_, &MqttPublisher::onMessage);
    mosquitto_log_callback_set(mosq_, &MqttPublisher::onLog);
    // Our own window bounds what is in flight.
    mosquitto_max_inflight_messages_set(mosq_, 0);
    const QByteArray offline("offline");
    mosquitto_will_set(mosq_,
                       MqttTopics::status(settings_.topicPrefix, instance()).toUtf8().constData(),
                       static_cast<int>(offline.size()), offline.constData(), 1, true);
    if (!settings_.username.isEmpty()) {
        mosquitto_username_pw_set(
            mosq_, settings_.username.toUtf8().constData(),
            settings_.password.isEmpty() ? nullptr : settings_.password.toUtf8().constData());
    }
    if (settings_.tls) {
        int rc = MOSQ_ERR_SUCCESS;
        if (settings_.caFile.isEmpty()) {
            rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            rc = mosquitto_tls_set(mosq_, QFile::encodeName(settings_.caFile).constData(), nullptr,
                                   nullptr, nullptr, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            warn(QStringLiteral("cannot set up TLS for ") + settings_.describe() +
                 QStringLiteral(": ") + QString::fromUtf8(mosquitto_strerror(rc)));
        }
    }
    return true;
}

void MqttPublisher::connectToBroker() {
    if (stopping_) {
        return;
    }
    // Each attempt gets a fresh client: after a failed TLS handshake the
    // library refuses to connect the old one again.
    unwatchSocket();
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    const quint64 attempt = ++attempt_;
    if (!QHostAddress(settings_.host).isNull()) {
        openConnection(settings_.host);
        return;
    }
    // The library would look the name up on the event loop, where a slow
    // name server would hold up everything else: look it up aside first.
    QHostInfo::lookupHost(settings_.host, this, [this, attempt](const QHostInfo& info) {
        if (attempt != attempt_ || stopping_) {
            return;  // a newer attempt, or the end, came first
        }
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            connectionLost(QStringLiteral("cannot look up ") + settings_.host +
                           QStringLiteral(": ") + info.errorString());
            return;
        }
        // TLS checks the certificate against the name, so the library gets the
        // name (which the resolver now has fresh); plain MQTT gets the address.
        QHostAddress address = info.addresses().first();
        for (const QHostAddress& candidate : info.addresses()) {
            if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
                address = candidate;
                break;
            }
        }
        openConnection(settings_.tls ? settings_.host : address.toString());
    });
}

void MqttPublisher::openConnection(const QString& target) {
    if (!createClient()) {
        scheduleReconnect();
        return;
    }
    libraryError_.clear();
    errno = 0;
    const int rc = mosquitto_connect_async(mosq_, target.toUtf8().constData(), settings_.port,
                                           keepAliveSeconds_);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
        connectionLost(describeError(rc));
        return;
    }
    connecting_ = true;
    connectWait_.start();
    watchSocket();
}

void MqttPublisher::watchSocket() {
    unwatchSocket();
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0) {
        return;
    }
    readNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    writeNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(readNotifier_.get(), &QSocketNotifier::activated, this, &MqttPublisher::readReady);
    connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &MqttPublisher::writeReady);
    // A connecting socket says it is connected by becoming writable.
    writeNotifier_->setEnabled(true);
}

void MqttPublisher::unwatchSocket() {
    // Never deleted inside their own activation: the loop calls run to the end first.
    if (readNotifier_) {
        readNotifier_->setEnabled(false);
        readNotifier_.release()->deleteLater();
    }
    if (writeNotifier_) {
        writeNotifier_->setEnabled(false);
        writeNotifier_.release()->deleteLater();
    }
}

void MqttPublisher::readReady() {
    lastHeard_.start();
    afterLoop(mosquitto_loop_read(mosq_, 1));
}

void MqttPublisher::writeReady() {
    afterLoop(mosquitto_loop_write(mosq_, 1));
}

void MqttPublisher::housekeeping() {
    if (mosq_ != nullptr && readNotifier_) {
        // The library sends its ping after the keep-alive time and gives up
        // only after twice that: a broker silent for 1.5 times it is gone.
        if (connected_ && lastHeard_.isValid() &&
            lastHeard_.elapsed() > qint64{keepAliveSeconds_} * 1500) {
            connectionLost(describeError(MOSQ_ERR_KEEPALIVE));
            return;
        }
        afterLoop(mosquitto_loop_misc(mosq_));
    }
}

void MqttPublisher::afterLoop(int rc) {
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
        // A refused CONNACK has had its own line already.
        connectionLost(rc == MOSQ_ERR_CONN_REFUSED ? QString() : describeError(rc));
        return;
    }
    if (wantDiscovery_) {
        wantDiscovery_ = false;
        publishDiscovery();
    }
    updateWriteInterest();
}

QString MqttPublisher::describeError(int rc) const {
    if (rc == MOSQ_ERR_SUCCESS) {
        return {};
    }
    if (rc == MOSQ_ERR_TLS) {
        return QStringLiteral("TLS handshake failed") +
               (libraryError_.isEmpty() ? QString() : QStringLiteral(" (") + libraryError_ + u')');
    }
    if (rc == MOSQ_ERR_KEEPALIVE) {
        return QStringLiteral("the broker did not answer within the keep-alive time (%1 s)")
            .arg(keepAliveSeconds_);
    }
    if (rc == MOSQ_ERR_ERRNO) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    return QString::fromUtf8(mosquitto_strerror(rc));
}

void MqttPublisher::updateWriteInterest() {
    if (writeNotifier_ && mosq_ != nullptr) {
        writeNotifier_->setEnabled(mosquitto_want_write(mosq_) || (connecting_ && !connected_));
    }
}

void MqttPublisher::connectionLost(const QString& why) {
    const bool wasConnected = connected_;
    connectWait_.stop();
    leaving_ = false;
    leaveTimer_.stop();
    clearingMids_.clear();
    clearingLeft_.clear();
    connected_ = false;
    connecting_ = false;
    unwatchSocket();
    inFlight_.clear();
    copiesLeft_.clear();
    lastSentSeq_ = 0;
    if (stopping_) {
        finishStop();
        return;
    }
    if (wasConnected) {
        if (!noteLostLink()) {
            qCWarning(lcMqtt).noquote() << "lost the MQTT broker at" << settings_.describe()
                                        << (why.isEmpty() ? QString() : u"(" + why + u')');
        }
        Q_EMIT disconnected();
    } else {
        if (!why.isEmpty()) {
            warn(QStringLiteral("cannot connect to the MQTT broker at ") + settings_.describe() +
                 QStringLiteral(": ") + why);
        }
        Q_EMIT attemptFailed();
    }
    scheduleReconnect();
}

bool MqttPublisher::noteLostLink() {
    if (!clashClock_.isValid()) {
        clashClock_.start();
    }
    const qint64 now = clashClock_.elapsed();
    if (linkClock_.elapsed() >= kShortLinkMs) {
        shortLosses_.clear();
        clashSuspected_ = false;
        return false;
    }
    shortLosses_.append(now);
    while (!shortLosses_.isEmpty() && now - shortLosses_.first() > kClashWindowMs) {
        shortLosses_.removeFirst();
    }
    if (shortLosses_.size() < kClashLosses) {
        return clashSuspected_;
    }
    if (!clashSuspected_) {
        clashSuspected_ = true;
        qCWarning(lcMqtt).noquote()
            << QStringLiteral(
                   "the MQTT broker at %1 keeps closing the connection moments after taking it "
                   "(%2 times in %3 s): most likely another client connects with the same client "
                   "id '%4', such as a second wedgecast with a copy of this configuration "
                   "folder. Give each its own xPL instance (wedgecast config newconf NAME). "
                   "Reconnecting more and more slowly until then.")
                   .arg(settings_.describe())
                   .arg(shortLosses_.size())
                   .arg((now - shortLosses_.first()) / 1000 + 1)
                   .arg(source_);
    }
    return true;
}

void MqttPublisher::scheduleReconnect() {
    if (stopping_ || reconnectTimer_.isActive()) {
        return;
    }
    reconnectTimer_.start(retryMs_);
    retryMs_ = std::min(retryMs_ * 2, kLastRetryMs);
}

void MqttPublisher::warn(const QString& text) {
    // A broker that stays away or refuses us says so once, then once a minute.
    if (text != lastWarning_ || !lastWarningClock_.isValid() ||
        lastWarningClock_.elapsed() >= kRepeatWarningMs) {
        qCWarning(lcMqtt).noquote() << text;
        lastWarning_ = text;
        lastWarningClock_.start();
    }
}

void MqttPublisher::onConnect(mosquitto* /*mosq*/, void* self, int rc) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    if (rc != 0) {
        // 4 and 5: bad user name or password, not authorised.
        const bool credentials = rc == 4 || rc == 5;
        publisher->warn(
            QStringLiteral("the MQTT broker at ") + publisher->settings_.describe() +
            QStringLiteral(" refused the connection: ") +
            QString::fromUtf8(mosquitto_connack_string(rc)) +
            (credentials ? QStringLiteral(" Check the user name and password.") : QString()));
        return;
    }
    publisher->handleConnected();
}

void MqttPublisher::handleConnected() {
    connectWait_.stop();
    connected_ = true;
    connecting_ = false;
    lastHeard_.start();
    linkClock_.start();
    if (!clashSuspected_) {
        retryMs_ = kFirstRetryMs;  // while two clients take turns, the turns slow down
    }
    lastWarning_.clear();
    if (linkInstance_ != instance()) {
        // Renamed while this connection was being made: its name is cleared
        // and it is left without firing its will.
        leaving_ = true;
        clearOldNames();
        leaveTimer_.start(kStopWaitMs);
        QTimer::singleShot(0, this, &MqttPublisher::leaveIfAcknowledged);  // outside the callback
        return;
    }
    qCInfo(lcMqtt).noquote() << "connected to the MQTT broker at" << settings_.describe();
    publishRetained(MqttTopics::status(settings_.topicPrefix, instance()), "online");
    clearOldNames();
    if (!settings_.discoveryPrefix.isEmpty()) {
        mosquitto_subscribe(
            mosq_, nullptr,
            (settings_.discoveryPrefix + QStringLiteral("/status")).toUtf8().constData(), 1);
        publishDiscovery();
    }
    sendScans();
    Q_EMIT connected();
}

void MqttPublisher::onPublish(mosquitto* /*mosq*/, void* self, int mid) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    // The link closes later, outside the library's read.
    if (mid == publisher->stopMid_ && publisher->stopping_) {
        publisher->stopAcknowledged_ = true;
        QTimer::singleShot(0, publisher, &MqttPublisher::leaveIfAcknowledged);
        return;
    }
    if (const auto clearing = publisher->clearingMids_.find(mid);
        clearing != publisher->clearingMids_.end()) {
        const RetainedOwner old = std::move(clearing.value());
        publisher->clearingMids_.erase(clearing);
        if (--publisher->clearingLeft_[old.key()] == 0) {
            publisher->clearingLeft_.remove(old.key());
            publisher->cleanup_.cleared(old);
        }
        QTimer::singleShot(0, publisher, &MqttPublisher::leaveIfAcknowledged);
        return;
    }
    const auto it = publisher->inFlight_.constFind(mid);
    if (it == publisher->inFlight_.cend()) {
        return;
    }
    const quint64 seq = it.value();
    publisher->inFlight_.erase(it);
    if (const auto copies = publisher->copiesLeft_.find(seq);
        copies != publisher->copiesLeft_.end() && --copies.value() > 0) {
        return;  // its other copy is still on its way
    }
    publisher->copiesLeft_.remove(seq);
    publisher->queue_.acknowledge(seq);
    Q_EMIT publisher->scanDelivered();
    publisher->sendScans();
}

void MqttPublisher::onMessage(mosquitto* /*mosq*/, void* self, const mosquitto_message* message) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    const QByteArray payload(static_cast<const char*>(message->payload), message->payloadlen);
    if (payload == "online" &&
        QString::fromUtf8(message->topic) ==
            publisher->settings_.discoveryPrefix + QStringLiteral("/status")) {
        // Home Assistant (re)started: it wants the discovery again.
        publisher->wantDiscovery_ = true;
    }
}

void MqttPublisher::onLog(mosquitto* /*mosq*/, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR) {
        static_cast<MqttPublisher*>(self)->libraryError_ = QString::fromUtf8(text);
    }
}

void MqttPublisher::sendScans() {
    if (!connected_ || stopping_ || leaving_) {
        return;
    }
    const QByteArray topic = scanTopic().toUtf8();
    for (const ScanQueue::Entry& entry : queue_.pending()) {
        if (inFlight_.size() >= kWindow) {
            break;
        }
        if (entry.seq <= lastSentSeq_) {
            continue;
        }
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, topic.constData(),
                                         static_cast<int>(entry.payload.size()),
                                         entry.payload.constData(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            break;  // the link is going down; the queue keeps the scan
        }
        inFlight_.insert(mid, entry.seq);
        lastSentSeq_ = entry.seq;
        const QString reader =
            settings_.haPerReader
                ? QJsonDocument::fromJson(entry.payload)[QLatin1StringView("reader")].toString()
                : QString();
        if (!reader.isEmpty()) {
            // A copy for the reader's own device; the scan leaves the queue
            // once both are acknowledged.
            announceReader(reader);
            const QByteArray readerTopic =
                MqttTopics::readerScan(settings_.topicPrefix, instance(), reader).toUtf8();
            if (mosquitto_publish(mosq_, &mid, readerTopic.constData(),
                                  static_cast<int>(entry.payload.size()), entry.payload.constData(),
                                  1, false) == MOSQ_ERR_SUCCESS) {
                inFlight_.insert(mid, entry.seq);
                copiesLeft_.insert(entry.seq, 2);
            }
        }
    }
    updateWriteInterest();
}

void MqttPublisher::publishRetained(const QString& topic, const QByteArray& payload) {
    mosquitto_publish(mosq_, nullptr, topic.toUtf8().constData(), static_cast<int>(payload.size()),
                      payload.constData(), 1, true);
}

void MqttPublisher::publishDiscovery() {
    if (!connected_ || settings_.discoveryPrefix.isEmpty()) {
        return;
    }
    // Readers' devices go out again with their next scan.
    announcedReaders_.clear();
    for (const RetainedMessage& message : discoveryMessages(discoveryNames())) {
        publishRetained(message.topic, message.payload);
    }
    // What earlier versions announced under the instance's name goes.
    for (const RetainedMessage& message :
         instanceDiscoveryRemovals(settings_.discoveryPrefix, instance())) {
        publishRetained(message.topic, message.payload);
    }
}

DiscoveryNames MqttPublisher::discoveryNames() const {
    return {settings_.discoveryPrefix,
            settings_.topicPrefix,
            source_,
            QStringLiteral(WEDGECAST_VERSION),
            deviceId_,
            settings_.haTags,
            QStringLiteral(WEDGECAST_SUPPORT_URL)};
}

void MqttPublisher::announceReader(const QString& reader) {
    if (settings_.discoveryPrefix.isEmpty() || announcedReaders_.contains(reader)) {
        return;
    }
    announcedReaders_.insert(reader);
    for (const RetainedMessage& message : readerDiscoveryMessages(discoveryNames(), reader)) {
        publishRetained(message.topic, message.payload);
    }
}

void MqttPublisher::clearOldNames() {
    const RetainedOwner current = owner();
    const QList<RetainedOwner> old = cleanup_.pending();
    for (const RetainedOwner& stale : old) {
        if (clearingLeft_.contains(stale.key())) {
            continue;  // already on its way
        }
        const QList<RetainedMessage> messages = clearingMessages(stale, current);
        if (messages.isEmpty()) {
            cleanup_.cleared(stale);
            continue;
        }
        for (const RetainedMessage& message : messages) {
            int mid = 0;
            if (mosquitto_publish(mosq_, &mid, message.topic.toUtf8().constData(), 0, nullptr, 1,
                                  true) == MOSQ_ERR_SUCCESS) {
                clearingMids_.insert(mid, stale);
                ++clearingLeft_[stale.key()];
            }
        }
    }
    updateWriteInterest();
}
