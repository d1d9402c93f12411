#!/usr/bin/env python3
"""Hostile clients against the real wedgecast-productdb on a free loopback
port: SQL in every parameter, a 1 MB query string, broken percent-encoding,
clients trickling a byte a second, and thousands of connections held open.
Throughout, the server must keep answering ordinary lookups, close what it
will not serve, and stay under a memory bound. Counts and waits are bounded;
nothing here asserts how fast anything is.
Usage: hostile_requests.py WEDGECAST_PRODUCTDB"""
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

MEMORY_LIMIT_KB = 100 * 1024
HELD_CONNECTIONS = 10_000
REPLY_DEADLINE = 20.0  # seconds: generous, for "still answers"


def fetch(port, query, deadline=REPLY_DEADLINE):
    """The reply to GET /?query, or b"" when the server closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=deadline) as s:
        s.sendall(b"GET /?" + query + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = b""
        end = time.monotonic() + deadline
        while b"</html>" not in reply and b"Not found" not in reply:
            if time.monotonic() > end:
                raise AssertionError("no reply to %r within %s s" % (query[:60], deadline))
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return reply
            if not chunk:
                return reply
            reply += chunk
        return reply


def body(reply):
    m = re.search(rb"<body>(.*)</body>", reply, re.S)
    return m.group(1) if m else None


def memory(pid):
    status = open("/proc/%d/status" % pid).read()
    return {k: int(re.search(r"%s:\s+(\d+) kB" % k, status).group(1)) for k in ("VmRSS", "VmHWM")}


class Check:
    def __init__(self, port, pid):
        self.port, self.pid = port, pid

    def still_serves(self, when):
        got = body(fetch(self.port, b"1"))
        assert got == b"Tea", "%s: ordinary lookup answered %r" % (when, got)
        mem = memory(self.pid)
        assert mem["VmHWM"] < MEMORY_LIMIT_KB, "%s: memory %s" % (when, mem)
        print("%s: still serving, %s" % (when, mem), flush=True)


def sql_in_every_parameter(check):
    port = check.port
    for query, expected in [
        (b"1%27%20OR%20%271%27%3D%271", b"FAILED"),
        (b"1%27%3B%20DROP%20TABLE%20products%3B--", b"FAILED"),
        (b"user=anne%27--&pwd=x&barcode=2&desc=y", b"UNAUTHORISED"),
        (b"user=anne&pwd=%27%20OR%20%271%27%3D%271&barcode=2&desc=y", b"UNAUTHORISED"),
        (b"user=anne&pwd=secret-pass&barcode=3%27%29%3B%20DROP%20TABLE%20products%3B--&desc=Pen",
         b"OK"),
        (b"user=anne&pwd=secret-pass&barcode=4&desc=%27%29%3B%20DELETE%20FROM%20products%3B--",
         b"OK"),
    ]:
        got = body(fetch(port, query))
        assert got == expected, "%r answered %r, not %r" % (query, got, expected)
    assert body(fetch(port, b"3%27%29%3B%20DROP%20TABLE%20products%3B--")) == b"Pen"
    assert body(fetch(port, b"4")) == b"'); DELETE FROM products;--"
    check.still_serves("after SQL in every parameter")


def broken_percent_encoding(check):
    for query in [b"%", b"%G1", b"%%%", b"1%", b"%0", b"%u0041", b"%00", b"%ff%fe%",
                  b"user=%&pwd=%x&barcode=%&desc=%", b"%0d%0aX-Injected:%20yes"]:
        reply = fetch(check.port, query)
        assert reply == b"" or reply.startswith(b"HTTP/1.1 "), (query, reply[:100])
        assert b"X-Injected" not in reply.split(b"\r\n\r\n")[0], query
    check.still_serves("after broken percent-encoding")


def send_closed_or_answered(port, request, pace, results):
    """Sends `request` (in pieces `pace` seconds apart when pace > 0) and records
    whether the server answered or closed within its time-out."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(90)
    outcome = "open"
    try:
        if pace:
            for i in range(len(request)):
                s.sendall(request[i:i + 1])
                time.sleep(pace)
        else:
            s.sendall(request)
        outcome = "answered" if s.recv(1024) else "closed"
    except (ConnectionResetError, BrokenPipeError):
        outcome = "closed"
    except socket.timeout:
        outcome = "open"
    finally:
        s.close()
    results.append(outcome)


def oversized_and_trickling(check):
    results = []
    huge = b"GET /?" + b"1" * (1024 * 1024) + b" HTTP/1.1\r\n\r\n"
    slow = b"GET /?1 HTTP/1.1\r\nX-Filler: " + b"x" * 200 + b"\r\n\r\n"
    threads = [threading.Thread(target=send_closed_or_answered,
                                args=(check.port, huge, 0, results))]
    threads += [threading.Thread(target=send_closed_or_answered,
                                 args=(check.port, slow, 1.0, results)) for _ in range(3)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        check.still_serves("while a 1 MB query and byte-a-second clients are open")
        time.sleep(5)
    for t in threads:
        t.join()
    assert all(r in ("answered", "closed") for r in results), results
    print("1 MB query and trickling clients: %s" % results, flush=True)


def many_connections(check):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    count = min(HELD_CONNECTIONS, hard - 100)
    held = []
    refused = 0
    try:
        for i in range(count):
            try:
                held.append(socket.create_connection(("127.0.0.1", check.port), timeout=10))
            except OSError:
                refused += 1
            if i % 2500 == 2499:
                check.still_serves("with %d connections opened" % (i + 1))
        check.still_serves("with %d connections opened (%d refused at connect)" % (count, refused))
        # The server keeps a bounded number: the rest are closed, not left hanging.
        closed = 0
        for s in held:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except ConnectionResetError:
                closed += 1
        print("%d of %d held connections closed by the server" % (closed, len(held)), flush=True)
        assert closed + refused > 0, "every connection kept open"
    finally:
        for s in held:
            s.close()
    check.still_serves("after the connections are gone")


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        db = os.path.join(folder, "products.sqlite")
        csv = os.path.join(folder, "products.csv")
        with open(csv, "w") as f:
            f.write("barcode,name\n1,Tea\n")
        subprocess.run([binary, "--database", db, "import", csv], check=True, capture_output=True)
        subprocess.run([binary, "--database", db, "user", "add", "anne"], input="secret-pass\n",
                       check=True, capture_output=True, text=True)
        server = subprocess.Popen([binary, "--database", db, "--listen", "127.0.0.1:0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(re.search(r":(\d+)$", server.stdout.readline().strip()).group(1))
            check = Check(port, server.pid)
            check.still_serves("at start")
            sql_in_every_parameter(check)
            broken_percent_encoding(check)
            many_connections(check)
            oversized_and_trickling(check)
            assert server.poll() is None, "the server ended"
        finally:
            server.terminate()
            server.wait(30)


if __name__ == "__main__":
    main()
