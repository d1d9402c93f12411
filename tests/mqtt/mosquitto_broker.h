// Runs Debian's mosquitto broker for a test on free loopback ports: a plain
// listener, a TLS listener with a certificate made with openssl, and
// optionally a password file. Stopped (by its pid) when the test is done.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class MosquittoBroker {
  public:
    MosquittoBroker();
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Only this user and password may connect once set (before start()).
    void requirePassword(const QString& user, const QString& password);

    // Starts the broker (the same ports again after stop()). Blocks until it
    // listens, without running the event loop. False with error() set.
    bool start();
    // SIGTERM and wait: the broker is gone when this returns.
    void stop();
    bool isRunning() const { return process_.state() != QProcess::NotRunning; }

    quint16 port() const { return port_; }
    quint16 tlsPort() const { return tlsPort_; }
    QString caFile() const;  // the broker's self-signed certificate
    QString url() const;     // mqtt://127.0.0.1:port
    QString error() const { return error_; }
    // What the broker logged since it started (connections, disconnections).
    QString log();

  private:
    bool prepare();

    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    quint16 tlsPort_ = 0;
    QString user_;
    QString password_;
    QString error_;
    QByteArray log_;
    bool prepared_ = false;
};

// Runs mosquitto_sub as an independent subscriber; each message is one line
// "RETAIN TOPIC PAYLOAD" (retain 0 or 1).
class MqttSubscriber {
  public:
    ~MqttSubscriber();
    // Subscribes to `topics` and blocks until the broker confirmed it.
    bool start(quint16 port, const QStringList& topics, const QStringList& extraArgs = {});
    // Lines received so far (reads what is waiting).
    QStringList lines();
    void stop();

  private:
    QProcess process_;
    QByteArray buffer_;
    QStringList lines_;
};

// Publishes one message with mosquitto_pub and waits for it to finish.
bool mqttPublish(quint16 port, const QString& topic, const QByteArray& payload, bool retain);
