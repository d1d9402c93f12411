#include "scan/scan_handler.h"

#include "scan/product_lookup.h"
#include "scan/scan_log.h"
#include "scan/scan_view.h"
#include "scan/trigger_body.h"
#include "xpl/xpl_component.h"

Q_LOGGING_CATEGORY(lcScan, "wedgecast.scan")

namespace {

constexpr int kCommandSlots = 16;

// Upper case one character at a time (Unicode's simple mapping), so each
// character can only match one character: QString::toUpper spells "ß" as "SS"
// and the "ﬁ" ligature as "FI", which would let "straße" match "STRASSE".
QString upperEachCharacter(QStringView text) {
    QString upper;
    upper.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        upper += QChar::fromUcs4(QChar::toUpper(c));
    }
    return upper;
}

}  // namespace

ScanHandler::ScanHandler(ScanView& view, XplComponent& xpl, QObject* parent)
    : QObject(parent), view_(view), xpl_(xpl) {}

ScanHandler::~ScanHandler() {
    if (busy_ && lookup_ != nullptr) {
        lookup_->cancel();
    }
}

void ScanHandler::setProductLookup(ProductLookup* lookup) {
    lookup_ = lookup;
}

void ScanHandler::cmdDecode_Click() {
    const QString record = view_.inputText();
    if (record.isEmpty()) {
        return;
    }
    // Emptied at once, so a scan typed while this one waits lands in an empty field.
    view_.clearInput();
    submitRecord(record);
}

void ScanHandler::submitRecord(const QString& record, const QString& reader) {
    if (enqueue(record, reader)) {
        drain();
    }
}

bool ScanHandler::enqueue(const QString& record, const QString& reader) {
    if (isBlankScan(record)) {
        return false;
    }
    queue_.push_back({record, reader, clock_()});
    return true;
}

void ScanHandler::finish() {
    finishing_ = true;
    if (busy_) {
        if (lookup_ != nullptr) {
            lookup_->cancel();
        }
        ++ticket_;
        busy_ = false;
        completeScan(QString());
    }
    drain();
}

void ScanHandler::drain() {
    // A lookup may answer before lookUp() returns; its completion calls drain()
    // again, and this guard keeps the loop flat instead of recursing.
    if (draining_) {
        return;
    }
    draining_ = true;
    while (!busy_ && !queue_.empty()) {
        Submitted next = std::move(queue_.front());
        queue_.pop_front();
        startScan(std::move(next));
    }
    draining_ = false;
    if (!isBusy()) {
        Q_EMIT idle();
    }
}

void ScanHandler::startScan(Submitted submitted) {
    current_ = std::move(submitted);
    fields_ = decodeRecord(current_.record);
    view_.showSymbology(fields_.symbology);
    view_.showBarcode(fields_.barcode);
    view_.showSerial(fields_.serial);
    currentBarcode_ = fields_.barcode;
    if (currentBarcode_.isEmpty()) {
        return;
    }

    command_ = commandFor(currentBarcode_);
    // A command barcode is a control code, not a product: never looked up.
    const bool wantsProduct = command_.isEmpty() && !finishing_ && lookup_ != nullptr &&
                              !xpl_.ConfigValue(QStringLiteral("SERVER"), 1).isEmpty();
    if (!wantsProduct) {
        completeScan(QString());
        return;
    }

    busy_ = true;
    const quint64 ticket = ++ticket_;
    lookup_->lookUp(currentBarcode_, [this, ticket](const ProductAnswer& answer) {
        if (ticket != ticket_ || !busy_) {
            return;  // answer to an abandoned lookup
        }
        busy_ = false;
        completeScan(answer.product);
        // A scan typed into the product prompt arrived after those already queued.
        enqueue(answer.typedRecord, QString());
        drain();
    });
}

QString ScanHandler::commandFor(const QString& barcode) const {
    static const QString barcodes = QStringLiteral("BARCODES");
    const QString wanted = upperEachCharacter(barcode);
    for (int slot = 0; slot < kCommandSlots; ++slot) {
        const QString value = xpl_.ConfigValue(barcodes, slot);
        // The barcode is never empty here, so an unset slot cannot match.
        if (!value.isEmpty() && upperEachCharacter(value) == wanted) {
            return xpl_.ConfigValue(QStringLiteral("COMMANDS"), slot);
        }
    }
    return {};
}

void ScanHandler::completeScan(const QString& product) {
    view_.showProduct(product);

    FinishedScan scan;
    scan.barcode = triggerValue(currentBarcode_);
    scan.product = triggerValue(product);
    scan.command = triggerValue(command_);
    scan.symbology = triggerValue(fields_.symbology);
    scan.serial = triggerValue(fields_.serial);
    scan.includeSerial = xpl_.ConfigValue(QStringLiteral("SERIALNUM")) == u"Y";
    scan.reader = current_.reader;
    scan.takenAt = current_.takenAt;
    scan.body = buildTriggerBody({scan.barcode, scan.product, scan.command, scan.symbology,
                                  scan.serial, scan.includeSerial});

    scan.sent = xpl_.SendMessage(QStringLiteral("xpl-trig"), QStringLiteral("*"),
                                 QStringLiteral("barcode.basic"), scan.body);
    if (scan.sent) {
        // As it went out: only the product can have been shortened to fit one datagram.
        scan.body = xpl_.lastSentBody();
        scan.product = triggerLineValue(scan.body, QLatin1StringView("product"));
    } else {
        qCWarning(lcScan).noquote()
            << "scan of" << currentBarcode_.left(64) << "not sent:" << xpl_.errorString();
    }
    currentBarcode_.clear();
    command_.clear();
    current_ = {};
    Q_EMIT scanFinished(scan);
}
