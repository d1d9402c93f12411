#include "input/reader_session.h"

#include "input/input_log.h"

#include <linux/input.h>

Q_LOGGING_CATEGORY(lcInput, "wedgecast.input")

ReaderSession::ReaderSession(const QString& readerName, std::unique_ptr<KeyTranslator> translator,
                             const ReaderOptions& options, RecordHandler onRecord)
    : readerName_(readerName),
      translator_(std::move(translator)),
      assembler_(readerName, options),
      onRecord_(std::move(onRecord)) {}

void ReaderSession::handle(const InputEvent& event) {
    if (!event.isPlausible()) {
        if (garbageLog_.tick()) {
            qCWarning(lcInput).noquote().nospace()
                << readerName_ << ": an event that no device sends is ignored (type " << event.type
                << ", code " << event.code << ", value " << event.value << "; "
                << garbageLog_.count() << " so far)";
        }
        assembler_.markDamaged("it holds events that no device sends");
        return;
    }
    endRecordLostWithThePause(event);
    if (event.type == EV_SYN) {
        if (event.code == SYN_DROPPED) {
            lostEvents(event.timeUs());
            // The keys of the lost events are not asked of the device: its
            // state now would be that after the events still queued behind
            // the drop. Every key counts as released; readers release all
            // keys between scans, and the damaged scan is dropped anyway.
            translator_->resync();
        } else if (event.code == SYN_REPORT) {
            skippingToReport_ = false;
        }
        return;
    }
    // The kernel's rule: after SYN_DROPPED, events up to the next SYN_REPORT
    // are an incomplete frame.
    if (skippingToReport_ || event.type != EV_KEY) {
        return;
    }
    const KeyTranslator::Output out = translator_->feed(event.code, event.value);
    switch (out.kind) {
        case KeyTranslator::Output::Kind::None:
            break;
        case KeyTranslator::Output::Kind::Text:
            assembler_.addText(out.text);
            break;
        case KeyTranslator::Output::Kind::Undecodable:
            assembler_.markDamaged("a dead key was followed by a key it cannot combine with");
            break;
        case KeyTranslator::Output::Kind::DeadKeyUncomposed:
            assembler_.markDamaged("it uses a dead key and there is no compose table");
            break;
        case KeyTranslator::Output::Kind::Enter:
        case KeyTranslator::Output::Kind::Tab: {
            const auto key = out.kind == KeyTranslator::Output::Kind::Enter
                                 ? ReaderOptions::Terminator::Enter
                                 : ReaderOptions::Terminator::Tab;
            if (std::optional<QString> record = assembler_.terminate(key, event.timeUs())) {
                onRecord_(*record);
            }
            break;
        }
    }
}

void ReaderSession::finish() {
    assembler_.finish();
}

// A reader types a whole scan in one burst. When its events were lost, the
// damaged scan's terminator may have been lost with them; a pause after the
// loss longer than any reader makes inside a scan then ends the damaged
// record, so the next scan, which lost nothing, is read whole instead of
// being dropped with it.
void ReaderSession::endRecordLostWithThePause(const InputEvent& event) {
    if (!lastEventAfterLossUs_) {
        return;
    }
    if (!assembler_.isDamaged()) {
        lastEventAfterLossUs_.reset();
        return;
    }
    if (event.timeUs() - *lastEventAfterLossUs_ > kPauseAfterScanUs) {
        assembler_.endDamaged();
        lastEventAfterLossUs_.reset();
        skippingToReport_ = false;  // an event a second later starts a frame of its own
        return;
    }
    lastEventAfterLossUs_ = event.timeUs();
}

void ReaderSession::lostEvents(qint64 timeUs) {
    if (lostLog_.tick()) {
        qCWarning(lcInput).noquote().nospace()
            << readerName_ << ": the kernel lost events of this reader (" << lostLog_.count()
            << (lostLog_.count() == 1 ? " time" : " times")
            << " so far); the scan they fall in is dropped";
    }
    assembler_.markDamaged("events of it were lost");
    skippingToReport_ = true;
    // The kernel stamps SYN_DROPPED with the time of the newest event it kept.
    lastEventAfterLossUs_ = timeUs;
}
