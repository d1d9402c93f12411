// Reading the xPL network options from the command line.
#include "xpl/xpl_options.h"

#include <QCommandLineParser>

namespace {

const QString kInterface = QStringLiteral("xpl-interface");
const QString kBroadcast = QStringLiteral("xpl-broadcast");
const QString kPort = QStringLiteral("xpl-port");

bool readIpv4(const QString& text, const QString& option, QHostAddress& out, QString& error) {
    QHostAddress address;
    if (!address.setAddress(text.trimmed()) ||
        address.protocol() != QAbstractSocket::IPv4Protocol) {
        error = QStringLiteral("invalid --%1 value '%2': expected an IPv4 address such as 127.0.0.1")
                    .arg(option, text);
        return false;
    }
    out = address;
    return true;
}

}  // namespace

void addXplOptions(QCommandLineParser& parser) {
    parser.addOption(QCommandLineOption(
        kInterface,
        QStringLiteral("IPv4 address of the network interface for xPL (default: the first "
                       "non-loopback address, else 127.0.0.1; 127.0.0.1 keeps xPL on this machine)."),
        QStringLiteral("ADDR")));
    parser.addOption(QCommandLineOption(
        kBroadcast,
        QStringLiteral("Broadcast address xPL messages go to (default: the interface's broadcast "
                       "address; 127.255.255.255 for 127.0.0.1)."),
        QStringLiteral("ADDR")));
    parser.addOption(QCommandLineOption(
        kPort, QStringLiteral("UDP port of the xPL network (default: 3865)."), QStringLiteral("N")));
}

bool readXplOptions(const QCommandLineParser& parser, XplNetworkSettings& settings, QString& error,
                    bool allowPortZero) {
    XplNetworkSettings out;
    if (parser.isSet(kInterface)) {
        if (!readIpv4(parser.value(kInterface), kInterface, out.interfaceAddress, error)) {
            return false;
        }
        out.broadcastAddress = XplNetworkSettings::broadcastFor(out.interfaceAddress);
    } else {
        out = XplNetworkSettings::defaults();
    }
    if (parser.isSet(kBroadcast) &&
        !readIpv4(parser.value(kBroadcast), kBroadcast, out.broadcastAddress, error)) {
        return false;
    }
    if (parser.isSet(kPort)) {
        bool ok = false;
        const QString text = parser.value(kPort);
        const uint port = text.trimmed().toUInt(&ok);
        if (!ok || port > 65535 || (port == 0 && !allowPortZero)) {
            error = QStringLiteral("invalid --xpl-port value '%1': expected a port number %2-65535")
                        .arg(text, allowPortZero ? u"0" : u"1");
            return false;
        }
        out.port = static_cast<quint16>(port);
    }
    settings = out;
    return true;
}
