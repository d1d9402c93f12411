// The body of the "barcode.basic" trigger that every scan sends.
#pragma once

#include <QString>

struct TriggerContent {
    QString barcode;
    QString product;  // line left out when empty
    QString command;  // line left out when empty
    QString symbology;
    QString serial;
    bool includeSerial = false;  // the "cuecat=" line
};

// "name=value" lines in the fixed order barcode, product, command, symbol,
// cuecat, each ended by LF. Control characters inside a value become spaces.
QString buildTriggerBody(const TriggerContent& content);
