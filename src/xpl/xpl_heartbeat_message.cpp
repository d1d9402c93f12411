// Building heartbeat messages.
#include "xpl/xpl_heartbeat_message.h"

namespace {

// The shared start of both messages: an xpl-stat to every device ("*") whose body opens with
// interval, port and remote-ip, in that order.
XplMessage base(const XplHeartbeatInfo& info, const char* schema) {
    XplMessage m;
    m.type = "xpl-stat";
    m.source = info.source;
    m.target = "*";
    m.schema = schema;
    m.body = {{"interval", QByteArray::number(info.intervalMinutes)},
              {"port", QByteArray::number(info.port)},
              {"remote-ip", info.remoteIp}};
    return m;
}

}  // namespace

XplMessage heartbeatMessage(const XplHeartbeatInfo& info) {
    // An unconfigured device sends config.app instead of hbeat.app. Appname, when set, and version
    // follow the shared lines.
    XplMessage m = base(info, info.configured ? "hbeat.app" : "config.app");
    if (!info.appName.isEmpty()) {
        m.add("appname", info.appName);
    }
    m.add("version", info.version);
    return m;
}

XplMessage heartbeatEndMessage(const XplHeartbeatInfo& info) {
    return base(info, info.configured ? "hbeat.end" : "config.end");
}
