#include "mqtt/discovery.h"

#include "mqtt/mqtt_topics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QString nodeOf(const QString& deviceId) {
    return QStringLiteral("wedgecast_") + deviceId;
}

QString configTopic(const QString& prefix, const char* component, const QString& node,
                    const char* object) {
    return prefix + u'/' + QLatin1StringView(component) + u'/' + node + u'/' +
           QLatin1StringView(object) + QStringLiteral("/config");
}

QString tagTopic(const QString& prefix, const QString& deviceId) {
    return configTopic(prefix, "tag", nodeOf(deviceId), "tag");
}
QString eventTopic(const QString& prefix, const QString& deviceId) {
    return configTopic(prefix, "event", nodeOf(deviceId), "scan");
}
QString sensorTopic(const QString& prefix, const QString& deviceId, const char* what) {
    return configTopic(prefix, "sensor", nodeOf(deviceId), what);
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

namespace {

struct DeviceParts {
    QString id;  // the node id: names the device and its entities' unique ids
    QJsonObject device;
    QString scanTopic;  // what its entities read
};

QList<RetainedMessage> deviceMessages(const DiscoveryNames& names, const DeviceParts& parts,
                                      bool withProduct) {
    const QString instance = MqttTopics::instanceOf(names.source);
    const QString statusTopic = MqttTopics::status(names.topicPrefix, instance);
    const QString& id = parts.id;
    const QString& scanTopic = parts.scanTopic;
    const QJsonObject& device = parts.device;
    QJsonObject origin{{QStringLiteral("name"), QStringLiteral("wedgecast")},
                       {QStringLiteral("sw_version"), names.version}};
    if (!names.supportUrl.isEmpty()) {
        origin.insert(QStringLiteral("support_url"), names.supportUrl);
    }
    const auto entity = [&](const char* what, const QString& name, const QString& icon) {
        return QJsonObject{
            {QStringLiteral("name"), name},
            {QStringLiteral("unique_id"), QString(id + u'_' + QLatin1StringView(what))},
            {QStringLiteral("state_topic"), scanTopic},
            {QStringLiteral("json_attributes_topic"), scanTopic},
            {QStringLiteral("qos"), 1},
            {QStringLiteral("availability_topic"), statusTopic},
            {QStringLiteral("payload_available"), QStringLiteral("online")},
            {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
            {QStringLiteral("icon"), icon},
            {QStringLiteral("device"), device},
            {QStringLiteral("origin"), origin},
        };
    };
    const auto sensor = [&](const char* what, const QString& name, const QString& field,
                            const QString& icon) {
        QJsonObject config = entity(what, name, icon);
        // A state is cut at Home Assistant's limit; the attributes keep it whole.
        config.insert(QStringLiteral("value_template"),
                      QStringLiteral("{{ (value_json.%1 | default(''))[:%2] }}")
                          .arg(field)
                          .arg(kHomeAssistantStateLimit));
        config.insert(QStringLiteral("force_update"), true);
        return config;
    };
    // The event platform wants an object naming the event type; the rest of
    // it becomes the event's attributes.
    QJsonObject event = entity("scan", QStringLiteral("Scan"), QStringLiteral("mdi:barcode-scan"));
    event.insert(QStringLiteral("event_types"), QJsonArray{QStringLiteral("scanned")});
    event.insert(QStringLiteral("value_template"),
                 QStringLiteral("{{ dict(value_json, event_type='scanned') | tojson }}"));
    event.remove(QStringLiteral("json_attributes_topic"));

    QList<RetainedMessage> out{
        {configTopic(names.discoveryPrefix, "event", id, "scan"), compact(event)},
        {configTopic(names.discoveryPrefix, "sensor", id, "barcode"),
         compact(sensor("barcode", QStringLiteral("Last barcode"), QStringLiteral("barcode"),
                        QStringLiteral("mdi:barcode")))},
    };
    if (!withProduct) {
        return out;
    }
    out.append({configTopic(names.discoveryPrefix, "sensor", id, "product"),
                compact(sensor("product", QStringLiteral("Last product"), QStringLiteral("product"),
                               QStringLiteral("mdi:package-variant")))});
    const QJsonObject tag{
        {QStringLiteral("topic"), scanTopic},
        {QStringLiteral("value_template"), QStringLiteral("{{ value_json.barcode }}")},
        {QStringLiteral("qos"), 1},
        {QStringLiteral("device"), device},
        {QStringLiteral("origin"), origin},
    };
    out.append({configTopic(names.discoveryPrefix, "tag", id, "tag"),
                names.tags ? compact(tag) : QByteArray()});
    return out;
}

QJsonObject deviceObject(const QString& id, const QString& name, const QString& version) {
    return {
        {QStringLiteral("identifiers"), QJsonArray{id}},
        {QStringLiteral("name"), name},
        {QStringLiteral("model"), QStringLiteral("wedgecast barcode reader")},
        {QStringLiteral("sw_version"), version},
    };
}

}  // namespace

QList<RetainedMessage> discoveryMessages(const DiscoveryNames& names) {
    const QString instance = MqttTopics::instanceOf(names.source);
    const QString id = nodeOf(names.deviceId);
    return deviceMessages(
        names,
        {id, deviceObject(id, QStringLiteral("wedgecast ") + instance, names.version),
         MqttTopics::scan(names.topicPrefix, instance)},
        true);
}

QList<RetainedMessage> readerDiscoveryMessages(const DiscoveryNames& names, const QString& reader) {
    const QString instance = MqttTopics::instanceOf(names.source);
    const QString id = nodeOf(names.deviceId) + u'_' + MqttTopics::readerKey(reader);
    // "/dev/input/by-id/usb-Kitchen_Reader-event-kbd" shows as its last part.
    const QString label = reader.section(u'/', -1);
    QJsonObject device =
        deviceObject(id, QStringLiteral("wedgecast ") + instance + u' ' + label, names.version);
    device.insert(QStringLiteral("via_device"), nodeOf(names.deviceId));
    return deviceMessages(
        names, {id, device, MqttTopics::readerScan(names.topicPrefix, instance, reader)}, false);
}

QList<RetainedMessage> discoveryRemovals(const QString& discoveryPrefix, const QString& deviceId) {
    return {
        {eventTopic(discoveryPrefix, deviceId), {}},
        {sensorTopic(discoveryPrefix, deviceId, "barcode"), {}},
        {sensorTopic(discoveryPrefix, deviceId, "product"), {}},
        {tagTopic(discoveryPrefix, deviceId), {}},
    };
}

QList<RetainedMessage> instanceDiscoveryRemovals(const QString& discoveryPrefix,
                                                 const QString& instance) {
    return {
        {discoveryPrefix + QStringLiteral("/tag/") + instance + QStringLiteral("/config"), {}},
        {discoveryPrefix + QStringLiteral("/sensor/") + instance +
             QStringLiteral("/barcode/config"),
         {}},
        {discoveryPrefix + QStringLiteral("/sensor/") + instance +
             QStringLiteral("/product/config"),
         {}},
    };
}
