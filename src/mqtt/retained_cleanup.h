// The retained messages this program left on the broker under names it no
// longer uses (an older instance, topic prefix or discovery prefix), which it
// must clear: kept in a file until the broker acknowledged the clearing, so a
// rename during an outage, or a stop before the broker returns, leaves no
// orphan device in Home Assistant.
#pragma once

#include "mqtt/discovery.h"

#include <QList>
#include <QString>

// The names retained messages were published under.
struct RetainedOwner {
    QString topicPrefix;
    QString discoveryPrefix;  // empty: no discovery
    QString instance;
    QString deviceId;  // names the discovery topics; empty in files of earlier versions

    bool operator==(const RetainedOwner&) const = default;
    QString key() const;
};

class RetainedCleanup {
  public:
    explicit RetainedCleanup(QString path);

    // Reads the file (a missing or unreadable one holds nothing); when the
    // names last in use differ from `current`, they are to be cleared.
    void load(const RetainedOwner& current);
    // From now on `current` is in use; the names before it are to be cleared.
    void moveTo(const RetainedOwner& current);
    // The broker has the clearing of `owner`.
    void cleared(const RetainedOwner& owner);

    const QList<RetainedOwner>& pending() const { return pending_; }
    const QString& path() const { return path_; }

  private:
    void save();

    QString path_;
    RetainedOwner current_;
    QList<RetainedOwner> pending_;
};

// What clears `old`'s retained messages, leaving alone the topics that
// `current` uses too. Also the discovery earlier versions kept under the
// instance's name.
QList<RetainedMessage> clearingMessages(const RetainedOwner& old, const RetainedOwner& current);
