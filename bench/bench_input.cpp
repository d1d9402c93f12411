// Reader capture figures: the events of one 40-character record (a CueCat
// record typed with Shift, as a US reader sends it) to the record handed on,
// and ten readers typing at once, event by event.
#include "input/event_stream.h"
#include "input/input_event.h"
#include "input/reader_session.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

std::vector<InputEvent> recordEvents() {
    const QByteArray capture =
        EventStream().us(QStringLiteral(".C3nZC3nZC3n3DhjYC3TYDNnX.bNjW.D3nZDxb7.")).enter().data();
    std::vector<InputEvent> events;
    for (qsizetype at = 0; at + RawInputEvent::kSize <= capture.size();
         at += RawInputEvent::kSize) {
        events.push_back(RawInputEvent::decode(capture.constData() + at));
    }
    return events;
}

std::unique_ptr<ReaderSession> session(std::int64_t& records) {
    QString error;
    std::unique_ptr<KeyTranslator> translator = KeyTranslator::create("us", {}, error);
    return std::make_unique<ReaderSession>(QStringLiteral("bench"), std::move(translator),
                                           ReaderOptions(), [&records](const QString& record) {
                                               benchmark::DoNotOptimize(record.size());
                                               ++records;
                                           });
}

void BM_OneRecordFromEvents(benchmark::State& state) {
    const std::vector<InputEvent> events = recordEvents();
    std::int64_t records = 0;
    const std::unique_ptr<ReaderSession> reader = session(records);
    for (auto _ : state) {
        for (const InputEvent& event : events) {
            reader->handle(event);
        }
    }
    if (records != state.iterations()) {
        state.SkipWithError("a record went missing");
    }
    state.counters["events"] = static_cast<double>(events.size());
}
BENCHMARK(BM_OneRecordFromEvents)->Unit(benchmark::kMicrosecond);

void BM_TenReadersInterleaved(benchmark::State& state) {
    constexpr int kReaders = 10;
    const std::vector<InputEvent> events = recordEvents();
    std::int64_t records = 0;
    std::vector<std::unique_ptr<ReaderSession>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(session(records));
    }
    for (auto _ : state) {
        for (const InputEvent& event : events) {
            for (const auto& reader : readers) {
                reader->handle(event);
            }
        }
    }
    if (records != state.iterations() * kReaders) {
        state.SkipWithError("a scan was lost");
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(BM_TenReadersInterleaved)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
