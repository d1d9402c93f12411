// Starting and stopping the hub program for the loopback tests.
#include "hub_process.h"

#include <QRegularExpression>

HubProcess::~HubProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
}

bool HubProcess::start(const QStringList& extraArgs) {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(QStringLiteral(WEDGECAST_HUB_BINARY),
                   QStringList{QStringLiteral("--xpl-interface"), QStringLiteral("127.0.0.1"),
                               QStringLiteral("--xpl-port"), QStringLiteral("0")} +
                       extraArgs);
    if (!process_.waitForStarted(5000)) {
        error_ = process_.errorString();
        return false;
    }
    // Its first line names the port: "wedgecast-hub: relaying on 127.0.0.1 port N".
    QByteArray line;
    while (!line.contains('\n') && process_.waitForReadyRead(5000)) {
        line += process_.readAllStandardOutput();
    }
    const auto match =
        QRegularExpression(QStringLiteral("port (\\d+)")).match(QString::fromUtf8(line));
    if (!match.hasMatch()) {
        error_ =
            QStringLiteral("hub did not report its port: %1 %2")
                .arg(QString::fromUtf8(line), QString::fromUtf8(process_.readAllStandardError()));
        return false;
    }
    port_ = match.captured(1).toUShort();
    return true;
}
