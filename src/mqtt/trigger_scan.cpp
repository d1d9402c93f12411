#include "mqtt/trigger_scan.h"

ScanPayload scanFromTriggerBody(const QString& body) {
    ScanPayload scan;
    const auto lines = QStringView(body).split(u'\n', Qt::SkipEmptyParts);
    for (const QStringView line : lines) {
        const qsizetype equals = line.indexOf(u'=');
        if (equals <= 0) {
            continue;
        }
        const QStringView name = line.first(equals);
        const QString value = line.sliced(equals + 1).toString();
        if (name == u"barcode") {
            scan.barcode = value;
        } else if (name == u"product") {
            scan.product = value;
        } else if (name == u"command") {
            scan.command = value;
        } else if (name == u"symbol") {
            scan.symbol = value;
        } else if (name == u"cuecat") {
            scan.serial = value;
        }
    }
    return scan;
}
