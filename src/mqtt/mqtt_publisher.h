// Publishes scans to an MQTT broker with libmosquitto, driven from Qt's event
// loop (socket notifiers and timers, no thread of its own). Every scan is
// queued on disk first and leaves the queue only when the broker acknowledges
// it (QoS 1), so a dead broker or a crash loses nothing; the queue drains in
// order once the broker is back. Also keeps the instance's retained status
// (online/offline, with a last will) and its Home Assistant discovery.
#pragma once

#include "common/scan_queue.h"
#include "mqtt/discovery.h"
#include "mqtt/mqtt_settings.h"
#include "mqtt/retained_cleanup.h"
#include "scan/scan_payload.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>

struct mosquitto;
struct mosquitto_message;

class MqttPublisher : public QObject {
    Q_OBJECT

  public:
    static constexpr int kWindow = 20;  // scans in flight at once
    static constexpr int kFirstRetryMs = 1'000;
    static constexpr int kLastRetryMs = 60'000;
    static constexpr int kStopWaitMs = 2'000;
    static constexpr int kConnectWaitMs = 15'000;  // for the broker's answer to a connect
    static constexpr int kKeepAliveSeconds = 60;
    // Connections the broker closes this soon after taking them, this many
    // times within kClashWindowMs, are taken over by a client with our id.
    static constexpr qint64 kShortLinkMs = 5'000;
    static constexpr int kClashLosses = 3;
    static constexpr qint64 kClashWindowMs = 30'000;
    static constexpr char kQueueFileName[] = "mqtt-queue.bin";
    // Beside the queue: the retained messages still to clear.
    static constexpr char kCleanupFileName[] = "mqtt-retained.json";
    static constexpr char kDeviceIdFileName[] = "mqtt-device-id";

    // `queuePath`: the file of the on-disk queue.
    MqttPublisher(MqttSettings settings, const QString& queuePath, QObject* parent = nullptr);
    ~MqttPublisher() override;

    // Opens the queue and starts connecting as `source` (the xPL identity: the
    // client id, and its instance names the topics).
    void start(const QString& source);
    // Queues one scan and sends it as soon as the broker can take it.
    void publishScan(ScanPayload scan);
    // A new identity: the old instance's discovery and status are removed
    // (acknowledged by the broker before the link closes; remembered on disk
    // until then) and the link reconnects under the new one. Waiting scans go
    // out under the new one.
    void setSource(const QString& source);
    // Clean end: "offline" goes out (acknowledged) and the link closes;
    // stopped() follows, after at most kStopWaitMs.
    void stop();

    // How long a connect attempt may wait for the broker's answer.
    void setConnectWait(int ms) { connectWait_.setInterval(ms); }
    // The keep-alive time asked of the broker (from the next connection): a
    // broker silent for 1.5 times as long counts as gone.
    void setKeepAlive(int seconds) { keepAliveSeconds_ = seconds; }

    bool isConnected() const { return connected_; }
    const ScanQueue& queue() const { return queue_; }
    const QString& source() const { return source_; }

  Q_SIGNALS:
    void connected();
    void disconnected();
    // An attempt to connect failed (the broker is away or refused us).
    void attemptFailed();
    // The broker acknowledged a queued scan.
    void scanDelivered();
    void stopped();

  private:
    static void onConnect(mosquitto* mosq, void* self, int rc);
    static void onPublish(mosquitto* mosq, void* self, int mid);
    static void onMessage(mosquitto* mosq, void* self, const mosquitto_message* message);
    static void onLog(mosquitto* mosq, void* self, int level, const char* text);

    bool createClient();
    void connectToBroker();
    void openConnection(const QString& target);
    void watchSocket();
    void unwatchSocket();
    void readReady();
    void writeReady();
    void housekeeping();
    void afterLoop(int rc);
    void connectionLost(const QString& why);
    // True once the broker keeps closing fresh connections (said once).
    bool noteLostLink();
    void scheduleReconnect();
    void handleConnected();
    void sendScans();
    void publishRetained(const QString& topic, const QByteArray& payload);
    void publishDiscovery();
    void announceReader(const QString& reader);
    DiscoveryNames discoveryNames() const;
    void clearOldNames();
    // Closes the link once what must be acknowledged first is, then reconnects
    // (rename) or stops.
    void leave();
    void leaveIfAcknowledged();
    void closeLink();
    void finishStop();
    void updateWriteInterest();
    void warn(const QString& text);
    QString describeError(int rc) const;

    QString instance() const;
    RetainedOwner owner() const;
    QString scanTopic() const;

    MqttSettings settings_;
    ScanQueue queue_;
    QString source_;
    QString deviceId_;
    QString linkInstance_;  // the instance the current connection was made as
    RetainedCleanup cleanup_;
    QHash<int, RetainedOwner> clearingMids_;  // clearing messages the broker has yet to acknowledge
    QHash<QString, int> clearingLeft_;        // by owner key: its messages not yet acknowledged

    mosquitto* mosq_ = nullptr;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    QTimer miscTimer_;
    QTimer reconnectTimer_;
    QTimer stopTimer_;
    QTimer connectWait_;
    QTimer leaveTimer_;
    int retryMs_ = kFirstRetryMs;
    bool started_ = false;
    quint64 attempt_ = 0;  // tells a late name look-up of an earlier attempt apart
    bool connected_ = false;
    bool connecting_ = false;
    bool stopping_ = false;
    bool stoppedSent_ = false;
    bool leaving_ = false;  // closing the link once the clearing is acknowledged
    bool stopAcknowledged_ = false;
    bool wantDiscovery_ = false;  // Home Assistant came back
    int stopMid_ = -1;

    int keepAliveSeconds_ = kKeepAliveSeconds;
    QElapsedTimer lastHeard_;    // the broker's last bytes
    QElapsedTimer linkClock_;    // since the current connection was made
    QList<qint64> shortLosses_;  // times (on clashClock_) of connections lost soon after made
    QElapsedTimer clashClock_;
    bool clashSuspected_ = false;

    QHash<int, quint64> inFlight_;  // message id -> queue sequence number
    QHash<quint64, int>
        copiesLeft_;  // a scan also sent to its reader's topic: copies unacknowledged
    QSet<QString> announcedReaders_;  // readers whose device went out on this connection
    quint64 lastSentSeq_ = 0;

    QString libraryError_;  // the library's last error line (TLS details)
    QString lastWarning_;
    QElapsedTimer lastWarningClock_;
};
