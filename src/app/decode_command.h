// "wedgecast decode RECORD": prints a record's three fields as the scan
// handler would split and decode them.
#pragma once

#include <QString>

// The "serial=", "symbol=" and "barcode=" lines for `record`, each ended by LF.
QString decodeCommandOutput(const QString& record);
