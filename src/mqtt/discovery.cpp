#include "mqtt/discovery.h"

#include "mqtt/mqtt_topics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QString tagTopic(const QString& prefix, const QString& instance) {
    return prefix + QStringLiteral("/tag/") + instance + QStringLiteral("/config");
}

QString sensorTopic(const QString& prefix, const QString& instance, const char* what) {
    return prefix + QStringLiteral("/sensor/") + instance + u'/' + QLatin1StringView(what) +
           QStringLiteral("/config");
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

QList<RetainedMessage> discoveryMessages(const DiscoveryNames& names) {
    const QString instance = MqttTopics::instanceOf(names.source);
    const QString scanTopic = MqttTopics::scan(names.topicPrefix, instance);
    const QString statusTopic = MqttTopics::status(names.topicPrefix, instance);
    const QString id = QStringLiteral("wedgecast_") + instance;
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{id}},
        {QStringLiteral("name"), QString(QStringLiteral("wedgecast ") + instance)},
        {QStringLiteral("model"), QStringLiteral("wedgecast barcode reader")},
        {QStringLiteral("sw_version"), names.version},
    };

    const QJsonObject tag{
        {QStringLiteral("topic"), scanTopic},
        {QStringLiteral("value_template"), QStringLiteral("{{ value_json.barcode }}")},
        {QStringLiteral("device"), device},
    };
    const auto sensor = [&](const char* what, const QString& name, const QString& field,
                            const QString& icon) {
        return QJsonObject{
            {QStringLiteral("name"), name},
            {QStringLiteral("unique_id"), QString(id + u'_' + QLatin1StringView(what))},
            {QStringLiteral("state_topic"), scanTopic},
            {QStringLiteral("value_template"), QString(QStringLiteral("{{ value_json.") + field +
                                                       QStringLiteral(" | default('') }}"))},
            {QStringLiteral("json_attributes_topic"), scanTopic},
            {QStringLiteral("force_update"), true},
            {QStringLiteral("availability_topic"), statusTopic},
            {QStringLiteral("payload_available"), QStringLiteral("online")},
            {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
            {QStringLiteral("icon"), icon},
            {QStringLiteral("device"), device},
        };
    };
    return {
        {tagTopic(names.discoveryPrefix, instance), compact(tag)},
        {sensorTopic(names.discoveryPrefix, instance, "barcode"),
         compact(sensor("barcode", QStringLiteral("Last barcode"), QStringLiteral("barcode"),
                        QStringLiteral("mdi:barcode-scan")))},
        {sensorTopic(names.discoveryPrefix, instance, "product"),
         compact(sensor("product", QStringLiteral("Last product"), QStringLiteral("product"),
                        QStringLiteral("mdi:package-variant")))},
    };
}

QList<RetainedMessage> discoveryRemovals(const QString& discoveryPrefix, const QString& instance) {
    return {
        {tagTopic(discoveryPrefix, instance), {}},
        {sensorTopic(discoveryPrefix, instance, "barcode"), {}},
        {sensorTopic(discoveryPrefix, instance, "product"), {}},
    };
}
