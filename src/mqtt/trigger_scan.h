// Reads a finished scan back from the "barcode.basic" trigger body that went
// out on the wire, so the MQTT message carries exactly what the trigger did.
#pragma once

#include "mqtt/scan_payload.h"

#include <QString>

// Fills barcode, product, command, symbol and serial from the body's
// "barcode=", "product=", "command=", "symbol=" and "cuecat=" lines; other
// lines are ignored, and a value keeps everything after its first '='.
ScanPayload scanFromTriggerBody(const QString& body);
