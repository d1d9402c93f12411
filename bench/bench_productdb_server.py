#!/usr/bin/env python3
"""Product database server figures (printed, never asserted), all on 127.0.0.1:
  - import of a generated barcode,name CSV: rows per second and peak memory;
  - lookups per second and latency percentiles from 1, 8 and 64 keep-alive
    clients against that database, of random barcodes, measured with wrk
    (Debian package wrk) and productdb_lookups.lua; without wrk, Python client
    processes give a floor for the server, not its ceiling;
  - latency percentiles as the clients measure them, request by request
    (productdb_lookup_latency.py), beside wrk's.
The clients share the machine's cores with the server.
Usage: bench_productdb_server.py WEDGECAST_PRODUCTDB [--products N] [--clients N,N,..] [--seconds S]"""
import argparse
import multiprocessing
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time

import productdb_lookup_latency

FIRST = 4000000000000


def barcode(i):
    return b"%013d" % (FIRST + i * 7)


def write_csv(path, products):
    with open(path, "wb") as f:
        f.write(b"barcode,name\n")
        for i in range(products):
            f.write(barcode(i) + b",Product number %d with a name\n" % i)


def client(port, seconds, products, offset, counts):
    s = socket.create_connection(("127.0.0.1", port))
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendall(b"GET /?" + barcode((n * 7919 + offset) % products) + b" HTTP/1.1\r\nHost: b\r\n\r\n")
        reply = b""
        while not reply.endswith(b"</html>\n"):
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("connection closed")
            reply += chunk
        n += 1
    counts.put(n)


def run_wrk(port, clients, args):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "productdb_lookups.lua")
    out = subprocess.run(["wrk", "-t", str(min(clients, 2)), "-c", str(clients),
                          "-d", "%ds" % max(1, round(args.seconds)), "-s", script,
                          "http://127.0.0.1:%d/" % port],
                         capture_output=True, text=True, check=True,
                         env=dict(os.environ, PRODUCTS=str(args.products))).stdout
    f = dict((k, float(v)) for k, v in re.findall(r"(\w+)=([\d.]+)", out.split("WRK ", 1)[1]))
    print("lookups (wrk): %2d clients, %d products: %.0f lookups/s, latency p50 %.2f ms, "
          "p90 %.2f ms, p99 %.2f ms, max %.2f ms, %d errors"
          % (clients, args.products, f["requests"] / f["seconds"], f["p50"] / 1000,
             f["p90"] / 1000, f["p99"] / 1000, f["max"] / 1000, f["errors"]))


def run_python_clients(port, clients, args):
    counts = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=client,
                                       args=(port, args.seconds, args.products, i, counts))
               for i in range(clients)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    total = sum(counts.get() for _ in workers)
    print("lookups (python clients): %2d clients, %d products: %.0f lookups/s"
          % (clients, args.products, total / args.seconds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--products", type=int, default=1_000_000)
    parser.add_argument("--clients", default="1,8,64")
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        csv = os.path.join(folder, "products.csv")
        db = os.path.join(folder, "products.sqlite")
        write_csv(csv, args.products)
        start = time.monotonic()
        subprocess.run([args.binary, "--database", db, "import", csv], capture_output=True, check=True)
        elapsed = time.monotonic() - start
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        print("import: %d rows in %.2f s = %.0f rows/s, peak RSS %d KiB"
              % (args.products, elapsed, args.products / elapsed, peak))

        server = subprocess.Popen([args.binary, "--database", db, "--listen", "127.0.0.1:0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(re.search(r":(\d+)$", server.stdout.readline().strip()).group(1))
            for clients in (int(c) for c in args.clients.split(",")):
                if shutil.which("wrk"):
                    run_wrk(port, clients, args)
                else:
                    run_python_clients(port, clients, args)
            # Latency as each client measures it, request by request (wrk's
            # percentiles disagree with its own throughput on this machine).
            for clients in (int(c) for c in args.clients.split(",")):
                productdb_lookup_latency.measure(port, clients, args.seconds, args.products)
            status = open("/proc/%d/status" % server.pid).read()
            print("server memory: " + ", ".join(
                re.search(r"(%s:\s+\d+ kB)" % key, status).group(1).replace("\t", " ")
                for key in ("VmHWM", "VmRSS")))
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
