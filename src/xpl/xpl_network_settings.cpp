// Default network settings from the machine's interfaces.
#include "xpl/xpl_network_settings.h"

#include <QNetworkInterface>

XplNetworkSettings XplNetworkSettings::defaults() {
    XplNetworkSettings settings;
    settings.interfaceAddress = QHostAddress(QHostAddress::LocalHost);
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.ip().isLoopback()) {
                settings.interfaceAddress = entry.ip();
                settings.broadcastAddress = broadcastFor(entry.ip());
                return settings;
            }
        }
    }
    settings.broadcastAddress = broadcastFor(settings.interfaceAddress);
    return settings;
}

QHostAddress XplNetworkSettings::broadcastFor(const QHostAddress& address) {
    if (address.isLoopback()) {
        return QHostAddress(QStringLiteral("127.255.255.255"));
    }
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            if (entry.ip() == address && !entry.broadcast().isNull()) {
                return entry.broadcast();
            }
        }
    }
    return QHostAddress(QHostAddress::Broadcast);
}
