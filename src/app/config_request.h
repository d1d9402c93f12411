// What the config command and a running program say to each other over the
// single-instance socket: one line of JSON each way. A "set" carries the body
// of an xPL config.response, which the program applies as a configuration
// tool's; a "list" asks for its current items. The password never travels
// back: the program answers it masked.
#pragma once

#include "xpl/xpl_config_protocol.h"

#include <QByteArray>
#include <QStringList>
#include <optional>

class UdpXplComponent;

namespace ConfigRequest {

QByteArray setRequest(const XplBodyLines& body);
QByteArray listRequest();

// The running program's answer to `request`: a request that is not exactly
// one of ours gets {"error": ...} and changes nothing.
QByteArray answer(const QByteArray& request, UdpXplComponent& xpl);

struct Reply {
    QString error;              // the request was refused whole (nothing changed)
    QStringList refused;        // for a set: values refused (nothing changed then)
    QList<XplBodyLines> items;  // for a list: the items, password masked
};
// Nothing when `reply` is not an answer of ours.
std::optional<Reply> parseReply(const QByteArray& reply);

}  // namespace ConfigRequest
