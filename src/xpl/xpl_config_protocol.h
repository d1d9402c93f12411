// The xPL configuration dialogue: the items of our config.list and
// config.current replies, packed into datagrams, and applying a
// config.response to the store.
#pragma once

#include "xpl/xpl_config_store.h"
#include "xpl/xpl_message.h"

#include <QStringList>

// Body lines of a message, or of one item within one.
using XplBodyLines = QList<std::pair<QByteArray, QByteArray>>;

// "reconf=newconf", "option=interval", "option=group[16]", "option=filter[16]",
// then each item as kind=name (name[N] when it holds more than one value); one line each.
QList<XplBodyLines> configListItems(const XplConfigStore& store);

// "newconf=" with "interval=", all groups, all filters, then each item with all
// its values (one line per value; a single empty line when it has none). A
// secret item's values that are set show as xpl::kSecretMask.
QList<XplBodyLines> configCurrentItems(const XplConfigStore& store, QByteArrayView instance,
                                       int interval);

// Packs whole items, in order, into bodies of at most `budget` bytes each (a
// line "name=value" LF counts its bytes). An item is never split across
// bodies; one that is larger than `budget` on its own gets a body of its own.
QList<XplBodyLines> packWholeItems(const QList<XplBodyLines>& items, qsizetype budget);

struct XplConfigOutcome {
    QByteArray newInstance;  // set when newconf named a valid instance other than `instance`
    bool instanceRejected = false;
    bool intervalChanged = false;
    QStringList rejected;  // one description per value that was ignored
};

// Applies a config.response: the first line of a name clears that item. A
// secret item given exactly the mask keeps its value. Each
// line of a multi-valued item is one position, an empty line too, so pairs
// of items (a barcode and its command) stay together. Unknown names are
// ignored; an invalid value (see xpl_config_rules.h) is ignored and listed in
// `rejected`: at its position a multi-valued item holds an empty value, a
// single-valued item keeps the value it had.
XplConfigOutcome applyConfigResponse(const XplMessage& response, XplConfigStore& store,
                                     QByteArrayView instance);

// The names of what differs between two states of a store (items, interval
// in force, with `defaultInterval` for none stored, groups, filters;
// "newconf" when `renamed`), in config.current's order.
QStringList changedConfigNames(const XplConfigStore& before, const XplConfigStore& after,
                               bool renamed, int defaultInterval);

// What applyConfigResponse would refuse in `response`, found on a copy: the
// store is left as it is.
QStringList refusedConfigValues(const XplMessage& response, const XplConfigStore& store,
                                QByteArrayView instance);
