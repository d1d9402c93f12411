// An idle component: every timer event the process gets over an idle spell,
// and the CPU time it uses. With a hub (heartbeat every 5 minutes) no timer
// should fire in 10 s; without one, only the 3-second heartbeat schedule.
#include "hub/xpl_hub.h"
#include "xpl/udp_xpl_component.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

namespace {

constexpr int kIdleMs = 10'000;

// Counts timer events by receiver, to see who wakes the process.
class CountingApp : public QCoreApplication {
  public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (event->type() == QEvent::Timer && counting) {
            ++(receiver->objectName() == u"xpl-heartbeat" ? componentTimers : otherTimers);
        }
        return QCoreApplication::notify(receiver, event);
    }
    bool counting = false;
    int componentTimers = 0;  // the component's heartbeat timer
    int otherTimers = 0;
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void runIdle(benchmark::State& state, bool withHub) {
    auto* app = static_cast<CountingApp*>(QCoreApplication::instance());
    QUdpSocket sink;  // without a hub, heartbeats go here and nowhere else
    sink.bind(QHostAddress::LocalHost, 0);
    XplNetworkSettings net;
    net.interfaceAddress = QHostAddress::LocalHost;
    net.broadcastAddress = QHostAddress(QStringLiteral("127.255.255.255"));
    net.port = 0;
    std::unique_ptr<XplHub> hub;
    if (withHub) {
        hub = std::make_unique<XplHub>(net);
        hub->start();
        net.port = hub->port();
    } else {
        net.broadcastAddress = QHostAddress::LocalHost;
        net.port = sink.localPort();
    }
    QTemporaryDir dir;
    UdpXplComponent xpl(net, dir.path());
    QString source = QStringLiteral("ORVEN-SKANDO.idle");
    bool configured = true;
    xpl.OpenLink(source, configured, 5);
    xpl.StartLink();
    QElapsedTimer wait;
    wait.start();
    while (withHub && !xpl.hubFound() && wait.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    double cpu = 0;
    for (auto _ : state) {
        app->componentTimers = 0;
        app->otherTimers = 0;
        QTimer stop;
        stop.setSingleShot(true);
        QObject::connect(&stop, &QTimer::timeout, app, &QCoreApplication::quit);
        stop.start(kIdleMs);
        const double before = cpuSeconds();
        app->counting = true;
        QCoreApplication::exec();
        app->counting = false;
        cpu = cpuSeconds() - before;
    }
    state.counters["idle_s"] = kIdleMs / 1000.0;
    state.counters["component_timer_events"] = app->componentTimers;
    state.counters["other_timer_events"] = app->otherTimers - 1;  // less our own stop timer
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["hub_found"] = xpl.hubFound() ? 1 : 0;
    xpl.shutdown();
}

void BM_IdleWithHub(benchmark::State& state) {
    runIdle(state, true);
}
void BM_IdleWithoutHub(benchmark::State& state) {
    runIdle(state, false);
}
BENCHMARK(BM_IdleWithHub)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleWithoutHub)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    CountingApp app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
