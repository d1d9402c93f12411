// Collects one reader's characters into records: a record ends at the
// terminator key; a record damaged on the way (lost events, garbage, a
// stream that stops inside it) is dropped, never sent as a barcode; an
// identical record soon after the last one is dropped when debounce is on.
#pragma once

#include "common/log_throttle.h"
#include "input/reader_options.h"

#include <QString>
#include <optional>

class RecordAssembler {
  public:
    // Longer than this, a "record" is no scan (a reader stuck without Enter).
    static constexpr qsizetype kMaxRecordLength = 4096;

    RecordAssembler(const QString& readerName, const ReaderOptions& options);

    void addText(const QString& text);
    // The current record cannot be trusted; it is dropped at its terminator.
    void markDamaged(const char* why);
    // A terminator key: Enter or Tab. Returns the finished record, or nothing
    // when the key does not end records, or the record is empty, damaged or
    // debounced. `timeUs` is the event time of the key.
    std::optional<QString> terminate(ReaderOptions::Terminator key, qint64 timeUs);
    // The stream ended: a record without its terminator is dropped.
    void finish();
    // A damaged record ends here, without its terminator, and is dropped.
    void endDamaged();
    bool isDamaged() const { return damage_ != nullptr; }

  private:
    void drop(const char* why);

    QString readerName_;
    ReaderOptions::Terminator terminator_;
    qint64 debounceUs_;
    QString record_;
    const char* damage_ = nullptr;  // why the record is damaged; null when it is not
    QString lastRecord_;
    qint64 lastTimeUs_ = 0;
    LogThrottle dropLog_;
    LogThrottle debounceLog_;
};
