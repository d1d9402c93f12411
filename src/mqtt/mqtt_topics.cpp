#include "mqtt/mqtt_topics.h"

#include <QCryptographicHash>

namespace MqttTopics {

QString readerKey(const QString& reader) {
    // A device path holds slashes and more; a short hash is topic- and id-safe.
    return QString::fromLatin1(
        QCryptographicHash::hash(reader.toUtf8(), QCryptographicHash::Sha1).toHex().left(10));
}

QString readerScan(const QString& prefix, const QString& instance, const QString& reader) {
    return prefix + u'/' + instance + QStringLiteral("/reader/") + readerKey(reader) +
           QStringLiteral("/scan");
}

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
