// Building config.list / config.current replies and reading config.response.
#include "xpl/xpl_config_protocol.h"

#include "xpl/xpl_config_rules.h"
#include "xpl/xpl_names.h"

#include <QHash>

namespace {

XplBodyLines allValues(const QByteArray& name, const QStringList& values) {
    XplBodyLines lines;
    if (values.isEmpty()) {
        lines.append({name, QByteArray()});
    }
    for (const QString& value : values) {
        lines.append({name, value.toUtf8()});
    }
    return lines;
}

qsizetype bytesOf(const XplBodyLines& lines) {
    qsizetype size = 0;
    for (const auto& [name, value] : lines) {
        size += name.size() + value.size() + 2;  // '=' and LF
    }
    return size;
}

QString quoted(const QByteArray& value) {
    constexpr qsizetype kShown = 40;  // enough to recognise the value in a log line
    return QStringLiteral("\"%1%2\"")
        .arg(QString::fromUtf8(xpl::sanitizedValue(value.left(kShown))),
             value.size() > kShown ? QStringLiteral("...") : QString());
}

void applyList(const QByteArray& name, const QList<QByteArray>& values, XplConfigStore& store,
               QStringList& rejected) {
    const bool group = name == "group";
    QStringList accepted;
    for (const QByteArray& value : values) {
        if (value.isEmpty()) {
            continue;  // groups and filters have no positions
        }
        const QString text = group ? xpl::normalizedGroup(value) : xpl::normalizedFilter(value);
        if (text.isEmpty() || accepted.size() >= (group ? xpl::kMaxGroups : xpl::kMaxFilters)) {
            rejected.append(
                QStringLiteral("%1 value %2").arg(QString::fromUtf8(name), quoted(value)));
            continue;
        }
        accepted.append(text);
    }
    (group ? store.groups : store.filters) = accepted;
}

void applyItem(const XplConfigStore::Item& item, const QList<QByteArray>& values,
               XplConfigStore& store, QStringList& rejected) {
    if (store.isSecret(item.name) && values == QList<QByteArray>{xpl::kSecretMask}) {
        return;  // the mask we showed, given back: the stored secret stays
    }
    QStringList texts;
    for (const QByteArray& value : values) {
        QString text = QString::fromUtf8(value);
        if (!xpl::isAcceptableItemValue(text, item.maxValues)) {
            // Named by position, never shown: it may be a password.
            const bool lines = text.contains(u'\n') || text.contains(u'\r');
            rejected.append(
                QStringLiteral("%1 value %2 (%3)")
                    .arg(item.name)
                    .arg(texts.size() + 1)
                    .arg(lines ? QStringLiteral("more than one line")
                               : QStringLiteral("over %1 bytes")
                                     .arg(item.maxValues > 1 ? xpl::kMaxListValueBytes
                                                             : xpl::kMaxSingleValueBytes)));
            if (item.maxValues == 1) {
                return;  // the item keeps its value
            }
            text.clear();  // the position stays, empty
        }
        texts.append(text);
    }
    // Positions after the last value read as empty anyway.
    while (!texts.isEmpty() && texts.last().isEmpty()) {
        texts.removeLast();
    }
    if (texts.size() > item.maxValues) {
        rejected.append(QStringLiteral("%1 value(s) of %2 beyond its %3")
                            .arg(texts.size() - item.maxValues)
                            .arg(item.name)
                            .arg(item.maxValues));
    }
    store.setValues(item.name, texts, true);
}

}  // namespace

QList<XplBodyLines> configListItems(const XplConfigStore& store) {
    QList<XplBodyLines> items = {
        {{"reconf", "newconf"}},
        {{"option", "interval"}},
        {{"option", "group[16]"}},
        {{"option", "filter[16]"}},
    };
    for (const XplConfigStore::Item& item : store.items()) {
        QByteArray name = item.name.toUtf8();
        if (item.maxValues > 1) {
            name += '[' + QByteArray::number(item.maxValues) + ']';
        }
        items.append({{item.kind.toUtf8(), name}});
    }
    return items;
}

QList<XplBodyLines> configCurrentItems(const XplConfigStore& store, QByteArrayView instance,
                                       int interval) {
    // newconf and interval travel together, so the first reply always names the instance.
    QList<XplBodyLines> items = {
        {{"newconf", instance.toByteArray()}, {"interval", QByteArray::number(interval)}},
        allValues("group", store.groups),
        allValues("filter", store.filters),
    };
    for (const XplConfigStore::Item& item : store.items()) {
        QStringList values = item.values;
        if (store.isSecret(item.name)) {
            for (QString& value : values) {
                if (!value.isEmpty()) {
                    value = QString::fromLatin1(xpl::kSecretMask);
                }
            }
        }
        items.append(allValues(item.name.toUtf8(), values));
    }
    return items;
}

QStringList changedConfigNames(const XplConfigStore& before, const XplConfigStore& after,
                               bool renamed, int defaultInterval) {
    QStringList names;
    if (renamed) {
        names.append(QStringLiteral("newconf"));
    }
    const auto inForce = [defaultInterval](int stored) {
        return stored > 0 ? stored : defaultInterval;
    };
    if (inForce(before.interval) != inForce(after.interval)) {
        names.append(QStringLiteral("interval"));
    }
    if (before.groups != after.groups) {
        names.append(QStringLiteral("group"));
    }
    if (before.filters != after.filters) {
        names.append(QStringLiteral("filter"));
    }
    for (const XplConfigStore::Item& item : after.items()) {
        const XplConfigStore::Item* old = before.item(item.name);
        if (old == nullptr || old->values != item.values) {
            names.append(item.name);
        }
    }
    return names;
}

QList<XplBodyLines> packWholeItems(const QList<XplBodyLines>& items, qsizetype budget) {
    QList<XplBodyLines> bodies;
    qsizetype used = 0;
    for (const XplBodyLines& item : items) {
        const qsizetype size = bytesOf(item);
        if (bodies.isEmpty() || used + size > budget) {
            bodies.append(XplBodyLines());
            used = 0;
        }
        bodies.last().append(item);
        used += size;
    }
    return bodies;
}

XplConfigOutcome applyConfigResponse(const XplMessage& response, XplConfigStore& store,
                                     QByteArrayView instance) {
    // Gather the values of each known name in order; the first line of a name clears it.
    QList<QByteArray> order;
    QHash<QByteArray, QList<QByteArray>> values;
    for (const auto& [name, value] : response.body) {
        const bool known = name == "newconf" || name == "interval" || name == "group" ||
                           name == "filter" || store.item(QString::fromUtf8(name)) != nullptr;
        if (!known) {
            continue;
        }
        if (!values.contains(name)) {
            order.append(name);
        }
        values[name].append(value);
    }

    XplConfigOutcome outcome;
    for (const QByteArray& name : order) {
        const QList<QByteArray>& list = values.value(name);
        if (name == "newconf") {
            const QByteArray wanted = list.value(0).toLower();
            if (!xpl::isValidInstance(wanted)) {
                outcome.rejected.append(
                    QStringLiteral("newconf %1 (not a valid instance name)").arg(quoted(wanted)));
                outcome.instanceRejected = true;
            } else if (wanted != instance) {
                outcome.newInstance =
                    QByteArray(wanted.constData(), wanted.size());  // outlives the message
            }
        } else if (name == "interval") {
            bool ok = false;
            const int minutes = list.value(0).trimmed().toInt(&ok);
            if (!ok || !xpl::isValidInterval(minutes)) {
                outcome.rejected.append(QStringLiteral("heartbeat interval %1 (expected %2 to %3)")
                                            .arg(quoted(list.value(0)))
                                            .arg(xpl::kMinIntervalMinutes)
                                            .arg(xpl::kMaxIntervalMinutes));
            } else if (minutes != store.interval) {
                store.interval = minutes;
                outcome.intervalChanged = true;
            }
        } else if (name == "group" || name == "filter") {
            applyList(name, list, store, outcome.rejected);
        } else {
            applyItem(*store.item(QString::fromUtf8(name)), list, store, outcome.rejected);
        }
    }
    return outcome;
}

QStringList refusedConfigValues(const XplMessage& response, const XplConfigStore& store,
                                QByteArrayView instance) {
    XplConfigStore trial = store;
    return applyConfigResponse(response, trial, instance).rejected;
}
