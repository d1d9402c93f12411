// Encodes text the way the reader types it, so tests can make records from
// known fields. Written independently of the decoder under test.
#pragma once

#include <QByteArray>
#include <QString>

// One field from raw single-byte codes: each byte exclusive-or 67, every three
// bytes to four 6-bit characters; a last group of 1 or 2 bytes gives 2 or 3.
QString encodeCueCatField(const QByteArray& bytes);

// A whole keystroke record ".serial.symbology.data." from Latin-1 texts.
QString encodeCueCatRecord(const QString& serial, const QString& symbology, const QString& data);
