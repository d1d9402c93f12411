// The MQTT output against Debian's mosquitto on loopback: a scan handed to
// the publisher until the message reaches an independent subscriber through
// the broker (counters "median_us", "p99_us"; the scan is written to the
// on-disk queue and flushed first), and 10,000 queued scans drained.
#include "mosquitto_broker.h"
#include "mqtt/mqtt_publisher.h"
#include "mqtt/mqtt_topics.h"

#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace {

MqttSettings settingsFor(const MosquittoBroker& broker) {
    MqttSettings settings;
    QString error;
    parseMqttUrl(broker.url(), settings, error);
    return settings;
}

// The subscriber runs in libmosquitto's own thread and stamps each arrival,
// so the figure is the message's, not the disk flush that follows the send.
struct Arrivals {
    std::atomic<int> count{0};
    std::atomic<std::chrono::steady_clock::rep> last{0};
};

void onMessage(mosquitto*, void* arrivals, const mosquitto_message*) {
    auto* a = static_cast<Arrivals*>(arrivals);
    a->last = std::chrono::steady_clock::now().time_since_epoch().count();
    ++a->count;
}

void BM_ScanToSubscriber(benchmark::State& state) {
    MosquittoBroker broker;
    if (!broker.start()) {
        state.SkipWithError(qPrintable(broker.error()));
        return;
    }
    Arrivals arrivals;
    mosquitto_lib_init();
    mosquitto* subscriber = mosquitto_new(nullptr, true, &arrivals);
    mosquitto_message_callback_set(subscriber, &onMessage);
    mosquitto_connect(subscriber, "127.0.0.1", broker.port(), 60);
    mosquitto_subscribe(subscriber, nullptr, "wedgecast/+/scan", 1);
    mosquitto_loop_start(subscriber);

    QTemporaryDir dir;
    MqttPublisher publisher(settingsFor(broker), dir.filePath("queue.bin"));
    publisher.start(QStringLiteral("orven-skando.bench"));
    while (!publisher.isConnected()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    ScanPayload scan;
    scan.barcode = QStringLiteral("012345678905");
    scan.symbol = QStringLiteral("UPA");
    scan.product = QStringLiteral("Organic green tea, 20 bags");
    std::vector<double> samples;
    for (auto _ : state) {
        const int before = arrivals.count;
        const auto start = std::chrono::steady_clock::now();
        publisher.publishScan(scan);
        while (arrivals.count == before) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
        }
        const std::chrono::steady_clock::time_point arrived{
            std::chrono::steady_clock::duration(arrivals.last.load())};
        const std::chrono::duration<double> took = arrived - start;
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1e6);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    mosquitto_disconnect(subscriber);
    mosquitto_loop_stop(subscriber, false);
    mosquitto_destroy(subscriber);
}
BENCHMARK(BM_ScanToSubscriber)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_Drain10000(benchmark::State& state) {
    constexpr int kScans = 10'000;
    MosquittoBroker broker;
    if (!broker.start()) {
        state.SkipWithError(qPrintable(broker.error()));
        return;
    }
    QTemporaryDir dir;
    const QString full = dir.filePath("full.bin");
    {
        ScanQueue queue(full);
        queue.open();
        const QString topic =
            MqttTopics::scan(QStringLiteral("wedgecast"), QStringLiteral("bench"));
        for (int i = 0; i < kScans; ++i) {
            queue.append(topic, R"({"barcode":")" + QByteArray::number(4006381000000 + i) +
                                    R"(","symbol":"E13","time":"2026-12-12T17:00:00.000Z"})");
        }
    }
    for (auto _ : state) {
        const QString path = dir.filePath("queue.bin");
        QFile::remove(path);
        QFile::copy(full, path);
        const auto start = std::chrono::steady_clock::now();
        MqttPublisher publisher(settingsFor(broker), path);
        publisher.start(QStringLiteral("orven-skando.bench"));
        while (!publisher.queue().isEmpty()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
    }
}
BENCHMARK(BM_Drain10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
