#include "app/decode_command.h"

#include "scan/scan_record.h"

QString decodeCommandOutput(const QString& record) {
    const ScanFields fields = decodeRecord(record);
    return u"serial=" + fields.serial + u"\nsymbol=" + fields.symbology + u"\nbarcode=" +
           fields.barcode + u'\n';
}
