// A flood of 100,000 datagrams per second (valid, invalid, oversized) at the
// component for 5 s: heartbeat spacing, the config.list reply time during the
// flood, memory before and after, and how many datagrams were handled or lost.
#include "xpl/udp_xpl_component.h"
#include "xpl/xpl_message.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRatePerSecond = 100'000;
constexpr int kSeconds = 5;

long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return 0;
}

int loopbackSocket(quint16* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("bench_xpl_flood: socket");
        std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    timeval timeout{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

void sendTo(int fd, quint16 port, const QByteArray& bytes) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::sendto(fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr*>(&addr),
             sizeof addr);
}

QByteArray message(const QByteArray& type, const QByteArray& target, const QByteArray& schema,
                   const QList<std::pair<QByteArray, QByteArray>>& body) {
    XplMessage m;
    m.type = type;
    m.source = "acme-flood.x";
    m.target = target;
    m.schema = schema;
    m.body = body;
    return serializeXplMessage(m);
}

void BM_Flood(benchmark::State& state) {
    quint16 listenPort = 0;
    const int listener = loopbackSocket(&listenPort);
    quint16 floodPort = 0;
    const int flooder = loopbackSocket(&floodPort);

    QTemporaryDir dir;
    XplNetworkSettings net;
    net.interfaceAddress = QHostAddress::LocalHost;
    net.broadcastAddress = QHostAddress::LocalHost;
    net.port = listenPort;
    UdpXplComponent xpl(net, dir.path());
    QString source = QStringLiteral("ORVEN-SKANDO.flood");
    bool configured = true;
    xpl.OpenLink(source, configured, 5);
    xpl.AddFilter(QStringLiteral("*.*.*.*.*.*"));
    std::int64_t delivered = 0;
    QObject::connect(&xpl, &XplComponent::MessageReceived, [&] { ++delivered; });

    const QList<QByteArray> mix = {
        message("xpl-trig", "*", "sensor.basic", {{"device", "t1"}, {"current", "20.5"}}),
        "xpl-trig\n{\nhop=1\nsource=broken\n}\n",
        QByteArray(2000, 'x'),
    };
    const QByteArray request =
        message("xpl-cmnd", "orven-skando.flood", "config.list", {{"command", "request"}});

    const quint16 port = xpl.localPort();
    std::int64_t sent = 0;
    std::mutex lock;
    std::vector<double> heartbeatsAt;  // seconds since start
    double requestAt = -1;
    double replyAt = -1;
    long rssBefore = 0;
    long rssAfter = 0;
    for (auto _ : state) {
        rssBefore = residentKiB();
        xpl.StartLink();
        std::atomic<bool> done{false};
        const Clock::time_point start = Clock::now();
        auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

        std::thread listen([&] {
            char buffer[2048];
            while (!done) {
                const ssize_t n = ::recv(listener, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    continue;
                }
                const QByteArray bytes(buffer, n);
                const std::lock_guard<std::mutex> guard(lock);
                if (bytes.contains("hbeat.app")) {
                    heartbeatsAt.push_back(since());
                } else if (bytes.contains("config.list") && replyAt < 0) {
                    replyAt = since();
                }
            }
        });
        std::thread flood([&] {
            const Clock::time_point end = start + std::chrono::seconds(kSeconds);
            Clock::time_point tick = start;
            bool requested = false;
            while (Clock::now() < end) {
                tick += std::chrono::milliseconds(1);
                for (int i = 0; i < kRatePerSecond / 1000; ++i, ++sent) {
                    // 7 valid, 2 invalid, 1 oversized in every 10.
                    const int kind = sent % 10 < 7 ? 0 : (sent % 10 < 9 ? 1 : 2);
                    sendTo(flooder, port, mix.at(kind));
                }
                if (!requested && since() > kSeconds / 2.0) {
                    requested = true;
                    {
                        const std::lock_guard<std::mutex> guard(lock);
                        requestAt = since();
                    }
                    sendTo(flooder, port, request);
                }
                std::this_thread::sleep_until(tick);
            }
        });

        QTimer::singleShot((kSeconds + 1) * 1000, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        rssAfter = residentKiB();
        flood.join();
        done = true;
        listen.join();
    }
    xpl.shutdown();
    ::close(listener);
    ::close(flooder);

    double worstGap = 0;
    for (size_t i = 1; i < heartbeatsAt.size(); ++i) {
        worstGap = std::max(worstGap, heartbeatsAt[i] - heartbeatsAt[i - 1]);
    }
    const UdpXplComponent::Statistics stats = xpl.statistics();
    state.counters["sent"] = double(sent);
    state.counters["received"] = double(stats.received);
    state.counters["lost_in_kernel"] = double(sent + 1 - std::int64_t(stats.received));
    state.counters["malformed"] = double(stats.malformed);
    state.counters["oversized"] = double(stats.oversized);
    state.counters["delivered"] = double(delivered);
    state.counters["heartbeats"] = double(heartbeatsAt.size());
    state.counters["worst_heartbeat_gap_s"] = worstGap;
    state.counters["config_list_reply_s"] = replyAt >= 0 ? replyAt - requestAt : -1;
    state.counters["rss_before_kib"] = double(rssBefore);
    state.counters["rss_after_kib"] = double(rssAfter);
}
BENCHMARK(BM_Flood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
