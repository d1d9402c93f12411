// The xPL configuration dialogue: the bodies of our config.list and
// config.current replies, and applying a config.response to the store.
#pragma once

#include "xpl/xpl_config_store.h"
#include "xpl/xpl_message.h"

// "reconf=newconf", "option=interval", "option=group[16]", "option=filter[16]",
// then each item as kind=name (name[N] when it holds more than one value).
QList<std::pair<QByteArray, QByteArray>> configListBody(const XplConfigStore& store);

// "newconf=", "interval=", each group, each filter, then each item's values
// (one line per value; a single empty line when it has none).
QList<std::pair<QByteArray, QByteArray>> configCurrentBody(const XplConfigStore& store,
                                                           QByteArrayView instance, int interval);

struct XplConfigOutcome {
    QByteArray newInstance;  // set when newconf named a valid instance other than `instance`
    bool instanceRejected = false;
    bool intervalChanged = false;
};

// Applies a config.response: the first line of a name clears that item, every
// non-empty line adds a value; unknown names are ignored. An invalid newconf,
// interval, group or filter value is ignored with a warning.
XplConfigOutcome applyConfigResponse(const XplMessage& response, XplConfigStore& store,
                                     QByteArrayView instance);
