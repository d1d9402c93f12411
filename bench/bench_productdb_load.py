#!/usr/bin/env python3
"""Product database server under load (figures printed, never asserted), all
on loopback: 1 M products, 8 lookup clients (one keep-alive connection each,
random known barcodes), latency measured by the clients request by request.
Cases: the lookups alone; while a 1 M-row CLI import (new barcodes)
runs beside the server; while 1,000 unknown barcodes a second are looked
up (and so recorded); the import and the unknown barcodes together; while 40 addresses (127.0.0.2 ... 127.0.0.41) send
registrations with wrong passwords, 4 a second each. For each: lookups/s, p50, p99, max, and
the longest gap in which no lookup client got any reply.
Usage: bench_productdb_load.py WEDGECAST_PRODUCTDB [--products N] [--seconds S]"""
import argparse
import multiprocessing
import os
import random
import re
import socket
import subprocess
import tempfile
import threading
import time

FIRST = 4000000000000
IMPORT_FIRST = 6000000000000


def write_csv(path, first, products):
    with open(path, "wb") as f:
        f.write(b"barcode,name\n")
        for i in range(products):
            f.write(b"%013d,Product number %d with a name\n" % (first + 7 * i, i))


def read_reply(conn, pending):
    while True:
        end = pending.find(b"\r\n\r\n")
        if end >= 0:
            m = re.search(rb"(?i)content-length:\s*(\d+)", pending[:end])
            length = int(m.group(1))
            if len(pending) >= end + 4 + length:
                return pending[end + 4 + length:]
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        pending += chunk


def lookup_client(port, products, start_at, seconds, results):
    conn = socket.create_connection(("127.0.0.1", port))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rnd = random.Random()
    samples, pending = [], b""
    while time.time() < start_at:
        time.sleep(0.001)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        request = b"GET /?%013d HTTP/1.1\r\nHost: bench\r\n\r\n" % (
            FIRST + 7 * rnd.randrange(products))
        start = time.perf_counter()
        conn.sendall(request)
        pending = read_reply(conn, pending)
        end = time.perf_counter()
        samples.append((time.time(), (end - start) * 1000))
    conn.close()
    results.put(samples)


def measure(port, products, seconds, clients=8):
    """Lookup figures of `clients` processes over `seconds`."""
    results = multiprocessing.Queue()
    start_at = time.time() + 0.5
    procs = [multiprocessing.Process(target=lookup_client,
                                     args=(port, products, start_at, seconds, results))
             for _ in range(clients)]
    for p in procs:
        p.start()
    samples = []
    for _ in procs:
        samples += results.get()
    for p in procs:
        p.join()
    latencies = sorted(s[1] for s in samples)
    times = sorted(s[0] for s in samples)
    gap = max(b - a for a, b in zip([start_at] + times, times)) * 1000
    n = len(latencies)
    return {"rate": n / seconds, "p50": latencies[n // 2], "p99": latencies[int(n * 0.99)],
            "max": latencies[-1], "gap": gap}


def row(name, f, extra=""):
    print("%-34s %8.0f %8.2f %8.2f %9.1f %9.1f  %s" %
          (name, f["rate"], f["p50"], f["p99"], f["max"], f["gap"], extra), flush=True)


def unknown_stream(port, stop, per_second, offset, counts):
    conn = socket.create_connection(("127.0.0.1", port))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pending, n, begun = b"", 0, time.monotonic()
    while not stop.is_set():
        due = begun + n / per_second
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        conn.sendall(b"GET /?%d HTTP/1.1\r\nHost: bench\r\n\r\n" % (900000000000 + offset + n))
        pending = read_reply(conn, pending)
        n += 1
    counts.append(n)
    conn.close()


def guesser(port, address, stop, counts, per_second=4):
    """Wrong passwords from `address`, `per_second` at most (as answered)."""
    conn = socket.socket()
    conn.bind((address, 0))
    conn.connect(("127.0.0.1", port))
    pending, n, begun = b"", 0, time.monotonic()
    while not stop.is_set():
        due = begun + n / per_second
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
        try:
            conn.sendall(b"GET /?user=anne&pwd=wrong%d&barcode=1&desc=Tea HTTP/1.1\r\n"
                         b"Host: bench\r\n\r\n" % n)
            pending = read_reply(conn, pending)
        except (RuntimeError, OSError):
            conn.close()
            conn = socket.socket()
            conn.bind((address, 0))
            conn.connect(("127.0.0.1", port))
            pending = b""
        n += 1
    counts.append(n)
    conn.close()


def unknown_streams(port, per_second):
    """Threads looking up made-up barcodes, `per_second` in all; stop() ends them."""
    stop = threading.Event()
    counts = []
    streams = [threading.Thread(target=unknown_stream,
                                args=(port, stop, per_second / 4, i * 10_000_000 +
                                      random.randrange(10 ** 9), counts))
               for i in range(4)]
    for t in streams:
        t.start()
    begun = time.monotonic()

    def finish():
        stop.set()
        for t in streams:
            t.join()
        return sum(counts) / (time.monotonic() - begun)
    return finish


def case_import(port, db, csv, args, unknown_per_second):
    """Lookups while a CLI import of as many new rows runs (and, when asked,
    unknown barcodes are looked up meanwhile)."""
    result = {}

    def run_import():
        begun = time.monotonic()
        done = subprocess.run([args.binary, "--database", db, "import", csv],
                              capture_output=True, text=True)
        result["seconds"] = time.monotonic() - begun
        result["said"] = (done.stdout + done.stderr).strip().splitlines()[-1:]
    finish = unknown_streams(port, unknown_per_second) if unknown_per_second else None
    importer = threading.Thread(target=run_import)
    importer.start()
    figures = measure(port, args.products, args.seconds)
    importer.join()
    extra = "import %.1f s: %s" % (result["seconds"], " ".join(result["said"]))
    if finish:
        extra += "; %.0f unknown lookups/s answered" % finish()
        row("CLI import + 1,000 unknown/s", figures, extra)
    else:
        row("during a CLI import", figures, extra)


def case_unknown(port, args):
    finish = unknown_streams(port, 1000)
    figures = measure(port, args.products, args.seconds)
    row("1,000 unknown barcodes/s", figures, "%.0f unknown lookups/s answered" % finish())


def case_passwords(port, args):
    stop = threading.Event()
    counts = []
    guessers = [threading.Thread(target=guesser,
                                 args=(port, "127.0.0.%d" % (2 + i), stop, counts))
                for i in range(40)]
    for t in guessers:
        t.start()
    begun = time.monotonic()
    figures = measure(port, args.products, args.seconds)
    stop.set()
    for t in guessers:
        t.join()
    row("40 addresses guessing passwords", figures, "%.0f wrong registrations/s answered"
        % (sum(counts) / (time.monotonic() - begun)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--products", type=int, default=1_000_000)
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--cases", default="alone,import,unknown,passwords,import+unknown",
                        help="which of them, comma-separated")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        csv = os.path.join(folder, "products.csv")
        more = os.path.join(folder, "more.csv")
        more2 = os.path.join(folder, "more2.csv")
        db = os.path.join(folder, "products.sqlite")
        write_csv(csv, FIRST, args.products)
        write_csv(more, IMPORT_FIRST, args.products)
        write_csv(more2, IMPORT_FIRST + 3, args.products)
        subprocess.run([args.binary, "--database", db, "import", csv], capture_output=True,
                       check=True)
        subprocess.run([args.binary, "--database", db, "user", "add", "anne"],
                       input=b"bench password\n", capture_output=True, check=True)
        server = subprocess.Popen([args.binary, "--database", db, "--listen", "127.0.0.1:0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(re.search(r":(\d+)$", server.stdout.readline().strip()).group(1))
            print("%d products, 8 lookup clients, %.0f s a case" % (args.products, args.seconds))
            print("%-34s %8s %8s %8s %9s %9s" % ("case", "lookup/s", "p50 ms", "p99 ms",
                                                 "max ms", "gap ms"))
            cases = args.cases.split(",")
            if "alone" in cases:
                row("alone", measure(port, args.products, args.seconds))
            if "import" in cases:
                case_import(port, db, more, args, unknown_per_second=0)
            if "unknown" in cases:
                case_unknown(port, args)
            if "passwords" in cases:
                case_passwords(port, args)
            if "import+unknown" in cases:
                case_import(port, db, more2, args, unknown_per_second=1000)
            status = open("/proc/%d/status" % server.pid).read()
            print("server memory: " + ", ".join(
                re.search(r"(%s:\s+\d+ kB)" % key, status).group(1).replace("\t", " ")
                for key in ("VmHWM", "VmRSS")))
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
