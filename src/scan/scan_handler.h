// Turns keystroke records into decoded fields on the view and one
// "barcode.basic" trigger each. Scans are handled one at a time in arrival
// order; a scan that arrives while an earlier one waits for its product is
// queued with its own text, so none is lost, merged or decoded twice.
#pragma once

#include "scan/finished_scan.h"
#include "scan/scan_record.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>

class ScanView;
class XplComponent;
class ProductLookup;

class ScanHandler : public QObject {
    Q_OBJECT

  public:
    ScanHandler(ScanView& view, XplComponent& xpl, QObject* parent = nullptr);
    ~ScanHandler() override;

    // The product step; without one (or with SERVER empty) scans carry no product.
    void setProductLookup(ProductLookup* lookup);

    // The decode button: takes the input field's record, empties the field and
    // handles the record. An empty field does nothing.
    void cmdDecode_Click();

    // Handles one record as if it had been typed into the input field. A line
    // of nothing but dots and white space is ignored. `reader` names the device
    // a captured record came from (empty for typed lines). The scan is taken
    // now: a scan that waits in the queue keeps this time.
    void submitRecord(const QString& record, const QString& reader = QString());

    // Shutting down: abandons a pending product lookup and sends that scan and
    // every queued one without a product. Later records are sent likewise.
    void finish();

    // True while a scan waits for its product or records are queued.
    bool isBusy() const { return busy_ || !queue_.empty(); }

    // Barcode of the scan being handled; empty between scans.
    const QString& CurrentBarcode() const { return currentBarcode_; }

    // Where the time a scan is taken comes from (tests set their own).
    void setClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }

  Q_SIGNALS:
    // A scan is done: its trigger went out (`scan.sent`), exactly as
    // `scan` says, or nothing went out (`scan.sent` false, with the body that
    // could not be sent). Sent once per scan, from the one place that sends.
    void scanFinished(const FinishedScan& scan);
    // The last queued scan has been handled.
    void idle();

  private:
    struct Submitted {
        QString record;
        QString reader;
        QDateTime takenAt;
    };

    // False when the record is no scan at all (blank).
    bool enqueue(const QString& record, const QString& reader);
    void drain();
    void startScan(Submitted submitted);
    QString commandFor(const QString& barcode) const;
    void completeScan(const QString& product);

    ScanView& view_;
    XplComponent& xpl_;
    ProductLookup* lookup_ = nullptr;

    std::function<QDateTime()> clock_ = [] { return QDateTime::currentDateTimeUtc(); };
    std::deque<Submitted> queue_;
    bool busy_ = false;       // the current scan waits for its product
    bool draining_ = false;   // drain() is on the stack
    bool finishing_ = false;  // no more lookups
    quint64 ticket_ = 0;      // tells a late answer of an abandoned lookup apart

    ScanFields fields_;
    Submitted current_;  // the scan being handled: where and when it was taken
    QString currentBarcode_;
    QString command_;
};
