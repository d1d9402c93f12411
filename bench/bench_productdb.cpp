// Product database figures: encoding a typical description, and 1000 scans
// queued behind a product database on 127.0.0.1 that answers each lookup
// after 5 ms (total time over the sum of the server's delays).
#include "productdb/headless_prompts.h"
#include "productdb/modxpl.h"
#include "productdb/product_database_client.h"
#include "scan/scan_handler.h"
#include "scan/scan_view.h"
#include "support/cuecat_encoder.h"
#include "support/recording_xpl.h"
#include "tools/scripted_http_server.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <thread>

namespace {

using namespace std::chrono_literals;

void BM_URLEncodeDescription(benchmark::State& state) {
    modxPL::InitURLSafe();
    const QString text = QStringLiteral("Organic Earl Grey tea, 50 bags (125 g)");  // 40 characters
    for (auto _ : state) {
        QString encoded = modxPL::URLEncode(text);
        benchmark::DoNotOptimize(encoded);
    }
}
BENCHMARK(BM_URLEncodeDescription);

struct NullView : ScanView {
    QString inputText() const override { return {}; }
    void clearInput() override {}
    void showSymbology(const QString&) override {}
    void showBarcode(const QString&) override {}
    void showSerial(const QString&) override {}
    void showProduct(const QString&) override {}
};

// 1000 scans submitted at once; each lookup is answered after 5 ms.
void BM_QueuedScansBehindSlowServer(benchmark::State& state) {
    constexpr int kScans = 1000;
    constexpr auto kDelay = 5ms;
    modxPL::InitURLSafe();

    // The server runs on its own thread, as a separate program would, and
    // sleeps there: a sleep keeps to 5 ms far closer than a millisecond timer.
    QThread serverThread;
    serverThread.start();
    auto* server = new ScriptedHttpServer;
    server->moveToThread(&serverThread);
    server->handler = [&](const QByteArray& line) {
        std::this_thread::sleep_for(kDelay);
        // "GET /?<barcode> HTTP/1.1": the product names its barcode.
        return ScriptedReply::text("<html><body>product " + line.mid(6, line.size() - 15) +
                                   "</body></html>");
    };
    bool listening = false;
    QString hostPort;
    QMetaObject::invokeMethod(
        server,
        [&] {
            listening = server->listen();
            hostPort = server->hostPort();
        },
        Qt::BlockingQueuedConnection);
    const auto stopServer = qScopeGuard([&] {
        QMetaObject::invokeMethod(
            server, [server] { delete server; }, Qt::BlockingQueuedConnection);
        serverThread.quit();
        serverThread.wait();
    });
    if (!listening) {
        state.SkipWithError("cannot listen on 127.0.0.1");
        return;
    }

    QStringList records;
    for (int i = 0; i < kScans; ++i) {
        records << encodeCueCatRecord(QStringLiteral("000000002152520801"), QStringLiteral("E13"),
                                      QString::number(4000000000000LL + i));
    }

    double ratioSum = 0;
    for (auto _ : state) {
        RecordingXpl xpl;
        xpl.AddConfigItem(QStringLiteral("SERVER"), QStringLiteral("RECONF"), 1);
        xpl.ConfigValue(QStringLiteral("SERVER"), hostPort);
        NullView view;
        HeadlessPrompts prompts;
        ProductDatabaseClient client(xpl, prompts);
        ScanHandler handler(view, xpl);
        handler.setProductLookup(&client);

        QEventLoop loop;
        QObject::connect(&handler, &ScanHandler::idle, &loop, &QEventLoop::quit);
        QTimer::singleShot(60s, &loop, &QEventLoop::quit);  // bounded even if something hangs
        QElapsedTimer clock;
        clock.start();
        for (const QString& record : std::as_const(records)) {
            handler.submitRecord(record);
        }
        loop.exec();
        const double elapsed = static_cast<double>(clock.nsecsElapsed()) / 1e9;

        bool ordered = xpl.sent.size() == kScans;
        for (int i = 0; ordered && i < kScans; ++i) {
            const QString barcode = QString::number(4000000000000LL + i);
            ordered = xpl.sent[i].body.startsWith(u"barcode=" + barcode + u"\nproduct=product " +
                                                  barcode + u'\n');
        }
        if (!ordered) {
            state.SkipWithError("messages missing, out of order or without their product");
            return;
        }
        ratioSum += elapsed / (kScans * std::chrono::duration<double>(kDelay).count());
        state.SetIterationTime(elapsed);
    }
    state.counters["time_over_delays"] =
        benchmark::Counter(ratioSum / static_cast<double>(state.iterations()));
    state.counters["messages"] = kScans;
}
BENCHMARK(BM_QueuedScansBehindSlowServer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
