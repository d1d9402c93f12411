// What one datagram costs the hub when its client table is full: clients on
// loopback register by heartbeat (as many as the hub takes), then each
// iteration sends one datagram and runs the hub until it has relayed it to all
// of them. Emptying the clients' queues between iterations is not timed.
#include "hub/xpl_hub.h"
#include "xpl/xpl_message.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// A client that never reads by itself: a non-blocking socket on 127.0.0.1.
struct LoopbackClient {
    int fd = -1;
    quint16 port = 0;
};

LoopbackClient openClient() {
    LoopbackClient client;
    client.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (client.fd < 0 || ::bind(client.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("bench_xpl_hub: client socket");
        std::exit(1);
    }
    client.port = ntohs(addr.sin_port);
    return client;
}

void drain(const std::vector<LoopbackClient>& clients) {
    char buffer[2048];
    for (const LoopbackClient& client : clients) {
        while (::recv(client.fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
}

// A thousand clients or more need more descriptors than the usual soft limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void runHubUntilReceived(const XplHub& hub, quint64 received) {
    while (hub.statistics().received < received) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
}

QByteArray message(const QByteArray& schema, const QList<std::pair<QByteArray, QByteArray>>& body) {
    XplMessage m;
    m.type = "xpl-stat";
    m.source = "acme-bench.hub";
    m.target = "*";
    m.schema = schema;
    m.body = body;
    return serializeXplMessage(m);
}

void BM_RelayToFullTable(benchmark::State& state) {
    raiseDescriptorLimit();
    XplNetworkSettings net;
    net.interfaceAddress = QHostAddress::LocalHost;
    net.broadcastAddress = QHostAddress(QStringLiteral("127.255.255.255"));
    net.port = 0;
    XplHub hub(net);
    if (!hub.start()) {
        state.SkipWithError(qPrintable(hub.errorString()));
        return;
    }
    QUdpSocket sender;
    sender.bind(QHostAddress::LocalHost, 0);
    auto send = [&](const QByteArray& bytes) {
        sender.writeDatagram(bytes, QHostAddress::LocalHost, hub.port());
    };

    std::vector<LoopbackClient> clients;
    for (int i = 0; i < state.range(0); ++i) {
        clients.push_back(openClient());
        send(message("hbeat.app", {{"interval", "60"},
                                   {"port", QByteArray::number(clients.back().port)},
                                   {"remote-ip", "127.0.0.1"}}));
        // A few at a time, so none is lost to a full queue at the hub.
        if (i % 32 == 31) {
            runHubUntilReceived(hub, quint64(i) + 1);
            drain(clients);
        }
    }
    runHubUntilReceived(hub, clients.size());
    drain(clients);

    const QByteArray scan = message("barcode.basic", {{"barcode", "9780201633610"}});
    const XplHub::Statistics before = hub.statistics();
    for (auto _ : state) {
        send(scan);
        runHubUntilReceived(hub, hub.statistics().received + 1);
        state.PauseTiming();
        drain(clients);
        state.ResumeTiming();
    }
    const XplHub::Statistics after = hub.statistics();
    state.counters["clients_offered"] = double(clients.size());
    state.counters["clients"] = hub.clientCount();
    state.counters["relayed_per_datagram"] =
        double(after.relayed - before.relayed) / double(state.iterations());
    for (const LoopbackClient& client : clients) {
        ::close(client.fd);
    }
}
BENCHMARK(BM_RelayToFullTable)
    ->Arg(16)
    ->Arg(XplHub::kMaxClients)
    ->Arg(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
