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

// How a set password is shown.
inline constexpr char kPasswordMask[] = "********";

QByteArray setRequest(const XplBodyLines& body);
QByteArray listRequest();

// The running program's answer to `request`.
QByteArray answer(const QByteArray& request, UdpXplComponent& xpl);

struct Reply {
    QStringList refused;        // for a set: values refused (nothing changed then)
    QList<XplBodyLines> items;  // for a list: the items, password masked
};
// Nothing when `reply` is not an answer of ours.
std::optional<Reply> parseReply(const QByteArray& reply);

// Replaces every non-empty password value with kPasswordMask.
void maskPassword(QList<XplBodyLines>& items);

}  // namespace ConfigRequest
