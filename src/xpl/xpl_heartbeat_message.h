// The heartbeat messages of an xPL device: hbeat.app (config.app while it
// waits for its configuration) and, on leaving, hbeat.end (config.end).
#pragma once

#include "xpl/xpl_message.h"

struct XplHeartbeatInfo {
    QByteArray source;
    int intervalMinutes = 5;
    quint16 port = 0;     // where the hub relays to us
    QByteArray remoteIp;  // our interface address
    QByteArray appName;   // left out when empty
    QByteArray version;
    bool configured = true;
};

// interval, port, remote-ip, [appname,] version.
XplMessage heartbeatMessage(const XplHeartbeatInfo& info);
// interval, port, remote-ip.
XplMessage heartbeatEndMessage(const XplHeartbeatInfo& info);
