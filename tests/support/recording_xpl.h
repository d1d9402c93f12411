// An in-memory xPL component for tests: keeps a configuration store with the
// real reading rules, records every call in order and every message sent.
#pragma once

#include "xpl/xpl_component.h"

#include <QHash>
#include <QStringList>
#include <QVector>

struct SentMessage {
    QString type;
    QString target;
    QString schema;
    QString body;
};

class RecordingXpl : public XplComponent {
    Q_OBJECT

  public:
    using XplComponent::XplComponent;

    bool OpenLink(QString& source, bool& configured, short heartbeatMinutes) override;
    void AddConfigItem(const QString& name, const QString& kind, int maxValues) override;
    QString ConfigValue(const QString& name) const override;
    QString ConfigValue(const QString& name, int index) const override;
    void ConfigValue(const QString& name, const QString& value) override;
    void AddFilter(const QString& pattern) override;
    QString HostText() const override { return hostText; }
    void setPassHeartbeats(bool on) override;
    void setPassConfigMessages(bool on) override;
    void setPassOwnMessages(bool on) override;
    void setAppName(const QString& name) override;
    void setAppVersion(const QString& version) override;
    bool StartLink() override;
    bool SendMessage(const QString& messageType, const QString& target, const QString& schema,
                     const QString& body) override;
    // As given: this component neither shortens nor rewrites a body.
    QString lastSentBody() const override { return sent.isEmpty() ? QString() : sent.last().body; }
    QString errorString() const override { return error; }

    // Sets all values of an item, as a remote configuration tool would.
    void setValues(const QString& name, const QStringList& values);

    // What tests script and read.
    QString hostText = QStringLiteral("testhost");
    bool openResult = true;
    bool startResult = true;
    bool sendResult = true;
    QString error;
    QStringList calls;  // one line per call, in order
    QVector<SentMessage> sent;

  private:
    struct Item {
        QString kind;
        int maxValues = 1;
        QStringList values;
    };
    QHash<QString, Item> items_;  // keyed by upper-case name
};
