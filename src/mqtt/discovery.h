// Home Assistant MQTT discovery for one instance: a device with a tag scanner
// (each scan is a "tag scanned" event), a sensor with the last barcode and one
// with the last product. All retained; an empty retained message removes one.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

struct RetainedMessage {
    QString topic;
    QByteArray payload;  // empty: removes what the topic held
};

struct DiscoveryNames {
    QString discoveryPrefix;  // "homeassistant"
    QString topicPrefix;      // "wedgecast"
    QString source;           // the xPL identity; its instance names the device
    QString version;          // the program's version, shown on the device
};

// The configuration messages of the tag scanner and the two sensors.
QList<RetainedMessage> discoveryMessages(const DiscoveryNames& names);
// The same topics with empty payloads: Home Assistant forgets the device.
QList<RetainedMessage> discoveryRemovals(const QString& discoveryPrefix, const QString& instance);
