// Turns keystroke records into decoded fields on the view and one
// "barcode.basic" trigger each. Scans are handled one at a time in arrival
// order; a scan that arrives while an earlier one waits for its product is
// queued with its own text, so none is lost, merged or decoded twice.
#pragma once

#include "scan/scan_record.h"

#include <QObject>
#include <QString>
#include <deque>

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
    // of nothing but dots and white space is ignored.
    void submitRecord(const QString& record);

    // Shutting down: abandons a pending product lookup and sends that scan and
    // every queued one without a product. Later records are sent likewise.
    void finish();

    // True while a scan waits for its product or records are queued.
    bool isBusy() const { return busy_ || !queue_.empty(); }

    // Barcode of the scan being handled; empty between scans.
    const QString& CurrentBarcode() const { return currentBarcode_; }

  Q_SIGNALS:
    // One trigger went out with this body, exactly as sent (a product
    // shortened to fit one datagram, shortened), or nothing went out: `sent`
    // false with the body that could not be sent.
    void scanHandled(const QString& body, bool sent);
    // The last queued scan has been handled.
    void idle();

  private:
    // False when the record is no scan at all (blank).
    bool enqueue(const QString& record);
    void drain();
    void startScan(const QString& record);
    QString commandFor(const QString& barcode) const;
    void completeScan(const QString& product);

    ScanView& view_;
    XplComponent& xpl_;
    ProductLookup* lookup_ = nullptr;

    std::deque<QString> queue_;
    bool busy_ = false;       // the current scan waits for its product
    bool draining_ = false;   // drain() is on the stack
    bool finishing_ = false;  // no more lookups
    quint64 ticket_ = 0;      // tells a late answer of an abandoned lookup apart

    ScanFields fields_;
    QString currentBarcode_;
    QString command_;
};
