#!/usr/bin/env python3
"""Whole-program figures (printed, never asserted), all on 127.0.0.1:
  - start to first heartbeat on the wire, headless and desktop;
  - peak resident memory after 1000 scans, headless and desktop;
  - Return key to datagram at a listener, desktop under Xvfb.
Usage: bench_program.py WEDGECAST WEDGECAST_HUB [--rounds N]"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness as h  # noqa: E402
from e2e_desktop import start_xvfb, visible_window, wait_for, x  # noqa: E402

RECORD = h.record("000000004711081502", "E13", "4006381333931")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def drain(lines):
    while lines.next(0.05) is not None:
        pass


def first_heartbeat_ms(args, env, port, lines, procs):
    drain(lines)
    start = time.monotonic()
    prog = procs.start(args + ["--xpl-interface", "127.0.0.1", "--xpl-port", str(port),
                               "--config-dir", procs.tmp],
                       env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    while True:
        line = lines.next(10)
        if line is None:
            h.fail("no heartbeat from the program")
        if '"hbeat.app"' in line and "orven-skando" in line:
            elapsed = (time.monotonic() - start) * 1000
            break
    prog.terminate()
    prog.wait(10)
    return elapsed


def start_x(procs):
    display = start_xvfb(procs)
    env = dict(os.environ, DISPLAY=":%d" % display, XDG_RUNTIME_DIR=procs.tmp)
    env.pop("QT_QPA_PLATFORM", None)
    os.environ["DISPLAY"] = env["DISPLAY"]
    wait_for("X", lambda: x("xdpyinfo").returncode == 0)
    procs.start(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    procs.start(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                 "--width", "200", "--height", "32"], env=env, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    return env


def report(name, values, unit):
    print("%-44s median %8.2f %s  (min %.2f, max %.2f, n=%d)" %
          (name, statistics.median(values), unit, min(values), max(values), len(values)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("hub")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--scans", type=int, default=1000)
    a = ap.parse_args()
    quiet = dict(os.environ, QT_LOGGING_RULES="*.info=false")

    with h.Processes() as procs:
        env = start_x(procs)
        env["QT_LOGGING_RULES"] = "*.info=false"
        port = h.free_udp_port()
        h.start_hub(procs, a.hub, port)
        _, lines = h.start_listener(procs, port, "none", timeout=3600)

        for mode, args, e in (("headless", [a.program, "--headless"], quiet),
                              ("desktop", [a.program], env)):
            times = [first_heartbeat_ms(args, e, port, lines, procs) for _ in range(a.rounds)]
            report("start to first heartbeat, %s" % mode, times, "ms")

        # Headless: 1000 records on standard input, then peak memory.
        prog = procs.start([a.program, "--headless", "--xpl-interface", "127.0.0.1",
                            "--xpl-port", str(port), "--config-dir", procs.tmp], env=quiet,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        out = h.Lines(prog.stdout)
        prog.stdin.write(((RECORD + "\n") * a.scans).encode())
        prog.stdin.flush()
        for _ in range(a.scans):
            if out.next(30) is None:
                h.fail("headless program stopped reporting scans")
        print("%-44s %8.1f MiB" % ("peak RSS after %d scans, headless" % a.scans,
                                    peak_rss_kib(prog.pid) / 1024))
        prog.stdin.close()
        prog.wait(30)

        # Desktop: scans typed into the real window ("\r" is the Return key to
        # xdotool), then peak memory once every trigger has arrived.
        drain(lines)
        prog = procs.start([a.program, "--xpl-interface", "127.0.0.1", "--xpl-port", str(port),
                            "--config-dir", procs.tmp], env=env, stdout=subprocess.DEVNULL)
        window = wait_for("the window", visible_window)
        x("xdotool", "windowactivate", "--sync", window)
        batch = 50
        for typed in range(0, a.scans, batch):
            x("xdotool", "type", "--delay", "0", (RECORD + "\r") * min(batch, a.scans - typed),
              timeout=300)
        arrived = 0
        while arrived < a.scans:
            line = lines.next(30)
            if line is None:
                h.fail("only %d of %d desktop scans arrived" % (arrived, a.scans))
            arrived += '"barcode.basic"' in line
        print("%-44s %8.1f MiB" % ("peak RSS after %d scans, desktop" % a.scans,
                                    peak_rss_kib(prog.pid) / 1024))

        # Return to datagram: the record is typed first, then only Return is timed.
        # Starting an xdotool process costs time of its own; it is measured apart.
        latencies, spawn = [], []
        drain(lines)
        for _ in range(a.rounds * 3):
            t0 = time.monotonic()
            x("xdotool", "getmouselocation")
            spawn.append((time.monotonic() - t0) * 1000)
            x("xdotool", "type", "--delay", "0", RECORD)
            t0 = time.monotonic()
            subprocess.Popen(["xdotool", "key", "Return"])
            while True:
                line = lines.next(5)
                if line is None:
                    h.fail("no datagram after Return")
                if '"barcode.basic"' in line:
                    latencies.append((time.monotonic() - t0) * 1000)
                    break
        report("Return to datagram incl. xdotool start", latencies, "ms")
        report("  of which starting xdotool (baseline)", spawn, "ms")
        report("Return to datagram less baseline",
               [max(0.0, l - statistics.median(spawn)) for l in latencies], "ms")
        prog.terminate()
        prog.wait(10)


if __name__ == "__main__":
    main()
