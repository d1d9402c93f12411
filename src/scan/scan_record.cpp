#include "scan/scan_record.h"

#include "scan/converter.h"

namespace {

constexpr QChar kDot = u'.';

// Splits off the text before the next dot; `rest` keeps what follows it.
QStringView takeField(QStringView& rest) {
    const qsizetype dot = rest.indexOf(kDot);
    const QStringView field = rest.left(dot);
    rest = rest.mid(dot + 1);
    return field;
}

bool allAsciiDigits(QStringView text) {
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}

// GS1 check: weights 3, 1, 3, ... from the digit left of the check digit.
bool checkDigitValid(QStringView digits) {
    int sum = 0;
    int weight = 3;
    for (qsizetype i = digits.size() - 2; i >= 0; --i) {
        sum += (digits[i].unicode() - u'0') * weight;
        weight = 4 - weight;
    }
    return (sum + (digits.back().unicode() - u'0')) % 10 == 0;
}

}  // namespace

bool hasReaderRecordShape(QStringView line) {
    const QStringView text = line.trimmed();
    return text.startsWith(kDot) && text.sliced(1).count(kDot) >= 2;
}

bool isBlankScan(QStringView line) {
    for (const QChar c : line) {
        if (c != kDot && !c.isSpace()) {
            return false;
        }
    }
    return true;
}

QString plainSymbology(QStringView barcode) {
    if (!allAsciiDigits(barcode) ||
        !(barcode.size() == 8 || barcode.size() == 12 || barcode.size() == 13)) {
        return {};
    }
    if (!checkDigitValid(barcode)) {
        return {};
    }
    switch (barcode.size()) {
        case 12:
            return QStringLiteral("UPA");
        case 13:
            return QStringLiteral("E13");
        default:
            return QStringLiteral("E08");
    }
}

ScanFields decodeRecord(QStringView record) {
    ScanFields fields;
    const QStringView line = record.trimmed();
    if (!hasReaderRecordShape(line)) {
        fields.barcode = line.toString();
        fields.symbology = plainSymbology(fields.barcode);
        return fields;
    }
    QStringView rest = line.sliced(1);  // the leading dot
    const QStringView serial = takeField(rest);
    const QStringView symbology = takeField(rest);
    const QStringView data = takeField(rest);  // anything after its dot is ignored
    fields.serial = Converter::DecodeCueCat(serial);
    fields.symbology = Converter::DecodeCueCat(symbology);
    fields.barcode = Converter::DecodeCueCat(data);
    fields.fromCueCat = true;
    return fields;
}
