// xPL codec throughput: serialise plus parse of a typical 200-byte trigger,
// each half alone, and xpl-api's parse of the same datagram in the same run
// (counter "xpl_api_parses_per_s"; "ratio" is ours over theirs).
#include "xpl/xpl_message.h"

#include <benchmark/benchmark.h>
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <chrono>

namespace {

XplMessage typicalMessage() {
    XplMessage m;
    m.type = "xpl-trig";
    m.source = "orven-skando.host120000";
    m.target = "*";
    m.schema = "barcode.basic";
    m.body = {{"barcode", "012345678905"},
              {"product", "Organic green tea, 20 bags"},
              {"command", "lights on"},
              {"symbol", "UPA"},
              {"cuecat", "000000002152520801"}};
    return m;
}

void BM_SerializeAndParse(benchmark::State& state) {
    const XplMessage message = typicalMessage();
    XplMessage parsed;
    for (auto _ : state) {
        const QByteArray bytes = serializeXplMessage(message);
        benchmark::DoNotOptimize(parseXplMessage(bytes, parsed));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = double(serializeXplMessage(message).size());
    state.counters["per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SerializeAndParse);

void BM_Serialize(benchmark::State& state) {
    const XplMessage message = typicalMessage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(serializeXplMessage(message));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Serialize);

void BM_Parse(benchmark::State& state) {
    const QByteArray bytes = serializeXplMessage(typicalMessage());
    XplMessage parsed;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseXplMessage(bytes, parsed));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Parse);

// Runs node on the same bytes; our figure is measured again here for the ratio.
void BM_XplApiParse(benchmark::State& state) {
    const QByteArray bytes = serializeXplMessage(typicalMessage());
    double theirs = 0;
    for (auto _ : state) {
        QProcess node;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NODE_PATH"), QStringLiteral(WEDGECAST_NPM_DIR "/node_modules"));
        node.setProcessEnvironment(env);
        node.start(QStringLiteral("node"),
                   {QStringLiteral(WEDGECAST_XPL_API_PARSE_BENCH),
                    QString::fromLatin1(bytes.toBase64()), QStringLiteral("2")});
        if (!node.waitForFinished(30000) || node.exitCode() != 0) {
            state.SkipWithError("node or xpl-api missing: run the tests once (they install it)");
            return;
        }
        theirs = QJsonDocument::fromJson(node.readAllStandardOutput())
                     .object()
                     .value(QStringLiteral("perSecond"))
                     .toDouble();
    }
    // Ours, parse alone, timed the same way (wall clock over a fixed span).
    XplMessage parsed;
    const auto start = std::chrono::steady_clock::now();
    std::int64_t count = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
        for (int i = 0; i < 1000; ++i) {
            benchmark::DoNotOptimize(parseXplMessage(bytes, parsed));
        }
        count += 1000;
    }
    const double ours =
        double(count) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["xpl_api_parses_per_s"] = theirs;
    state.counters["our_parses_per_s"] = ours;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_XplApiParse)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
