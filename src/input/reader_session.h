// The events of one reader, in order, to its records: key events through the
// reader's own KeyTranslator into a RecordAssembler. Each reader has its own
// session, so two readers scanning at once never mix their characters.
#pragma once

#include "common/log_throttle.h"
#include "input/input_event.h"
#include "input/key_translator.h"
#include "input/reader_options.h"
#include "input/record_assembler.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ReaderSession {
  public:
    using RecordHandler = std::function<void(const QString& record)>;

    ReaderSession(const QString& readerName, std::unique_ptr<KeyTranslator> translator,
                  const ReaderOptions& options, RecordHandler onRecord);

    // One event as the device (or a capture) delivered it.
    void handle(const InputEvent& event);
    // The stream ended; a record without its terminator is dropped.
    void finish();

    const QString& readerName() const { return readerName_; }

  private:
    // Longer than any pause a reader makes between the keys of one scan.
    static constexpr qint64 kPauseAfterScanUs = 1'000'000;

    void endRecordLostWithThePause(const InputEvent& event);
    void lostEvents(qint64 timeUs);

    QString readerName_;
    std::unique_ptr<KeyTranslator> translator_;
    RecordAssembler assembler_;
    RecordHandler onRecord_;
    bool skippingToReport_ = false;  // events after SYN_DROPPED up to SYN_REPORT
    // Since events were lost and until the damaged record ends: the time of
    // the last event delivered after the loss.
    std::optional<qint64> lastEventAfterLossUs_;
    LogThrottle garbageLog_;
    LogThrottle lostLog_;
};
