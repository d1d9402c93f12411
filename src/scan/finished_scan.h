// One scan once handled: what its trigger carried, exactly as it went on the
// wire, where and when it was taken. Every output (the trigger itself, the
// MQTT message, the headless report) is built from this one value, so they
// can never disagree.
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

struct FinishedScan {
    // The trigger's values as sent: control characters as spaces, a product
    // shortened to fit one datagram as shortened.
    QString barcode;
    QString product;  // empty: none
    QString command;  // empty: not a command barcode
    QString symbology;
    QString serial;
    bool includeSerial = false;  // the serial went out ("cuecat=" line)
    QString reader;              // the capturing device; empty for typed lines and stdin
    QDateTime takenAt;           // when the record was handed to the scan handler (UTC)
    QString body;                // the trigger body exactly as sent (or as built, when not sent)
    bool sent = false;
};

Q_DECLARE_METATYPE(FinishedScan)
