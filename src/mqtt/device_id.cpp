#include "mqtt/device_id.h"

#include "mqtt/mqtt_log.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

QString loadOrMakeDeviceId(const QString& path) {
    static const QRegularExpression valid(QStringLiteral("^[0-9a-f]{8,32}$"));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        QString id = QString::fromLatin1(file.readLine(64)).trimmed();
        if (valid.match(id).hasMatch()) {
            return id;
        }
    }
    const quint64 random = QRandomGenerator::system()->generate64();
    QString id = QStringLiteral("%1").arg(random, 16, 16, QLatin1Char('0'));
    QSaveFile out(path);
    const QByteArray line = id.toLatin1() + '\n';
    if (!out.open(QIODevice::WriteOnly) || out.write(line) != line.size() || !out.flush() ||
        !out.commit()) {
        qCWarning(lcMqtt).noquote()
            << QStringLiteral(
                   "cannot write the Home Assistant device id to %1 (%2): the device will "
                   "change at the next start")
                   .arg(path, out.errorString());
    }
    return id;
}
