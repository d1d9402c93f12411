// What the program asks of its xPL component: the link, the configuration
// store, message sending and the component's events. The UDP implementation
// lives beside this file; tests use an in-memory recorder.
#pragma once

#include <QObject>
#include <QString>

class XplComponent : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    ~XplComponent() override = default;

    // Opens the link under `source` ("vendor-device.instance"). The component
    // may replace `source` (for example with an identifier it stored from a
    // remote reconfiguration); `configured` is set by the caller and may be
    // updated by the component. `heartbeatMinutes` is the heartbeat interval.
    // Returns false when the link cannot be opened (see errorString()).
    virtual bool OpenLink(QString& source, bool& configured, short heartbeatMinutes) = 0;

    // Declares a configuration item. `kind` is "RECONF" or "OPTION" (any case),
    // `maxValues` 1 or 16.
    virtual void AddConfigItem(const QString& name, const QString& kind, int maxValues) = 0;

    // Reads an item's first value; empty when the item is unset or unknown.
    virtual QString ConfigValue(const QString& name) const = 0;
    // Reads one value: a 16-valued item by position 0-15; a single-valued item
    // answers its value to index 0 and 1 alike. Empty when there is none.
    virtual QString ConfigValue(const QString& name, int index) const = 0;
    // Writes an item's value (a multi-valued item is left holding just this one).
    virtual void ConfigValue(const QString& name, const QString& value) = 0;

    // Adds a filter of six dot-separated parts (type.vendor.device.instance.class.type,
    // "*" matches anything) for the messages that reach MessageReceived.
    virtual void AddFilter(const QString& pattern) = 0;

    // The host's name reduced to the characters an instance may hold.
    virtual QString HostText() const = 0;

    // Settings written once before StartLink.
    // Deliver heartbeat messages (hbeat.*) of other devices to MessageReceived.
    virtual void setPassHeartbeats(bool on) = 0;
    // Deliver configuration messages (config.*) to MessageReceived.
    virtual void setPassConfigMessages(bool on) = 0;
    // Deliver our own messages, when the hub relays them back, to MessageReceived.
    virtual void setPassOwnMessages(bool on) = 0;
    // "appname=" line of our heartbeats; empty leaves it out.
    virtual void setAppName(const QString& name) = 0;
    // "version=" value of our heartbeats; empty means the program's own version.
    virtual void setAppVersion(const QString& version) = 0;

    // Starts the link (heartbeats, configuration dialogue). False on failure.
    virtual bool StartLink() = 0;

    // Sends one message. `body` holds "name=value" lines, each ended by LF.
    // A message too long for one datagram has its product value shortened.
    // False when nothing was sent (see errorString()); nothing partial goes out.
    virtual bool SendMessage(const QString& messageType, const QString& target,
                             const QString& schema, const QString& body) = 0;

    // The body of the last message SendMessage sent, exactly as it went out
    // (a shortened product as shortened), in the form SendMessage takes.
    virtual QString lastSentBody() const = 0;

    // Why the last OpenLink, StartLink or SendMessage failed.
    virtual QString errorString() const = 0;

  Q_SIGNALS:
    // A remote configuration tool gave us a new identifier (complete "vendor-device.instance").
    void SourceChanged(const QString& newSource);
    // A message passed the filters: its text as received, its type and its schema.
    void MessageReceived(const QString& messageText, const QString& messageType,
                         const QString& schema);
    // A remote configuration finished; `source` is the identifier in force.
    void ConfigDone(const QString& source);
};
