// Where and how the MQTT output connects: read from an mqtt:// or mqtts://
// address and the options around it.
#pragma once

#include <QString>

struct MqttSettings {
    static constexpr quint16 kDefaultPort = 1883;
    static constexpr quint16 kDefaultTlsPort = 8883;

    QString host;
    quint16 port = kDefaultPort;
    bool tls = false;
    QString caFile;  // empty: the system's certificate authorities
    QString username;
    QString password;  // never logged
    QString topicPrefix = QStringLiteral("wedgecast");
    QString discoveryPrefix = QStringLiteral("homeassistant");  // empty: no discovery
    bool haTags = false;                                        // also a Home Assistant tag scanner
    bool haPerReader = false;  // also a Home Assistant device per captured reader

    bool enabled() const { return !host.isEmpty(); }
    // "mqtt://user@host:port" for messages: never the password.
    QString describe() const;
};

// Reads `mqtt://[user[:password]@]host[:port]` or `mqtts://...` into
// `settings`. False with `error` saying what is wrong (never quoting the
// password) for anything else.
bool parseMqttUrl(const QString& url, MqttSettings& settings, QString& error);

// Reads the password from the first line of `path` (the line end is not part
// of it). False with `error` set when the file cannot be read.
bool readMqttPasswordFile(const QString& path, QString& password, QString& error);

// A topic prefix: not empty, no wildcard (+ #), no NUL, not starting with $
// (the broker's own topics); trailing slashes go.
bool normaliseTopicPrefix(QString& prefix, QString& error);
