#include "mqtt/retained_cleanup.h"

#include "mqtt/mqtt_log.h"
#include "mqtt/mqtt_topics.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>

namespace {

QJsonObject toJson(const RetainedOwner& owner) {
    return {{QStringLiteral("prefix"), owner.topicPrefix},
            {QStringLiteral("discovery"), owner.discoveryPrefix},
            {QStringLiteral("instance"), owner.instance},
            {QStringLiteral("device"), owner.deviceId}};
}

RetainedOwner fromJson(const QJsonObject& object) {
    return {object.value(QStringLiteral("prefix")).toString(),
            object.value(QStringLiteral("discovery")).toString(),
            object.value(QStringLiteral("instance")).toString(),
            object.value(QStringLiteral("device")).toString()};
}

QList<RetainedMessage> retainedOf(const RetainedOwner& owner) {
    QList<RetainedMessage> out;
    if (!owner.discoveryPrefix.isEmpty() && !owner.deviceId.isEmpty()) {
        out = discoveryRemovals(owner.discoveryPrefix, owner.deviceId);
    }
    out.append({MqttTopics::status(owner.topicPrefix, owner.instance), {}});
    return out;
}

}  // namespace

QString RetainedOwner::key() const {
    return topicPrefix + u'\n' + discoveryPrefix + u'\n' + instance + u'\n' + deviceId;
}

RetainedCleanup::RetainedCleanup(QString path) : path_(std::move(path)) {}

void RetainedCleanup::load(const RetainedOwner& current) {
    pending_.clear();
    QFile file(path_);
    if (file.open(QIODevice::ReadOnly)) {
        const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        const QJsonArray clear = root.value(QStringLiteral("clear")).toArray();
        for (const QJsonValue value : clear) {
            const RetainedOwner owner = fromJson(value.toObject());
            if (!owner.instance.isEmpty() && !owner.topicPrefix.isEmpty() &&
                !pending_.contains(owner)) {
                pending_.append(owner);
            }
        }
        const RetainedOwner last = fromJson(root.value(QStringLiteral("current")).toObject());
        current_ = last.instance.isEmpty() ? current : last;
    } else {
        current_ = current;
    }
    moveTo(current);
}

void RetainedCleanup::moveTo(const RetainedOwner& current) {
    if (current_ != current && !pending_.contains(current_)) {
        pending_.append(current_);
    }
    // Names in use again are not to be cleared.
    pending_.removeAll(current);
    current_ = current;
    save();
}

void RetainedCleanup::cleared(const RetainedOwner& owner) {
    if (pending_.removeAll(owner) > 0) {
        save();
    }
}

void RetainedCleanup::save() {
    QJsonArray clear;
    for (const RetainedOwner& owner : std::as_const(pending_)) {
        clear.append(toJson(owner));
    }
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("current"), toJson(current_)},
                                  {QStringLiteral("clear"), clear}})
            .toJson();
    QSaveFile file(path_);
    // Checked write by write: a full disk must not leave an empty file.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush() ||
        !file.commit()) {
        qCWarning(lcMqtt).noquote()
            << QStringLiteral(
                   "cannot write %1 (%2): an instance renamed away may stay behind in Home "
                   "Assistant after a restart")
                   .arg(path_, file.errorString());
    }
}

QList<RetainedMessage> clearingMessages(const RetainedOwner& old, const RetainedOwner& current) {
    QSet<QString> inUse;
    for (const RetainedMessage& message : retainedOf(current)) {
        inUse.insert(message.topic);
    }
    QList<RetainedMessage> out;
    if (!old.discoveryPrefix.isEmpty()) {
        out = instanceDiscoveryRemovals(old.discoveryPrefix, old.instance);
    }
    for (const RetainedMessage& message : retainedOf(old)) {
        if (!inUse.contains(message.topic)) {
            out.append(message);
        }
    }
    return out;
}
