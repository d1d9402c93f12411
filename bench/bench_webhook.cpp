// The webhook output against an HTTP server on loopback (in a thread of its
// own): a scan handed to the output until its request reaches the server
// (counters "median_us", "p99_us"; the scan is written to the on-disk queue
// first), and 10,000 scans queued while the webhook was dead drained once it
// is back.
#include "tools/scripted_http_server.h"
#include "webhook/webhook_output.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace {

struct Server {
    QThread thread;
    ScriptedHttpServer* http = new ScriptedHttpServer;
    std::atomic<int> count{0};
    std::atomic<std::chrono::steady_clock::rep> last{0};

    Server() {
        http->listen();
        http->defaultReply = ScriptedReply::text("{}", "application/json");
        QObject::connect(
            http, &ScriptedHttpServer::requestReceived, http,
            [this] {
                last = std::chrono::steady_clock::now().time_since_epoch().count();
                ++count;
                // Nothing is kept: the drain sends 10,000 requests.
                http->requestLines.clear();
                http->requestHeads.clear();
                http->requestBodies.clear();
            },
            Qt::DirectConnection);
        http->moveToThread(&thread);
        thread.start();
    }
    ~Server() {
        QMetaObject::invokeMethod(
            http, [this] { delete http; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
    QUrl url() const { return QUrl(QStringLiteral("http://%1/hook").arg(http->hostPort())); }
};

void BM_ScanToWebhook(benchmark::State& state) {
    Server server;
    QTemporaryDir dir;
    WebhookOutput output(server.url(), {}, dir.filePath("queue.bin"));
    output.start();
    const QByteArray json(
        R"({"barcode":"012345678905","symbol":"UPA","product":"Organic green tea, 20 bags",)"
        R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","time":"2026-12-12T17:00:00.000Z"})");
    std::vector<double> samples;
    for (auto _ : state) {
        const int before = server.count;
        const auto start = std::chrono::steady_clock::now();
        output.publish(json);
        while (server.count == before) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
        }
        const std::chrono::steady_clock::time_point arrived{
            std::chrono::steady_clock::duration(server.last.load())};
        const std::chrono::duration<double> took = arrived - start;
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1e6);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_ScanToWebhook)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_Drain10000(benchmark::State& state) {
    constexpr int kScans = 10'000;
    Server server;
    QTemporaryDir dir;
    const QString full = dir.filePath("full.bin");
    {
        ScanQueue queue(full);
        queue.open();
        for (int i = 0; i < kScans; ++i) {
            queue.append(QString(), R"({"barcode":")" + QByteArray::number(4006381000000 + i) +
                                        R"(","symbol":"E13","time":"2026-12-12T17:00:00.000Z"})");
        }
    }
    for (auto _ : state) {
        const QString path = dir.filePath("queue.bin");
        QFile::remove(path);
        QFile::copy(full, path);
        const int before = server.count;
        const auto start = std::chrono::steady_clock::now();
        WebhookOutput output(server.url(), {}, path);
        output.start();
        while (!output.queue().isEmpty()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        state.counters["requests"] = server.count - before;
    }
}
BENCHMARK(BM_Drain10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
