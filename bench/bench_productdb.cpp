// Product database figures: encoding a typical description; 1000 scans
// queued behind a product database on 127.0.0.1 that answers each lookup
// after 5 ms (total time over the sum of the server's delays), beside the
// same requests made with a bare network access manager; and a lookup whose
// reply head never ends: how long it takes, how much memory it costs, how
// much the server could push, and how long the next, healthy lookup takes.
#include "productdb/headless_prompts.h"
#include "productdb/modxpl.h"
#include "productdb/product_database_client.h"
#include "scan/scan_handler.h"
#include "scan/scan_view.h"
#include "support/cuecat_encoder.h"
#include "support/null_scan_view.h"
#include "support/recording_xpl.h"
#include "tools/scripted_http_server.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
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

constexpr int kScans = 1000;
constexpr auto kDelay = 5ms;

// A scripted product database on its own thread, as a separate program
// would be, answering with `handler`.
class ServerThread {
  public:
    explicit ServerThread(std::function<ScriptedReply(const QByteArray&)> handler) {
        thread_.start();
        server_->moveToThread(&thread_);
        server_->handler = std::move(handler);
        QMetaObject::invokeMethod(
            server_,
            [this] {
                listening_ = server_->listen();
                hostPort_ = server_->hostPort();
            },
            Qt::BlockingQueuedConnection);
    }
    ~ServerThread() {
        QMetaObject::invokeMethod(
            server_, [server = server_] { delete server; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    bool listening() const { return listening_; }
    const QString& hostPort() const { return hostPort_; }
    // Runs `work` on the server's thread and waits for it.
    void onServerThread(const std::function<void(ScriptedHttpServer&)>& work) const {
        QMetaObject::invokeMethod(
            server_, [&] { work(*server_); }, Qt::BlockingQueuedConnection);
    }

  private:
    QThread thread_;
    ScriptedHttpServer* server_ = new ScriptedHttpServer;
    bool listening_ = false;
    QString hostPort_;
};

// A product database that sleeps 5 ms before each answer (a sleep keeps to
// 5 ms far closer than a millisecond timer). Its product names the barcode of
// the request.
class SlowServer : public ServerThread {
  public:
    SlowServer()
        : ServerThread([this](const QByteArray& line) {
              // A 5 ms sleep overshoots on a virtual machine (about 0.6 ms here);
              // the delay the server really imposed is what the client is measured against.
              const auto start = std::chrono::steady_clock::now();
              std::this_thread::sleep_for(kDelay);
              sleptNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
              // "GET /?<barcode> HTTP/1.1"
              return ScriptedReply::text("<html><body>product " + line.mid(6, line.size() - 15) +
                                         "</body></html>");
          }) {}
    // Seconds the server really spent delaying its answers since the last call.
    double takeSleptSeconds() const { return static_cast<double>(sleptNs_.exchange(0)) / 1e9; }

  private:
    mutable std::atomic<std::int64_t> sleptNs_{0};
};

// Total time over the server's delays, nominal (1000 x 5 ms) and as the
// server really slept, averaged over the iterations.
struct DelayRatios {
    double nominal = 0;
    double actual = 0;

    void add(double elapsedSeconds, const SlowServer& server) {
        nominal += elapsedSeconds / (kScans * std::chrono::duration<double>(kDelay).count());
        actual += elapsedSeconds / server.takeSleptSeconds();
    }
    void report(benchmark::State& state) const {
        const auto n = static_cast<double>(state.iterations());
        state.counters["time_over_delays"] = benchmark::Counter(nominal / n);
        state.counters["time_over_actual_delays"] = benchmark::Counter(actual / n);
    }
};

// 1000 scans submitted at once; each lookup is answered after 5 ms.
void BM_QueuedScansBehindSlowServer(benchmark::State& state) {
    modxPL::InitURLSafe();
    const SlowServer server;
    if (!server.listening()) {
        state.SkipWithError("cannot listen on 127.0.0.1");
        return;
    }
    const QString& hostPort = server.hostPort();

    QStringList records;
    for (int i = 0; i < kScans; ++i) {
        records << encodeCueCatRecord(QStringLiteral("000000002152520801"), QStringLiteral("E13"),
                                      QString::number(4000000000000LL + i));
    }

    DelayRatios ratios;
    for (auto _ : state) {
        server.takeSleptSeconds();
        RecordingXpl xpl;
        xpl.AddConfigItem(QStringLiteral("SERVER"), QStringLiteral("RECONF"), 1);
        xpl.ConfigValue(QStringLiteral("SERVER"), hostPort);
        NullScanView view;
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
        ratios.add(elapsed, server);
        state.SetIterationTime(elapsed);
    }
    ratios.report(state);
    state.counters["messages"] = kScans;
}
BENCHMARK(BM_QueuedScansBehindSlowServer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The floor under the figure above: the same 1000 requests one after the
// other with a bare QNetworkAccessManager, no client and no scan handler.
void BM_BareRequestsBehindSlowServer(benchmark::State& state) {
    const SlowServer server;
    if (!server.listening()) {
        state.SkipWithError("cannot listen on 127.0.0.1");
        return;
    }
    DelayRatios ratios;
    for (auto _ : state) {
        server.takeSleptSeconds();
        QNetworkAccessManager manager;
        QEventLoop loop;
        int sent = 0;
        std::function<void()> next = [&] {
            if (sent == kScans) {
                loop.quit();
                return;
            }
            QNetworkReply* reply = manager.get(QNetworkRequest(
                QUrl(u"http://" + server.hostPort() + u"/?" + QString::number(sent++))));
            QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply] {
                benchmark::DoNotOptimize(reply->readAll());
                reply->deleteLater();
                next();
            });
        };
        QTimer::singleShot(60s, &loop, &QEventLoop::quit);
        QElapsedTimer clock;
        clock.start();
        next();
        loop.exec();
        const double elapsed = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        ratios.add(elapsed, server);
        state.SetIterationTime(elapsed);
    }
    ratios.report(state);
}
BENCHMARK(BM_BareRequestsBehindSlowServer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The process's peak resident set so far, in MB (VmHWM).
double peakRssMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
        }
    }
    return 0;
}

// A product database whose reply to "?1" is a status line followed by header
// lines without end; every other barcode gets a product.
class EndlessHeadServer : public ServerThread {
  public:
    EndlessHeadServer()
        : ServerThread([](const QByteArray& line) {
              ScriptedReply reply = ScriptedReply::text("<html><body>Tea</body></html>");
              if (line.startsWith("GET /?1 ")) {
                  reply.ending = ScriptedReply::Ending::EndlessHead;
              }
              return reply;
          }) {}
    // Head bytes the network has taken from the server so far.
    qint64 bytesSent() const {
        qint64 sent = 0;
        onServerThread([&](ScriptedHttpServer& server) { sent = server.endlessBytesSent; });
        return sent;
    }
};

// One lookup answered by a head without end (with the real 10 s time-out),
// then one lookup answered at once. Run on its own for a meaningful peak:
// --benchmark_filter=EndlessHead
void BM_LookupAfterEndlessHead(benchmark::State& state) {
    modxPL::InitURLSafe();
    const EndlessHeadServer server;
    if (!server.listening()) {
        state.SkipWithError("cannot listen on 127.0.0.1");
        return;
    }
    const double rssBefore = peakRssMb();
    double givenUpAfter = 0;
    double nextLookup = 0;
    int productsKept = 0;
    for (auto _ : state) {
        RecordingXpl xpl;
        xpl.AddConfigItem(QStringLiteral("SERVER"), QStringLiteral("RECONF"), 1);
        xpl.ConfigValue(QStringLiteral("SERVER"), server.hostPort());
        HeadlessPrompts prompts;
        ProductDatabaseClient client(xpl, prompts);

        QEventLoop loop;
        QTimer::singleShot(60s, &loop, &QEventLoop::quit);
        QString product = QStringLiteral("unset");
        const auto lookUp = [&](const QString& barcode) {
            QElapsedTimer clock;
            clock.start();
            client.GetProduct(barcode, [&](const ProductAnswer& answer) {
                product = answer.product;
                loop.quit();
            });
            loop.exec();
            return static_cast<double>(clock.nsecsElapsed()) / 1e9;
        };
        givenUpAfter += lookUp(QStringLiteral("1"));
        nextLookup += lookUp(QStringLiteral("2"));
        productsKept += product == u"Tea" ? 1 : 0;  // a late answer loses it
        state.SetIterationTime(givenUpAfter);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["given_up_after_s"] = givenUpAfter / n;
    state.counters["next_lookup_ms"] = nextLookup / n * 1000;
    state.counters["next_product_kept"] = productsKept / n;
    state.counters["head_MB_sent"] = static_cast<double>(server.bytesSent()) / n / 1e6;
    state.counters["peak_rss_MB"] = peakRssMb();
    state.counters["peak_rss_growth_MB"] = peakRssMb() - rssBefore;
}
BENCHMARK(BM_LookupAfterEndlessHead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
