#include "scan/scan_payload.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

QString newScanId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QByteArray scanPayloadJson(const ScanPayload& scan) {
    QJsonObject object;
    const auto put = [&object](const char* name, const QString& value) {
        if (!value.isEmpty()) {
            object.insert(QLatin1StringView(name), value);
        }
    };
    put("barcode", scan.barcode);
    put("symbol", scan.symbol);
    put("product", scan.product);
    put("command", scan.command);
    put("serial", scan.serial);
    put("source", scan.source);
    put("reader", scan.reader);
    put("id", scan.id);
    if (scan.time.isValid()) {
        put("time", scan.time.toUTC().toString(Qt::ISODateWithMs));
    }
    // Compact JSON escapes every control character, so the message stays one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

ScanPayload scanPayloadFor(const FinishedScan& scan, const QString& source) {
    return ScanPayload{scan.barcode,
                       scan.symbology,
                       scan.product,
                       scan.command,
                       scan.includeSerial ? scan.serial : QString(),
                       source,
                       scan.reader,
                       scan.takenAt,
                       newScanId()};
}
