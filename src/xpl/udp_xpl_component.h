// The xPL component over UDP: one socket bound to an ephemeral port on the
// interface address, broadcasting to the xPL port and receiving what the hub
// relays; heartbeats, the configuration dialogue and the settings file.
#pragma once

#include "common/log_throttle.h"
#include "xpl/xpl_clock.h"
#include "xpl/xpl_component.h"
#include "xpl/xpl_config_protocol.h"
#include "xpl/xpl_config_store.h"
#include "xpl/xpl_filter.h"
#include "xpl/xpl_heartbeat_message.h"
#include "xpl/xpl_heartbeat_schedule.h"
#include "xpl/xpl_network_settings.h"
#include "xpl/xpl_remote_config.h"

#include <QHash>
#include <QHostAddress>

#include <QTimer>
#include <QUdpSocket>
#include <optional>
#include <vector>

struct XplMessage;

class UdpXplComponent : public XplComponent {
    Q_OBJECT

  public:
    // The settings file, in the configuration folder beside "source.cfg".
    static constexpr const char* kSettingsFileName = "xpl-settings.json";
    // Longest application name and version of our heartbeats, in UTF-8 bytes.
    static constexpr qsizetype kMaxHeartbeatText = 64;

    struct Statistics {
        quint64 received = 0;   // datagrams read from the socket
        quint64 malformed = 0;  // dropped: not an xPL message
        quint64 oversized = 0;  // dropped: over 1472 bytes
        quint64 delivered = 0;  // passed to MessageReceived
        quint64 sent = 0;       // datagrams we sent
    };

    // `clock` (not owned) replaces real time, for tests; null means real time.
    UdpXplComponent(XplNetworkSettings network, const QString& configFolder,
                    XplClock* clock = nullptr, QObject* parent = nullptr);
    ~UdpXplComponent() override;

    bool OpenLink(QString& source, bool& configured, short heartbeatMinutes) override;
    void AddConfigItem(const QString& name, const QString& kind, int maxValues) override;
    QString ConfigValue(const QString& name) const override;
    QString ConfigValue(const QString& name, int index) const override;
    void ConfigValue(const QString& name, const QString& value) override;
    void AddFilter(const QString& pattern) override;
    QString HostText() const override;
    void setPassHeartbeats(bool on) override { passHeartbeats_ = on; }
    void setPassConfigMessages(bool on) override { passConfig_ = on; }
    void setPassOwnMessages(bool on) override { passOwn_ = on; }
    // Longer than kMaxHeartbeatText bytes, these two are cut (so a heartbeat always fits a
    // datagram).
    void setAppName(const QString& name) override;
    void setAppVersion(const QString& version) override;
    bool StartLink() override;
    bool SendMessage(const QString& messageType, const QString& target, const QString& schema,
                     const QString& body) override;
    QString lastSentBody() const override { return sentBody_; }
    QString errorString() const override { return error_; }

    // How far configuration tools on the network may change us (default
    // All); under Safe, a config.response that would change one of `guarded`
    // (any letter case) has those lines refused, logged, and the rest applied.
    void setRemoteConfig(XplRemoteConfig policy, const QStringList& guarded);
    // An item whose values config.current never shows (see XplConfigStore::markSecret).
    void markSecretItem(const QString& name) { store_.markSecret(name); }

    // Clean exit: sends hbeat.end (config.end while unconfigured) and closes
    // the socket. Safe to call more than once; the destructor calls it.
    void shutdown();

    // A change from the program's own config command, applied as a
    // configuration tool's config.response would be, but only when every value
    // in it is acceptable: otherwise nothing changes and the refused values
    // are returned, each naming its item and why.
    QStringList configureLocally(const XplBodyLines& body);
    // The items and values a config.current reply carries, in its order.
    QList<XplBodyLines> currentConfiguration() const;

    // The identifier in force, as the program writes it ("ORVEN-SKANDO.instance").
    QString source() const { return source_; }
    bool isRunning() const { return running_; }
    bool hubFound() const { return schedule_.hubFound(); }
    quint16 localPort() const { return socket_.localPort(); }
    QString settingsFilePath() const { return store_.filePath(); }
    Statistics statistics() const { return stats_; }

  private:
    const QByteArray& wireSource() const { return wire_; }
    void setSource(const QString& source);
    // Keeps vendor and device, takes a new instance.
    void setInstance(const QString& instance);
    void loadRemoteFilters();
    QByteArray instance() const;
    int interval() const;
    void readPending();
    void handleDatagram(const QByteArray& datagram, const QString& sender);
    void handleProtocol(const XplMessage& message, const QString& sender);
    // `from` names the sender's source and address, for the log.
    void handleConfigResponse(const XplMessage& message, const QString& from);
    XplConfigOutcome applyConfiguration(const XplMessage& message, const QString& from);
    // The lines of the log about one sender's configuration changes.
    LogThrottle& senderLog(const QString& from);
    void deliver(const QByteArray& datagram, const XplMessage& message, bool own);
    bool aimedAtUs(const QByteArray& target) const;
    bool sendDatagram(const QByteArray& datagram);
    // Sends the items in as few xpl-stat messages as fit, never one item split in two.
    void sendReplies(const char* schema, const QList<XplBodyLines>& items);
    XplHeartbeatInfo heartbeatInfo(const QByteArray& source) const;
    void sendHeartbeat();
    void sendEnd(const QByteArray& source);
    void saveStore();
    void arm();
    void onTimer();

    XplNetworkSettings network_;
    XplClock* clock_;
    SystemXplClock systemClock_;
    XplConfigStore store_;
    QUdpSocket socket_;
    QTimer timer_;
    XplHeartbeatSchedule schedule_;
    std::optional<qint64> replyDueMs_;  // a heartbeat answering hbeat.request
    std::vector<XplFilter> filters_;
    QString source_;
    QByteArray wire_;                       // source_ as it goes on the wire
    std::vector<XplFilter> remoteFilters_;  // set by a configuration tool; replace filters_
    QString error_;
    QString sentBody_;  // of the last message SendMessage sent
    QString appName_;
    QString appVersion_;
    Statistics stats_;
    LogThrottle malformedLog_;                // datagrams that are not xPL messages
    LogThrottle rejectedValuesLog_;           // values a configuration tool sent that we refused
    LogThrottle saveFailuresLog_;             // the settings file could not be written
    LogThrottle sendFailuresLog_;             // datagrams the socket would not send
    LogThrottle renamesLog_;                  // renames by configuration tools
    QHash<QString, LogThrottle> senderLogs_;  // config.response applied or refused, per sender
    XplRemoteConfig remoteConfig_ = XplRemoteConfig::All;
    QStringList guardedItems_;  // lower case
    int openedInterval_ = 5;
    bool configured_ = true;
    bool opened_ = false;
    bool running_ = false;
    bool passHeartbeats_ = false;
    bool passConfig_ = false;
    bool passOwn_ = false;
};
