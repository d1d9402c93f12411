#include "input/record_assembler.h"

#include "input/input_log.h"

#include <utility>

RecordAssembler::RecordAssembler(const QString& readerName, const ReaderOptions& options)
    : readerName_(readerName),
      terminator_(options.terminator),
      debounceUs_(qint64{options.debounceMs} * 1000) {}

void RecordAssembler::addText(const QString& text) {
    if (damage_ != nullptr) {
        return;
    }
    if (record_.size() + text.size() > kMaxRecordLength) {
        markDamaged("longer than any scan");
        return;
    }
    record_.append(text);
}

void RecordAssembler::markDamaged(const char* why) {
    if (damage_ == nullptr) {
        damage_ = why;
    }
    record_.clear();
}

std::optional<QString> RecordAssembler::terminate(ReaderOptions::Terminator key, qint64 timeUs) {
    // Enter always ends a record (with Tab chosen, a reader sends no Enter of
    // its own, and an empty record is dropped below); Tab only when chosen,
    // otherwise it is a character of the record.
    if (key == ReaderOptions::Terminator::Tab && terminator_ != ReaderOptions::Terminator::Tab) {
        addText(QStringLiteral("\t"));
        return std::nullopt;
    }
    if (damage_ != nullptr) {
        drop(damage_);
        damage_ = nullptr;
        return std::nullopt;
    }
    QString record = std::exchange(record_, QString());
    if (record.isEmpty()) {
        return std::nullopt;
    }
    const bool repeated = debounceUs_ > 0 && record == lastRecord_ && timeUs >= lastTimeUs_ &&
                          timeUs - lastTimeUs_ < debounceUs_;
    // The window slides: a code held in front of a reader in continuous mode
    // counts once, however long it is held.
    lastRecord_ = record;
    lastTimeUs_ = timeUs;
    if (repeated) {
        if (debounceLog_.tick()) {
            qCInfo(lcInput).noquote().nospace()
                << readerName_ << ": the same record again within the debounce time is dropped ("
                << debounceLog_.count() << " so far)";
        }
        return std::nullopt;
    }
    return record;
}

void RecordAssembler::finish() {
    if (damage_ == nullptr && record_.isEmpty()) {
        return;
    }
    drop(damage_ != nullptr ? damage_ : "cut off before its end");
    damage_ = nullptr;
    record_.clear();
}

void RecordAssembler::endDamaged() {
    if (damage_ == nullptr) {
        return;
    }
    drop(damage_);
    damage_ = nullptr;
    record_.clear();
}

void RecordAssembler::drop(const char* why) {
    if (dropLog_.tick()) {
        qCWarning(lcInput).noquote().nospace() << readerName_ << ": a scan is dropped, " << why
                                               << " (" << dropLog_.count() << " so far)";
    }
}
