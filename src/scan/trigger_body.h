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

// A value as it stands in a trigger line: control characters as spaces.
QString triggerValue(const QString& value);

// The value of the `name=` line of a body built by buildTriggerBody (or as it
// went out: each value on one line); empty when there is no such line.
QString triggerLineValue(QStringView body, QLatin1StringView name);
