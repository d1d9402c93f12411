// Splitting a keystroke record into its three fields and decoding them.
// A reader record is ".serial.symbology.data." with each field scrambled; any
// other line comes from an ordinary keyboard-wedge scanner (or a person) and
// is taken as a plain barcode.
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

// True when the line, surrounding white space removed, starts with a dot and
// holds at least two more: the shape of a reader record, even one that lost
// its closing dot. Text typed by a person ("Dr. Pepper 1.5 l.") does not start
// with a dot. The field alphabet has no white space, so trimming never
// changes a record.
bool hasReaderRecordShape(QStringView line);

// True when the line holds nothing but dots and white space (an empty one
// included): no scan at all, to be ignored.
bool isBlankScan(QStringView line);

// The symbology that a plain digit string's length and check digit make
// certain: "UPA" (UPC-A), "E13" (EAN-13), "E08" (EAN-8); otherwise empty.
QString plainSymbology(QStringView barcode);
