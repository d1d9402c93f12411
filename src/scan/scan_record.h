// Splitting a keystroke record into its three fields and decoding them.
// A reader record is ".serial.symbology.data." with each field scrambled; a
// line with fewer dots comes from an ordinary keyboard-wedge scanner (or a
// person) and is taken as a plain barcode.
#pragma once

#include <QString>
#include <QStringView>

struct ScanFields {
    QString serial;
    QString symbology;
    QString barcode;
    bool fromCueCat = false;
};

// Decodes one record as the scan handler does. Never fails.
ScanFields decodeRecord(QStringView record);

// True when the record, after its first character, holds at least three dots.
bool isCueCatRecord(QStringView record);

// The symbology that a plain digit string's length and check digit make
// certain: "UPA" (UPC-A), "E13" (EAN-13), "E08" (EAN-8); otherwise empty.
QString plainSymbology(QStringView barcode);
