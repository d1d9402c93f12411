// The incoming side of the UDP xPL component: reading datagrams, answering
// heartbeat requests and the configuration dialogue, delivering to the program.
#include "xpl/udp_xpl_component.h"

#include "xpl/xpl_config_protocol.h"
#include "xpl/xpl_log.h"
#include "xpl/xpl_message.h"
#include "xpl/xpl_names.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>

namespace {

// Datagrams handled per readyRead, so a flood never starves the timers. The
// socket signals again for what is left (a queued re-read instead stalls
// Qt's read notifications under load).
constexpr int kBatch = 64;
// Senders whose configuration changes are logged apart; beyond that the
// record starts afresh, so a flood of forged sources cannot grow it.
constexpr qsizetype kMaxLoggedSenders = 64;

// Only the lines of `message` whose name is not in `names`.
XplBodyLines withoutNames(const XplBodyLines& body, const QStringList& names) {
    XplBodyLines kept;
    for (const auto& line : body) {
        if (!names.contains(QString::fromUtf8(line.first).toLower())) {
            kept.append(line);
        }
    }
    return kept;
}

}  // namespace

void UdpXplComponent::readPending() {
    for (int i = 0; i < kBatch && running_ && socket_.hasPendingDatagrams(); ++i) {
        const QNetworkDatagram datagram = socket_.receiveDatagram(xpl::kMaxDatagram + 1);
        handleDatagram(datagram.data(),
                       QStringLiteral("%1:%2").arg(datagram.senderAddress().toString(),
                                                   QString::number(datagram.senderPort())));
    }
}

void UdpXplComponent::handleDatagram(const QByteArray& datagram, const QString& sender) {
    ++stats_.received;
    XplMessage message;
    const XplParseError error = parseXplMessage(datagram, message);
    if (error == XplParseError::TooLong) {
        ++stats_.oversized;
        return;
    }
    if (error != XplParseError::None) {
        ++stats_.malformed;
        if (malformedLog_.tick()) {
            qCInfo(lcXpl) << "Dropped" << stats_.malformed
                          << "malformed xPL datagram(s) so far; the last:"
                          << xplParseErrorText(error);
        }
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
        handleProtocol(message, sender);
    }
    deliver(datagram, message, own);
}

void UdpXplComponent::handleProtocol(const XplMessage& message, const QString& sender) {
    if (message.type != "xpl-cmnd") {
        return;
    }
    if (message.schema == "hbeat.request" && aimedAtUs(message.target)) {
        const qint64 due = clock_->nowMs() + QRandomGenerator::global()->bounded(1000, 3001);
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
        sendReplies("config.list", configListItems(store_));
    } else if (message.schema == "config.current") {
        sendReplies("config.current", configCurrentItems(store_, instance(), interval()));
    } else if (message.schema == "config.response") {
        handleConfigResponse(
            message,
            QStringLiteral("%1 (datagram from %2)").arg(QString::fromUtf8(message.source), sender));
    }
}

void UdpXplComponent::setRemoteConfig(XplRemoteConfig policy, const QStringList& guarded) {
    remoteConfig_ = policy;
    guardedItems_.clear();
    for (const QString& name : guarded) {
        guardedItems_.append(name.toLower());
    }
}

LogThrottle& UdpXplComponent::senderLog(const QString& from) {
    if (!senderLogs_.contains(from) && senderLogs_.size() >= kMaxLoggedSenders) {
        senderLogs_.clear();
    }
    return senderLogs_[from];
}

void UdpXplComponent::handleConfigResponse(const XplMessage& message, const QString& from) {
    // What the whole response would change, found on a copy.
    XplConfigStore trial = store_;
    const XplConfigOutcome tried = applyConfigResponse(message, trial, instance());
    const QStringList wanted =
        changedConfigNames(store_, trial, !tried.newInstance.isEmpty(), openedInterval_);

    if (remoteConfig_ == XplRemoteConfig::Off) {
        if (senderLog(from).tick()) {
            qCWarning(lcXpl).noquote()
                << "Refused a configuration change from" << from << "(remote configuration is "
                << "off; change it with wedgecast config on this machine):"
                << (wanted.isEmpty() ? QStringLiteral("nothing would change")
                                     : wanted.join(QStringLiteral(", ")))
                << "(" << senderLog(from).count() << "from this sender so far)";
        }
        return;
    }
    QStringList refused;
    XplMessage allowed = message;
    if (remoteConfig_ == XplRemoteConfig::Safe) {
        for (const QString& name : wanted) {
            if (guardedItems_.contains(name)) {
                refused.append(name);
            }
        }
        allowed.body = withoutNames(message.body, refused);
    }
    const XplConfigStore before = store_;
    const XplConfigOutcome outcome = applyConfiguration(allowed, from);
    const QStringList changed =
        changedConfigNames(before, store_, !outcome.newInstance.isEmpty(), openedInterval_);
    if (senderLog(from).tick()) {
        QString line = QStringLiteral("Configuration from %1 changed %2")
                           .arg(from, changed.isEmpty() ? QStringLiteral("nothing")
                                                        : changed.join(QStringLiteral(", ")));
        if (!refused.isEmpty()) {
            line += QStringLiteral(
                        "; refused %1 (remote configuration is safe: change it with "
                        "wedgecast config on this machine)")
                        .arg(refused.join(QStringLiteral(", ")));
        }
        line += QStringLiteral(" (%1 from this sender so far)").arg(senderLog(from).count());
        if (refused.isEmpty()) {
            qCInfo(lcXpl).noquote() << line;
        } else {
            qCWarning(lcXpl).noquote() << line;
        }
    }
}

QStringList UdpXplComponent::configureLocally(const XplBodyLines& body) {
    XplMessage message;
    message.type = "xpl-cmnd";
    message.source = wireSource();
    message.target = wireSource();
    message.schema = "config.response";
    message.body = body;
    QStringList refused = refusedConfigValues(message, store_, instance());
    if (refused.isEmpty()) {
        QStringList names;  // never the values: one may be the password
        for (const auto& line : body) {
            if (!names.contains(QString::fromUtf8(line.first))) {
                names.append(QString::fromUtf8(line.first));
            }
        }
        qCInfo(lcXpl).noquote() << "The config command set" << names.join(QStringLiteral(", "));
        applyConfiguration(message, QStringLiteral("the config command"));
    }
    return refused;
}

QList<XplBodyLines> UdpXplComponent::currentConfiguration() const {
    return configCurrentItems(store_, instance(), interval());
}

XplConfigOutcome UdpXplComponent::applyConfiguration(const XplMessage& message,
                                                     const QString& from) {
    XplConfigOutcome outcome = applyConfigResponse(message, store_, instance());
    for (const QString& what : outcome.rejected) {
        if (rejectedValuesLog_.tick()) {
            qCWarning(lcXpl).noquote()
                << "Ignored" << what << "from" << from << "(" << rejectedValuesLog_.count()
                << "configuration value(s) ignored so far)";
        }
    }
    loadRemoteFilters();
    if (outcome.intervalChanged) {
        schedule_.setInterval(interval());
    }
    const QByteArray oldSource = wireSource();
    if (!outcome.newInstance.isEmpty()) {
        setInstance(QString::fromUtf8(outcome.newInstance));
        store_.renamedFrom = QString::fromUtf8(oldSource);
        store_.source = source_.toLower();
        if (renamesLog_.tick()) {
            qCInfo(lcXpl).noquote() << "A configuration tool renamed us to" << source_ << "("
                                    << renamesLog_.count() << "rename(s) so far)";
        }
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
    return outcome;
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
    const std::vector<XplFilter>& filters = remoteFilters_.empty() ? filters_ : remoteFilters_;
    const bool pass =
        filters.empty() || std::any_of(filters.cbegin(), filters.cend(),
                                       [&](const XplFilter& f) { return f.matches(message); });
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
