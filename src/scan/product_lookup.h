// The product step of a scan, as the scan handler sees it: ask for a
// barcode's product name and be told the answer later.
#pragma once

#include <QString>
#include <functional>

// What a lookup ends with.
struct ProductAnswer {
    QString product;  // empty when there is none
    // A reader record typed where a description was asked for: the reader's
    // keystrokes went into the "New Product" box. It is the next scan, not a
    // product name.
    QString typedRecord;
};

class ProductLookup {
  public:
    using Done = std::function<void(const ProductAnswer& answer)>;

    virtual ~ProductLookup() = default;

    // Starts finding the product of `barcode`. `done` runs exactly once with
    // the answer, either later from the event loop or before lookUp returns,
    // unless cancel() comes first. One lookup at a time: the caller waits for
    // `done` before it starts the next.
    virtual void lookUp(const QString& barcode, Done done) = 0;

    // Abandons the pending lookup, if any; its `done` never runs.
    virtual void cancel() = 0;
};
