#include "mosquitto_broker.h"

#include <unistd.h>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpServer>
#include <csignal>

namespace {

constexpr int kWaitMs = 10'000;

quint16 freePort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        return 0;
    }
    return server.serverPort();
}

bool run(const QString& program, const QStringList& arguments, QString* error) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(kWaitMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        if (error) {
            *error = program + QStringLiteral(" failed: ") + process.errorString() + u' ' +
                     QString::fromLocal8Bit(process.readAll());
        }
        return false;
    }
    return true;
}

}  // namespace

MosquittoBroker::MosquittoBroker() = default;

MosquittoBroker::~MosquittoBroker() {
    stop();
}

void MosquittoBroker::requirePassword(const QString& user, const QString& password) {
    user_ = user;
    password_ = password;
}

QString MosquittoBroker::caFile() const {
    return dir_.filePath(QStringLiteral("cert.pem"));
}

QString MosquittoBroker::url() const {
    return QStringLiteral("mqtt://127.0.0.1:") + QString::number(port_);
}

bool MosquittoBroker::prepare() {
    port_ = freePort();
    tlsPort_ = freePort();
    if (port_ == 0 || tlsPort_ == 0 || port_ == tlsPort_) {
        error_ = QStringLiteral("no free port");
        return false;
    }
    if (!run(QStringLiteral("openssl"),
             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_.filePath("key.pem"),
              "-out", caFile(), "-days", "2", "-subj", "/CN=localhost", "-addext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1"},
             &error_)) {
        return false;
    }
    QString config = QStringLiteral(
        "per_listener_settings false\n"
        "persistence false\n"
        "log_dest stderr\n"
        "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n");
    if (::getuid() == 0) {
        // Run as root, the broker would switch to its own user, who cannot read our files.
        config += QStringLiteral("user root\n");
    }
    if (user_.isEmpty()) {
        config += QStringLiteral("allow_anonymous true\n");
    } else {
        const QString passwordFile = dir_.filePath("passwords");
        if (!run(QStringLiteral("mosquitto_passwd"), {"-b", "-c", passwordFile, user_, password_},
                 &error_)) {
            return false;
        }
        config += QStringLiteral("allow_anonymous false\npassword_file ") + passwordFile + u'\n';
    }
    config += QStringLiteral("listener %1 127.0.0.1\n").arg(port_);
    config += QStringLiteral("listener %1 127.0.0.1\ncertfile %2\nkeyfile %3\n")
                  .arg(tlsPort_)
                  .arg(caFile(), dir_.filePath("key.pem"));
    QFile file(dir_.filePath("mosquitto.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
        error_ = QStringLiteral("cannot write the broker configuration");
        return false;
    }
    prepared_ = true;
    return true;
}

bool MosquittoBroker::start() {
    if (!prepared_ && !prepare()) {
        return false;
    }
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral("mosquitto"), {"-c", dir_.filePath("mosquitto.conf")});
    if (!process_.waitForStarted(kWaitMs)) {
        error_ = QStringLiteral("cannot start mosquitto: ") + process_.errorString();
        return false;
    }
    QByteArray log;
    const QDeadlineTimer deadline(kWaitMs);
    while (!log.contains(" running") && !deadline.hasExpired()) {
        if (process_.waitForReadyRead(100)) {
            log += process_.readAll();
        } else if (process_.state() == QProcess::NotRunning) {
            break;
        }
    }
    if (!log.contains(" running")) {
        error_ = QStringLiteral("mosquitto did not come up: ") + QString::fromLocal8Bit(log);
        stop();
        return false;
    }
    log_ = log;
    return true;
}

QString MosquittoBroker::log() {
    log_ += process_.readAll();
    return QString::fromLocal8Bit(log_);
}

void MosquittoBroker::stop() {
    if (process_.state() == QProcess::NotRunning) {
        return;
    }
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(kWaitMs)) {
        process_.kill();
        process_.waitForFinished(kWaitMs);
    }
}

MqttSubscriber::~MqttSubscriber() {
    stop();
}

bool MqttSubscriber::start(quint16 port, const QStringList& topics, const QStringList& extraArgs) {
    QStringList arguments{"-h", "127.0.0.1", "-p",      QString::number(port), "-d", "-q",
                          "1",  "-F",        "%r %t %p"};
    for (const QString& topic : topics) {
        arguments << "-t" << topic;
    }
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // Line-buffered: mosquitto_sub would otherwise hold its lines back in a pipe.
    process_.start(QStringLiteral("stdbuf"),
                   QStringList{"-oL", "mosquitto_sub"} + arguments + extraArgs);
    const QDeadlineTimer deadline(kWaitMs);
    while (!buffer_.contains("SUBACK") && !deadline.hasExpired()) {
        if (process_.waitForReadyRead(100)) {
            buffer_ += process_.readAll();
        } else if (process_.state() == QProcess::NotRunning) {
            return false;
        }
    }
    return buffer_.contains("SUBACK");
}

QStringList MqttSubscriber::lines() {
    buffer_ += process_.readAll();
    qsizetype end = 0;
    while ((end = buffer_.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(buffer_.first(end));
        buffer_.remove(0, end + 1);
        // Debug lines of the client start with "Client "; messages with the retain flag.
        if (line.startsWith(u"0 ") || line.startsWith(u"1 ")) {
            lines_ << line;
        }
    }
    return lines_;
}

void MqttSubscriber::stop() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(kWaitMs);
    }
}

bool mqttPublish(quint16 port, const QString& topic, const QByteArray& payload, bool retain) {
    QStringList arguments{"-h", "127.0.0.1", "-p", QString::number(port),     "-q", "1",
                          "-t", topic,       "-m", QString::fromUtf8(payload)};
    if (retain) {
        arguments << "-r";
    }
    return run(QStringLiteral("mosquitto_pub"), arguments, nullptr);
}
