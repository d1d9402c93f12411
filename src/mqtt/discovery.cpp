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

QList<RetainedMessage> discoveryMessages(const DiscoveryNames& names) {
    const QString instance = MqttTopics::instanceOf(names.source);
    const QString scanTopic = MqttTopics::scan(names.topicPrefix, instance);
    const QString statusTopic = MqttTopics::status(names.topicPrefix, instance);
    const QString id = nodeOf(names.deviceId);
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{id}},
        {QStringLiteral("name"), QString(QStringLiteral("wedgecast ") + instance)},
        {QStringLiteral("model"), QStringLiteral("wedgecast barcode reader")},
        {QStringLiteral("sw_version"), names.version},
    };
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

    const QJsonObject tag{
        {QStringLiteral("topic"), scanTopic},
        {QStringLiteral("value_template"), QStringLiteral("{{ value_json.barcode }}")},
        {QStringLiteral("qos"), 1},
        {QStringLiteral("device"), device},
        {QStringLiteral("origin"), origin},
    };
    return {
        {eventTopic(names.discoveryPrefix, names.deviceId), compact(event)},
        {sensorTopic(names.discoveryPrefix, names.deviceId, "barcode"),
         compact(sensor("barcode", QStringLiteral("Last barcode"), QStringLiteral("barcode"),
                        QStringLiteral("mdi:barcode")))},
        {sensorTopic(names.discoveryPrefix, names.deviceId, "product"),
         compact(sensor("product", QStringLiteral("Last product"), QStringLiteral("product"),
                        QStringLiteral("mdi:package-variant")))},
        {tagTopic(names.discoveryPrefix, names.deviceId), names.tags ? compact(tag) : QByteArray()},
    };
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
