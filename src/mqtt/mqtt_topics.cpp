#include "mqtt/mqtt_topics.h"

namespace MqttTopics {

QString instanceOf(const QString& source) {
    const qsizetype dot = source.lastIndexOf(u'.');
    return (dot < 0 ? source : source.sliced(dot + 1)).toLower();
}

QString scan(const QString& prefix, const QString& instance) {
    return prefix + u'/' + instance + QStringLiteral("/scan");
}

QString status(const QString& prefix, const QString& instance) {
    return prefix + u'/' + instance + QStringLiteral("/status");
}

}  // namespace MqttTopics
