// SendMessage to the datagram arriving at a peer on loopback: median and 99th
// percentile over many sends (counters "median_us", "p99_us").
#include "xpl/udp_xpl_component.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <algorithm>
#include <chrono>
#include <vector>

namespace {

void BM_SendToArrival(benchmark::State& state) {
    QUdpSocket peer;
    peer.bind(QHostAddress::LocalHost, 0);
    QTemporaryDir dir;
    XplNetworkSettings net;
    net.interfaceAddress = QHostAddress::LocalHost;
    net.broadcastAddress = QHostAddress::LocalHost;  // straight to the peer, no hub between
    net.port = peer.localPort();
    UdpXplComponent xpl(net, dir.path());
    QString source = QStringLiteral("ORVEN-SKANDO.bench");
    bool configured = true;
    if (!xpl.OpenLink(source, configured, 5) || !xpl.StartLink()) {
        state.SkipWithError("cannot open the xPL link");
        return;
    }
    peer.waitForReadyRead(1000);
    while (peer.hasPendingDatagrams()) {
        peer.receiveDatagram();  // the start-up heartbeat
    }
    const QString body =
        QStringLiteral("barcode=012345678905\nproduct=Organic green tea, 20 bags\nsymbol=UPA\n");
    std::vector<double> samples;
    samples.reserve(200'000);
    char buffer[2048];
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        xpl.SendMessage(QStringLiteral("xpl-trig"), QStringLiteral("*"),
                        QStringLiteral("barcode.basic"), body);
        while (!peer.hasPendingDatagrams()) {
            peer.waitForReadyRead(1000);
        }
        peer.readDatagram(buffer, sizeof buffer);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1e6);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    xpl.shutdown();
}
BENCHMARK(BM_SendToArrival)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
