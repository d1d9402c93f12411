// Where the xPL component (and the hub) sit on the network: the interface
// address they bind, the broadcast address they send to and the xPL port.
#pragma once

#include <QHostAddress>

struct XplNetworkSettings {
    static constexpr quint16 kDefaultPort = 3865;

    QHostAddress interfaceAddress;
    QHostAddress broadcastAddress;
    quint16 port = kDefaultPort;

    // The first non-loopback IPv4 address of a running interface, else 127.0.0.1;
    // its broadcast address; port 3865.
    static XplNetworkSettings defaults();
    // The broadcast address that belongs to `address`: its interface's broadcast
    // address, 127.255.255.255 for a loopback address, else 255.255.255.255.
    static QHostAddress broadcastFor(const QHostAddress& address);
};
