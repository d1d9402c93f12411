"""Shared pieces of the end-to-end tests: free loopback ports, the project's
hub, the independent listener and the program, each a real process, all on
127.0.0.1 (or in network namespaces a test makes itself) and all ended when
the test ends."""
import json
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LISTENER = os.path.join(HERE, "..", "tools", "xpl_listener.py")
ENCODER_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-"


def encode_field(text):
    """A field as the reader types it (written apart from the program's decoder)."""
    data = [b ^ 67 for b in text.encode("latin-1")]
    out = ""
    for i in range(0, len(data), 3):
        group = data[i:i + 3]
        n = len(group)
        group += [0] * (3 - n)
        bits = (group[0] << 16) | (group[1] << 8) | group[2]
        out += "".join(ENCODER_ALPHABET[(bits >> (18 - 6 * c)) & 63] for c in range(n + 1))
    return out


def record(serial, symbology, barcode):
    return "." + ".".join(encode_field(f) for f in (serial, symbology, barcode)) + "."


# Keys of a US, a German and a French keyboard (linux/input-event-codes.h,
# written from the layouts' key caps) and whether Shift is needed: enough for
# every character a reader record holds.
KEY_ENTER, KEY_LEFTSHIFT, EV_SYN, EV_KEY, EV_MSC = 28, 42, 0, 1, 4


def layout_keys(rows, digits_shifted, extra):
    keys = {}
    for chars, first in rows:
        for offset, ch in enumerate(chars):
            keys[ch] = (first + offset, False)
            keys[ch.upper()] = (first + offset, True)
    for offset, ch in enumerate("1234567890"):
        keys[ch] = (2 + offset, digits_shifted)
    keys[" "] = (57, False)
    keys.update(extra)
    return keys


LAYOUT_KEYS = {
    "us": layout_keys((("qwertyuiop", 16), ("asdfghjkl", 30), ("zxcvbnm", 44)), False,
                      {".": (52, False), "+": (13, True), "-": (12, False)}),
    # QWERTZ: y and z swapped; + and - have keys of their own.
    "de": layout_keys((("qwertzuiop", 16), ("asdfghjkl", 30), ("yxcvbnm", 44)), False,
                      {".": (52, False), "+": (27, False), "-": (53, False)}),
    # AZERTY: digits need Shift; - is on the 6, the dot is Shift and ;.
    "fr": layout_keys((("azertyuiop", 16), ("qsdfghjklm", 30), ("wxcvbn", 44)), True,
                      {".": (51, True), "+": (13, True), "-": (7, False)}),
}


def capture(records, start=1000.0, layout="us"):
    """Raw 64-bit struct input_event records of a reader with the given
    keyboard layout typing each record and Enter."""
    keys = LAYOUT_KEYS[layout]
    out = bytearray()
    t = [start]

    def event(etype, code, value):
        sec = int(t[0])
        out.extend(struct.pack("=qqHHi", sec, int((t[0] - sec) * 1e6), etype, code, value))
        t[0] += 0.0002

    def key(code, value):
        event(EV_MSC, 4, 0x70000 + code)
        event(EV_KEY, code, value)
        event(EV_SYN, 0, 0)

    for text in records:
        for ch in text + "\n":
            code, shift = (KEY_ENTER, False) if ch == "\n" else keys[ch]
            if shift:
                key(KEY_LEFTSHIFT, 1)
            key(code, 1)
            key(code, 0)
            if shift:
                key(KEY_LEFTSHIFT, 0)
    return bytes(out)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Processes:
    """Starts processes and ends every one of them on exit."""

    def __init__(self):
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="wedgecast-e2e-")
        os.chmod(self.tmp, 0o700)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, args, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", None)
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p


class Lines:
    """Reads a process's standard output in the background, line by line."""

    def __init__(self, stream):
        self.q = queue.Queue()
        t = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        t.start()

    def _pump(self, stream):
        for line in iter(stream.readline, b""):
            self.q.put(line.decode("utf-8", "replace").rstrip("\n"))
        self.q.put(None)

    def next(self, timeout):
        try:
            return self.q.get(timeout=timeout)
        except queue.Empty:
            return None


def start_hub(procs, hub_binary, port):
    hub = procs.start([hub_binary, "--xpl-interface", "127.0.0.1", "--xpl-port", str(port)],
                      stdout=subprocess.DEVNULL)
    time.sleep(0.2)
    if hub.poll() is not None:
        fail("hub exited at once with code %s" % hub.returncode)
    return hub


def start_listener(procs, hub_port, schema, count=1, timeout=60):
    p = procs.start([sys.executable, LISTENER, "--hub-port", str(hub_port), "--schema", schema,
                     "--count", str(count), "--timeout", str(timeout)])
    lines = Lines(p.stdout)
    first = lines.next(15)
    if first is None or "ready" not in json.loads(first) or json.loads(first).get("timeout"):
        fail("the listener did not register with the hub: %r" % first)
    return p, lines


def messages(lines, until_schema, timeout):
    """Messages the listener prints, up to and including one of `until_schema`."""
    return messages_until(lines, lambda msg: msg.get("schema") == until_schema,
                          until_schema + " message", timeout)


def messages_until(lines, wanted, what, timeout):
    """Messages the listener prints, up to and including the first `wanted` one."""
    got = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = lines.next(max(0.1, deadline - time.monotonic()))
        if line is None:
            break
        msg = json.loads(line)
        if "timeout" in msg:
            break
        got.append(msg)
        if wanted(msg):
            return got
    fail("no %s arrived; got %s" % (what, json.dumps(got)))


def fail(why):
    print("FAIL: " + why, flush=True)
    sys.exit(1)


def check(condition, why):
    if not condition:
        fail(why)


class Output:
    """Collects what a process writes to a stream, in the background."""

    def __init__(self, fd):
        self.data = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, args=(fd,), daemon=True).start()

    def _pump(self, fd):
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def wait_for(self, wanted, timeout=20, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.data.count(wanted) >= count:
                    return self.data
            time.sleep(0.05)
        fail("%r never came; got %r" % (wanted, self.data))
