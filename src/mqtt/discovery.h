// Home Assistant MQTT discovery for one instance: a device named by a device
// id made once (so a rename changes its topics and names, never the device)
// with an event entity (one "scanned" event per scan, the scan as its
// attributes), sensors with the last barcode and the last product and,
// optionally, a tag scanner. All retained; an empty retained message removes one.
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
    QString source;           // the xPL identity; its instance names the device and topics
    QString version;          // the program's version, shown on the device
    QString deviceId;         // made once, kept in the configuration folder
    bool tags = false;        // also a tag scanner (each barcode becomes a tag)
    QString supportUrl;       // for the origin block; none when empty
};

// Home Assistant cuts a state longer than this; the attributes keep it whole.
constexpr int kHomeAssistantStateLimit = 255;

// The configuration messages of the event entity, the two sensors and the
// tag scanner (an empty message, removing it, when tags are off).
QList<RetainedMessage> discoveryMessages(const DiscoveryNames& names);
// With a device per reader: the configuration messages of `reader`'s own
// device (linked to the main one) with its event entity and last-barcode sensor.
QList<RetainedMessage> readerDiscoveryMessages(const DiscoveryNames& names, const QString& reader);
// The same topics with empty payloads: Home Assistant forgets the device.
QList<RetainedMessage> discoveryRemovals(const QString& discoveryPrefix, const QString& deviceId);
// The topics earlier versions announced the instance under (by its name):
// empty payloads that remove them.
QList<RetainedMessage> instanceDiscoveryRemovals(const QString& discoveryPrefix,
                                                 const QString& instance);
