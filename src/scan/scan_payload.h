// One finished scan as the MQTT output publishes it, and its JSON form.
#pragma once

#include "scan/finished_scan.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

struct ScanPayload {
    QString barcode;
    QString symbol;
    QString product;
    QString command;
    QString serial;  // only when the serial goes out with the trigger too
    QString source;  // the xPL identity that sent the trigger
    QString reader;  // the capturing device, when there is one
    QDateTime time;  // when the scan was made
    QString id;      // unique to the scan, the same in every output and re-send
};

// A fresh scan id (a random UUID without braces).
QString newScanId();

// One line of compact JSON: {"barcode":..,"id":..,"symbol":..,...,"time":"...Z"}.
// Empty values are left out, never sent as empty strings; the time is ISO 8601
// UTC with milliseconds.
QByteArray scanPayloadJson(const ScanPayload& scan);

// The message of a finished scan, sent by the xPL identity `source`: the
// trigger's values as they went out, the serial only when it went out too, the
// reader it was captured from, the time it was taken and a fresh id.
ScanPayload scanPayloadFor(const FinishedScan& scan, const QString& source);
