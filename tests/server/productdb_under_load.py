#!/usr/bin/env python3
"""The real wedgecast-productdb on a free loopback port while something else
holds the database or the password checks: a write lock held by another
process, a CLI import beside a stream of unknown barcodes, a crowd of
addresses guessing passwords, a damaged file, a read-only file, and Qt's
debug logging turned on. Lookups must go on being answered meanwhile (told
apart by order: the lookup's answer comes while the other work still holds
on), and nothing may be lost or leak. Counts and waits are bounded.
Usage: productdb_under_load.py WEDGECAST_PRODUCTDB"""
import os
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

DEADLINE = 30.0


def read_reply(s, deadline=DEADLINE):
    """One HTTP reply (head and body) from socket `s`."""
    s.settimeout(deadline)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def connect(port, source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def send(s, query):
    s.sendall(b"GET /?" + query + b" HTTP/1.1\r\nHost: x\r\n\r\n")


def fetch(port, query, deadline=DEADLINE):
    with connect(port) as s:
        send(s, query)
        return read_reply(s, deadline)


def product(reply):
    m = re.search(rb"<body>(.*)</body>", reply, re.S)
    return m.group(1) if m else None


class Server:
    def __init__(self, binary, db, env=None, stderr=subprocess.DEVNULL, prefix=()):
        self.process = subprocess.Popen(list(prefix) + [binary, "--database", db, "--listen",
                                                        "127.0.0.1:0"],
                                        stdout=subprocess.PIPE, stderr=stderr, text=True,
                                        env=env)
        line = self.process.stdout.readline().strip()
        m = re.search(r":(\d+)$", line)
        self.port = int(m.group(1)) if m else None
        self.first_line = line

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(30)


def make_database(binary, folder, rows=1):
    db = os.path.join(folder, "products.sqlite")
    csv = os.path.join(folder, "start.csv")
    with open(csv, "w") as f:
        f.write("barcode,name\n1,Tea\n")
        for i in range(rows - 1):
            f.write("%d,Product number %d\n" % (5_000_000 + i, i))
    subprocess.run([binary, "--database", db, "import", csv], check=True, capture_output=True)
    subprocess.run([binary, "--database", db, "user", "add", "anne"], input="secret-pass\n",
                   check=True, capture_output=True, text=True)
    return db


def lookups_while_a_write_waits(binary, folder):
    """Another process holds the write lock; an unknown barcode (to be
    recorded) is looked up, then a known one: the known one is answered while
    the lock is still held (the server waits up to several seconds for it)."""
    db = make_database(binary, folder)
    server = Server(binary, db)
    holder = sqlite3.connect(db, isolation_level=None, timeout=30)
    try:
        holder.execute("BEGIN IMMEDIATE")
        waiting = connect(server.port)
        send(waiting, b"4006381333931")
        time.sleep(0.2)  # the unknown barcode's record is under way
        try:
            got = product(fetch(server.port, b"1", deadline=4.0))
        except socket.timeout:
            got = None
        assert got == b"Tea", "no answer to a lookup while a write waited (got %r)" % got
        holder.execute("ROLLBACK")
        assert product(read_reply(waiting)) is not None, "the waiting lookup got no answer"
        waiting.close()
    finally:
        holder.close()
        server.stop()


def import_while_serving(binary, folder):
    """A CLI import of 100,000 rows while the server records a stream of
    unknown barcodes, and starting while another writer holds the lock (as
    the server does for each record): the import waits its turn and
    completes, every row stored."""
    db = make_database(binary, folder)
    csv = os.path.join(folder, "many.csv")
    rows = 100_000
    with open(csv, "w") as f:
        for i in range(rows):
            f.write("%d,Imported %d\n" % (7_000_000 + i, i))
    server = Server(binary, db)
    stop = threading.Event()
    looked_up = [0]

    def unknown_stream(offset):
        with connect(server.port) as s:
            n = 0
            while not stop.is_set() and n < 200_000:
                send(s, b"%d" % (9_000_000 + offset + n))
                read_reply(s)
                n += 1
            looked_up[0] += n

    streams = [threading.Thread(target=unknown_stream, args=(i * 1_000_000,)) for i in range(2)]
    try:
        for t in streams:
            t.start()
        time.sleep(0.3)
        holder = sqlite3.connect(db, isolation_level=None, timeout=30)
        holder.execute("BEGIN IMMEDIATE")
        holder.execute("INSERT INTO unknown_barcodes VALUES ('8000000000001', 1, 1, 1)")
        importer = subprocess.Popen([binary, "--database", db, "import", csv], text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1.0)
        holder.execute("COMMIT")
        holder.close()
        out, err = importer.communicate(timeout=300)
        done = subprocess.CompletedProcess(importer.args, importer.returncode, out, err)
        stop.set()
        for t in streams:
            t.join(60)
        assert done.returncode == 0, "import failed: %s" % done.stderr.strip()
        assert "imported %d products" % rows in done.stdout, done.stdout
        assert looked_up[0] > 0
        assert product(fetch(server.port, b"%d" % (7_000_000 + rows - 1))) == \
            b"Imported %d" % (rows - 1)
    finally:
        stop.set()
        server.stop()


def lookups_while_passwords_are_checked(binary, folder):
    """30 addresses send wrong passwords at once; a lookup sent after them is
    answered before the last of them (password checks run beside lookups)."""
    db = make_database(binary, folder)
    server = Server(binary, db)
    try:
        guesses = []
        for i in range(30):
            s = connect(server.port, "127.0.0.%d" % (i + 2))
            s.sendall(b"GET /?user=anne&pwd=guess%d&barcode=1&desc=Tea HTTP/1.1\r\n"
                      b"Host: x\r\n\r\n" % i)
            guesses.append(s)
        replies = {}
        lookup_at = [None]

        def collect(i, s):
            replies[i] = (read_reply(s), time.monotonic())

        readers = [threading.Thread(target=collect, args=(i, s)) for i, s in enumerate(guesses)]
        for t in readers:
            t.start()
        reply = fetch(server.port, b"1")
        lookup_at[0] = time.monotonic()
        assert product(reply) == b"Tea", reply
        for t in readers:
            t.join(DEADLINE)
        checked = [at for r, at in replies.values() if b"UNAUTHORISED" in r]
        busy = [r for r, at in replies.values() if r.startswith(b"HTTP/1.1 503")]
        assert len(checked) + len(busy) == 30, "not every guess was answered"
        assert checked, "no password was checked"
        assert lookup_at[0] < max(checked), "the lookup waited for every password check"
        for s in guesses:
            s.close()
    finally:
        server.stop()


def damaged_database_refused(binary, folder):
    """A damaged file: the server says so and does not start."""
    db = make_database(binary, folder, rows=20_000)
    with sqlite3.connect(db) as c:  # every page into the file itself
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    size = os.path.getsize(db)
    with open(db, "r+b") as f:
        for offset in range(4096 * 3, size - 4096, 4096 * 7):
            f.seek(offset + 100)
            f.write(os.urandom(600))
    server = Server(binary, db, stderr=subprocess.PIPE)
    try:
        err = server.process.stderr.read() if server.port is None else ""
        assert server.port is None, "served a damaged database: %s" % server.first_line
        assert server.process.wait(30) != 0
        assert "damaged" in err, err
    finally:
        server.stop()


def read_only_database_warned(binary, folder):
    """A database the server cannot write: a warning at start, lookups served."""
    db = make_database(binary, folder)
    prefix = ()
    if os.geteuid() == 0:  # root writes read-only files: make the file's mount read-only
        prefix = ("unshare", "--mount", "sh", "-c",
                  'mount --bind -o ro "$0" "$0" && exec "$@"', db)
    else:
        os.chmod(db, 0o444)
    server = Server(binary, db, stderr=subprocess.PIPE, prefix=prefix)
    try:
        assert server.port is not None, "did not serve: %s" % server.first_line
        assert product(fetch(server.port, b"1")) == b"Tea"
        server.stop()
        err = server.process.stderr.read()
        assert "cannot be written" in err, "no warning: %r" % err
    finally:
        server.stop()


def no_password_in_debug_log(binary, folder):
    """Qt's debug logging on: still no password in the log."""
    db = make_database(binary, folder)
    log = os.path.join(folder, "server.log")
    env = dict(os.environ, QT_LOGGING_RULES="*.debug=true")
    with open(log, "w") as err:
        server = Server(binary, db, env=env, stderr=err)
        try:
            reply = fetch(server.port, b"user=anne&pwd=Sesame4711&barcode=1&desc=Tea")
            assert b"UNAUTHORISED" in reply, reply
        finally:
            server.stop()
    text = open(log, errors="replace").read()
    assert "Sesame4711" not in text, [l for l in text.splitlines() if "Sesame4711" in l][:3]


def memory(pid):
    status = open("/proc/%d/status" % pid).read()
    return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1))


def memory_returns_after_a_crowd(binary, folder):
    """512 connections each holding most of a request's 128 KiB bound, then
    gone: the server's memory comes back near where it rested."""
    db = make_database(binary, folder)
    server = Server(binary, db)
    crowd = []
    try:
        for _ in range(20):
            assert product(fetch(server.port, b"1")) == b"Tea"
        resting = memory(server.process.pid)
        filler = b"GET /?1 HTTP/1.1\r\nX-Filler: " + b"x" * (120 * 1024)
        for _ in range(512):
            s = connect(server.port)
            s.sendall(filler)
            crowd.append(s)
        time.sleep(1.0)
        peak = memory(server.process.pid)
        for s in crowd:
            s.close()
        crowd = []
        assert product(fetch(server.port, b"1")) == b"Tea"
        after = peak
        end = time.monotonic() + 10
        while time.monotonic() < end:
            time.sleep(0.5)
            after = memory(server.process.pid)
            if after < resting + 32 * 1024:
                break
        print("  RSS at rest %d KiB, with the crowd %d KiB, after it %d KiB"
              % (resting, peak, after))
        assert after < resting + 32 * 1024, "memory kept after the crowd went"
    finally:
        for s in crowd:
            s.close()
        server.stop()


SCENARIOS = [lookups_while_a_write_waits, import_while_serving,
             lookups_while_passwords_are_checked, damaged_database_refused,
             read_only_database_warned, no_password_in_debug_log, memory_returns_after_a_crowd]


def main():
    binary = sys.argv[1]
    only = sys.argv[2:]
    failed = []
    for scenario in SCENARIOS:
        if only and scenario.__name__ not in only:
            continue
        with tempfile.TemporaryDirectory() as folder:
            try:
                scenario(binary, folder)
                print("PASS %s" % scenario.__name__, flush=True)
            except Exception as e:  # noqa: BLE001 - every scenario runs, each failure is told
                failed.append(scenario.__name__)
                print("FAIL %s: %s" % (scenario.__name__, e), flush=True)
    if failed:
        print("failed: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
