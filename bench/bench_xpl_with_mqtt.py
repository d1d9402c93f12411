#!/usr/bin/env python3
"""Do the MQTT and webhook outputs slow the xPL path? A record written to the
headless program's standard input until its trigger reaches an independent
listener through the hub (median and p99), without MQTT, with --mqtt to
Debian's mosquitto, and with MQTT plus a dead --webhook (nothing listens on
its port), all on 127.0.0.1. Figures are printed, never asserted.
Usage: bench_xpl_with_mqtt.py WEDGECAST WEDGECAST_HUB [--scans N]"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness as h  # noqa: E402

RECORD = h.record("000000004711081502", "E13", "4006381333931")


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_broker(procs):
    port = free_tcp_port()
    conf = os.path.join(procs.tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
    procs.start(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return port
        time.sleep(0.05)
    h.fail("mosquitto did not start")


def latencies(program, hub, scans, mqtt, dead_webhook):
    with h.Processes() as procs:
        port = h.free_udp_port()
        h.start_hub(procs, hub, port)
        _, lines = h.start_listener(procs, port, "none", timeout=600)
        args = [program, "--headless", "--xpl-interface", "127.0.0.1", "--xpl-port", str(port),
                "--config-dir", procs.tmp]
        if mqtt:
            args += ["--mqtt", "mqtt://127.0.0.1:%d" % start_broker(procs)]
        if dead_webhook:
            args += ["--webhook", "http://127.0.0.1:%d/hook" % free_tcp_port()]
        subprocess.run([program, "config", "--config-dir", procs.tmp, "server", ""],
                       capture_output=True, timeout=30)  # no product lookups
        env = dict(os.environ, QT_LOGGING_RULES="*.info=false")
        prog = procs.start(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        time.sleep(1)  # heartbeats and the broker connection settle
        while lines.next(0.1) is not None:
            pass
        got = []
        for _ in range(scans):
            start = time.monotonic()
            prog.stdin.write((RECORD + "\n").encode())
            prog.stdin.flush()
            while True:
                line = lines.next(10)
                if line is None:
                    h.fail("a trigger did not arrive")
                if '"barcode.basic"' in line:
                    break
            got.append((time.monotonic() - start) * 1e6)
        prog.stdin.close()
        prog.wait(30)
        return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("hub")
    ap.add_argument("--scans", type=int, default=300)
    a = ap.parse_args()
    if shutil.which("mosquitto") is None:
        print("mosquitto is not installed: nothing measured")
        return
    for name, mqtt, dead in (("xPL only", False, False), ("xPL with MQTT on", True, False),
                             ("xPL, MQTT, dead webhook", True, True)):
        values = sorted(latencies(a.program, a.hub, a.scans, mqtt, dead))
        p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
        print("%-42s median %7.0f us   p99 %7.0f us   (%d scans)" %
              ("record to trigger, " + name, statistics.median(values), p99, len(values)))


if __name__ == "__main__":
    main()
