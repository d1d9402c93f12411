// Decoding and scan handling figures: one record decoded, one record through
// the handler to the send call, and a 1 MB pasted line.
#include "scan/converter.h"
#include "scan/scan_handler.h"
#include "scan/scan_record.h"
#include "scan/scan_view.h"
#include "support/cuecat_encoder.h"
#include "support/null_scan_view.h"
#include "support/recording_xpl.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>

namespace {

// A typical record: 18-digit serial (24 characters), "UA2"-like symbology
// (4 characters) and a 13-digit barcode (18 characters).
const QString& typicalRecord() {
    static const QString record =
        encodeCueCatRecord(QStringLiteral("000000002152520801"), QStringLiteral("IB5"),
                           QStringLiteral("9780201633610"));
    return record;
}

// The sink keeps only a count, so memory stays flat over millions of sends.
struct CountingXpl : RecordingXpl {
    std::int64_t count = 0;
    bool SendMessage(const QString&, const QString&, const QString&, const QString& body) override {
        benchmark::DoNotOptimize(body.size());
        ++count;
        return true;
    }
};

void configure(CountingXpl& xpl) {
    xpl.AddConfigItem(QStringLiteral("COMMANDS"), QStringLiteral("OPTION"), 16);
    xpl.AddConfigItem(QStringLiteral("BARCODES"), QStringLiteral("OPTION"), 16);
    xpl.AddConfigItem(QStringLiteral("SERVER"), QStringLiteral("RECONF"), 1);
    xpl.AddConfigItem(QStringLiteral("SERIALNUM"), QStringLiteral("OPTION"), 1);
    xpl.setValues(QStringLiteral("BARCODES"), QStringList{"12345", "67890", "ABCDE"});
    xpl.setValues(QStringLiteral("COMMANDS"), QStringList{"a", "b", "c"});
    xpl.ConfigValue(QStringLiteral("SERIALNUM"), QStringLiteral("Y"));
}

void BM_DecodeRecord(benchmark::State& state) {
    const QString& record = typicalRecord();
    for (auto _ : state) {
        ScanFields fields = decodeRecord(record);
        benchmark::DoNotOptimize(fields);
    }
}
BENCHMARK(BM_DecodeRecord);

void BM_RecordToSendMessage(benchmark::State& state) {
    NullScanView view;
    CountingXpl xpl;
    configure(xpl);
    ScanHandler handler(view, xpl);
    for (auto _ : state) {
        view.input = typicalRecord();
        handler.cmdDecode_Click();
    }
    state.counters["sent"] = static_cast<double>(xpl.count);
}
BENCHMARK(BM_RecordToSendMessage);

void BM_PastedMegabyte(benchmark::State& state) {
    NullScanView view;
    CountingXpl xpl;
    configure(xpl);
    ScanHandler handler(view, xpl);
    const QString line(1 << 20, state.range(0) == 0 ? u'7' : u'C');
    const QString input = state.range(0) == 0 ? line : u"." + line + u".aaaa.aaaa.";
    for (auto _ : state) {
        view.input = input;
        handler.cmdDecode_Click();
    }
    state.SetLabel(state.range(0) == 0 ? "plain line" : "record with a 1 MB field");
}
BENCHMARK(BM_PastedMegabyte)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
