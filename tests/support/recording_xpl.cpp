#include "support/recording_xpl.h"

bool RecordingXpl::OpenLink(QString& source, bool& configured, short heartbeatMinutes) {
    calls << QStringLiteral("OpenLink(%1,%2,%3)")
                 .arg(source, configured ? u"true" : u"false")
                 .arg(heartbeatMinutes);
    return openResult;
}

void RecordingXpl::AddConfigItem(const QString& name, const QString& kind, int maxValues) {
    calls << QStringLiteral("AddConfigItem(%1,%2,%3)").arg(name, kind).arg(maxValues);
    Item& item = items_[name.toUpper()];
    item.kind = kind;
    item.maxValues = maxValues;
}

QString RecordingXpl::ConfigValue(const QString& name) const {
    return ConfigValue(name, 0);
}

QString RecordingXpl::ConfigValue(const QString& name, int index) const {
    auto it = items_.constFind(name);  // names usually come in upper case already
    if (it == items_.cend()) {
        it = items_.constFind(name.toUpper());
    }
    if (it == items_.cend()) {
        return {};
    }
    if (it->maxValues == 1 && index == 1) {
        index = 0;
    }
    return it->values.value(index);
}

void RecordingXpl::ConfigValue(const QString& name, const QString& value) {
    calls << QStringLiteral("ConfigValue(%1)=%2").arg(name, value);
    items_[name.toUpper()].values = QStringList{value};
}

void RecordingXpl::setValues(const QString& name, const QStringList& values) {
    items_[name.toUpper()].values = values;
}

void RecordingXpl::AddFilter(const QString& pattern) {
    calls << QStringLiteral("AddFilter(%1)").arg(pattern);
}

void RecordingXpl::setPassHeartbeats(bool on) {
    calls << QStringLiteral("setPassHeartbeats(%1)").arg(on);
}

void RecordingXpl::setPassConfigMessages(bool on) {
    calls << QStringLiteral("setPassConfigMessages(%1)").arg(on);
}

void RecordingXpl::setPassOwnMessages(bool on) {
    calls << QStringLiteral("setPassOwnMessages(%1)").arg(on);
}

void RecordingXpl::setAppName(const QString& name) {
    calls << QStringLiteral("setAppName(%1)").arg(name);
}

void RecordingXpl::setAppVersion(const QString& version) {
    calls << QStringLiteral("setAppVersion(%1)").arg(version);
}

bool RecordingXpl::StartLink() {
    calls << QStringLiteral("StartLink()");
    return startResult;
}

bool RecordingXpl::SendMessage(const QString& messageType, const QString& target,
                               const QString& schema, const QString& body) {
    calls << QStringLiteral("SendMessage(%1,%2,%3)").arg(messageType, target, schema);
    if (!sendResult) {
        return false;
    }
    sent.append({messageType, target, schema, body});
    return true;
}
