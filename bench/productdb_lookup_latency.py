#!/usr/bin/env python3
"""Lookup latency of a running product database, measured by the client for
every request: N client processes, each with one keep-alive connection,
asking for random barcodes among the products bench_productdb_server.py
imports (4000000000000 + 7 * i, i < PRODUCTS). Prints lookups per second and
latency percentiles; asserts nothing. wrk's own percentiles on this 2-core
machine disagree with its throughput (a 0.14 ms mean beside a 44 ms p99 for
one connection), so the figures are taken here, request by request.
Usage: productdb_lookup_latency.py PORT [--clients 1 8 64] [--seconds 5]"""
import argparse
import multiprocessing
import random
import socket
import time

FIRST = 4000000000000


def client(port, seconds, products, results):
    conn = socket.create_connection(("127.0.0.1", port))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rnd = random.Random()
    latencies, pending = [], b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        barcode = FIRST + 7 * rnd.randrange(products)
        request = b"GET /?%013d HTTP/1.1\r\nHost: bench\r\n\r\n" % barcode
        start = time.perf_counter()
        conn.sendall(request)
        while True:
            pending += conn.recv(65536)
            end = pending.find(b"\r\n\r\n")
            if end < 0:
                continue
            length = next(int(line.split(b":")[1]) for line in pending[:end].split(b"\r\n")
                          if line.lower().startswith(b"content-length:"))
            if len(pending) >= end + 4 + length:
                pending = pending[end + 4 + length:]
                break
        latencies.append((time.perf_counter() - start) * 1000)
    conn.close()
    results.put(latencies)


def measure(port, clients, seconds, products):
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(port, seconds, products, results))
             for _ in range(clients)]
    for p in procs:
        p.start()
    latencies = []
    for _ in procs:
        latencies += results.get()
    for p in procs:
        p.join()
    latencies.sort()
    n = len(latencies)

    def pct(q):
        return latencies[min(n - 1, int(n * q))]

    print("lookups: %3d clients: %6.0f lookups/s, latency p50 %.2f ms, p90 %.2f ms, "
          "p99 %.2f ms, p99.9 %.2f ms, max %.1f ms" %
          (clients, n / seconds, pct(0.5), pct(0.9), pct(0.99), pct(0.999), latencies[-1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("--clients", type=int, nargs="+", default=[1, 8, 64])
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--products", type=int, default=1000000)
    a = ap.parse_args()
    for clients in a.clients:
        measure(a.port, clients, a.seconds, a.products)


if __name__ == "__main__":
    main()
