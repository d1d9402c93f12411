// Building config.list / config.current replies and reading config.response.
#include "xpl/xpl_config_protocol.h"

#include "xpl/xpl_filter.h"
#include "xpl/xpl_log.h"
#include "xpl/xpl_names.h"

#include <QHash>

namespace {

constexpr int kMaxListValues = 16;
constexpr QByteArrayView kGroupPrefix("xpl-group.");

void addAll(QList<std::pair<QByteArray, QByteArray>>& body, const QByteArray& name,
            const QStringList& values) {
    if (values.isEmpty()) {
        body.append({name, QByteArray()});
    }
    for (const QString& value : values) {
        body.append({name, value.toUtf8()});
    }
}

QString normalizedGroup(const QByteArray& value) {
    QByteArray group = value.trimmed().toLower();
    if (group.startsWith(kGroupPrefix)) {
        group = group.sliced(kGroupPrefix.size());
    }
    return xpl::isValidName(group) ? QString::fromUtf8(kGroupPrefix.toByteArray() + group)
                                   : QString();
}

// A valid filter in lower case, or the empty text.
QString normalizedFilter(const QByteArray& value) {
    const QString text = QString::fromUtf8(value.trimmed().toLower());
    return XplFilter::parse(text) ? text : QString();
}

}  // namespace

QList<std::pair<QByteArray, QByteArray>> configListBody(const XplConfigStore& store) {
    QList<std::pair<QByteArray, QByteArray>> body = {
        {"reconf", "newconf"},
        {"option", "interval"},
        {"option", "group[16]"},
        {"option", "filter[16]"},
    };
    for (const XplConfigStore::Item& item : store.items()) {
        QByteArray name = item.name.toUtf8();
        if (item.maxValues > 1) {
            name += '[' + QByteArray::number(item.maxValues) + ']';
        }
        body.append({item.kind.toUtf8(), name});
    }
    return body;
}

QList<std::pair<QByteArray, QByteArray>> configCurrentBody(const XplConfigStore& store,
                                                           QByteArrayView instance, int interval) {
    QList<std::pair<QByteArray, QByteArray>> body = {
        {"newconf", instance.toByteArray()},
        {"interval", QByteArray::number(interval)},
    };
    addAll(body, "group", store.groups);
    addAll(body, "filter", store.filters);
    for (const XplConfigStore::Item& item : store.items()) {
        addAll(body, item.name.toUtf8(), item.values);
    }
    return body;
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
        QList<QByteArray>& list = values[name];
        if (!value.isEmpty()) {
            list.append(value);
        }
    }

    XplConfigOutcome outcome;
    for (const QByteArray& name : order) {
        const QList<QByteArray>& list = values.value(name);
        if (name == "newconf") {
            const QByteArray wanted = list.value(0).toLower();
            if (!xpl::isValidInstance(wanted)) {
                qCWarning(lcXpl) << "Ignored newconf" << list.value(0)
                                 << "from a configuration tool: not a valid xPL instance name";
                outcome.instanceRejected = true;
            } else if (wanted != instance) {
                outcome.newInstance =
                    QByteArray(wanted.constData(), wanted.size());  // outlives the message
            }
        } else if (name == "interval") {
            bool ok = false;
            const int minutes = list.value(0).trimmed().toInt(&ok);
            if (!ok || minutes < xpl::kMinIntervalMinutes || minutes > xpl::kMaxIntervalMinutes) {
                qCWarning(lcXpl) << "Ignored heartbeat interval" << list.value(0)
                                 << "from a configuration tool: expected"
                                 << xpl::kMinIntervalMinutes << "to" << xpl::kMaxIntervalMinutes;
            } else if (minutes != store.interval) {
                store.interval = minutes;
                outcome.intervalChanged = true;
            }
        } else if (name == "group" || name == "filter") {
            QStringList accepted;
            for (const QByteArray& value : list) {
                const QString text =
                    name == "group" ? normalizedGroup(value) : normalizedFilter(value);
                if (text.isEmpty() || accepted.size() >= kMaxListValues) {
                    qCWarning(lcXpl)
                        << "Ignored" << name << "value" << value << "from a configuration tool";
                    continue;
                }
                accepted.append(text);
            }
            (name == "group" ? store.groups : store.filters) = accepted;
        } else {
            const XplConfigStore::Item* item = store.item(QString::fromUtf8(name));
            QStringList texts;
            for (const QByteArray& value : list) {
                texts.append(QString::fromUtf8(value));
            }
            if (texts.size() > item->maxValues) {
                qCWarning(lcXpl) << "Configuration item" << name << "takes" << item->maxValues
                                 << "values; ignored the" << texts.size() - item->maxValues
                                 << "beyond";
            }
            store.setValues(item->name, texts, true);
        }
    }
    return outcome;
}
