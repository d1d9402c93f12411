#!/usr/bin/env python3
"""The program and its hub on a real network segment, seen from another host.

Two network namespaces made by this test are joined by a veth pair on
198.51.100.0/24 (a documentation range); both ends sit inside the namespaces,
which have no other interface than their loopback and no default route, so
nothing leaves them. The hub and the headless program run in one namespace
with their default network settings: they pick the namespace's address and
its broadcast address themselves. An independent listener in the other
namespace hears the segment's broadcasts on the xPL port, as the hub of a
second host would, and sends a configuration tool's rename back across it.

Needs root and iproute2; exits with SKIP (77) where namespaces cannot be made.
"""
import atexit
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import harness as h

SKIP = 77
NET = "198.51.100."
HOST_A, HOST_B, BROADCAST = NET + "1", NET + "2", NET + "255"
XPL_PORT = 3865  # the program's default, free in namespaces of our own
NAMESPACE = re.compile(r"^wc-seg-[ab]-(\d+)$")
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def skip(why):
    print("SKIP: " + why, flush=True)
    sys.exit(SKIP)


def ip(*args, check=True):
    result = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20)
    if check and result.returncode != 0:
        h.fail("ip %s: %s" % (" ".join(args), result.stderr.strip()))
    return result


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


class Segment:
    """Two namespaces joined by a veth pair; deleting them deletes the pair."""

    def __init__(self):
        tag = str(os.getpid())
        self.namespaces = ["wc-seg-a-" + tag, "wc-seg-b-" + tag]
        self.links = ["wcsa" + tag, "wcsb" + tag]
        self.made = []

    def __enter__(self):
        atexit.register(self.close)
        self._remove_stale()
        for ns in self.namespaces:
            result = ip("netns", "add", ns, check=False)
            if result.returncode != 0:
                self.close()
                skip("cannot make a network namespace: " + result.stderr.strip())
            self.made.append(ns)
        # Each end is created directly inside its namespace: neither ever
        # exists beside the machine's own interfaces.
        result = ip("link", "add", self.links[0], "netns", self.namespaces[0], "type", "veth",
                    "peer", "name", self.links[1], "netns", self.namespaces[1], check=False)
        if result.returncode != 0:
            self.close()
            skip("cannot make a veth pair: " + result.stderr.strip())
        for ns, link, addr in zip(self.namespaces, self.links, (HOST_A, HOST_B)):
            ip("-n", ns, "addr", "add", addr + "/24", "brd", "+", "dev", link)
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "link", "set", link, "up")
        self._check_sealed()
        self._wait_for_carrier()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        while self.made:
            ip("netns", "del", self.made.pop(), check=False)

    def start(self, procs, ns, args, **kw):
        """A process inside `ns`, killed should this test die without ending it."""
        return procs.start(["ip", "netns", "exec", ns, *args],
                           preexec_fn=lambda: LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL), **kw)

    def _remove_stale(self):
        # Namespaces of an earlier run that was killed before it could delete them.
        for line in ip("netns", "list").stdout.splitlines():
            name = line.split()[0] if line.split() else ""
            match = NAMESPACE.match(name)
            if match and not alive(int(match.group(1))):
                ip("netns", "del", name, check=False)

    def _check_sealed(self):
        root = ip("-o", "link", "show").stdout
        h.check(not any(link + "@" in root or link + ":" in root for link in self.links),
                "a veth end is in the machine's own namespace")
        for ns, link in zip(self.namespaces, self.links):
            names = sorted(re.findall(r"^\d+: ([^:@]+)", ip("-n", ns, "-o", "link", "show").stdout,
                                      re.M))
            h.check(names == sorted(["lo", link]), "%s holds %s" % (ns, names))
            routes = ip("-n", ns, "-4", "route", "show").stdout.strip()
            h.check(routes.startswith(NET + "0/24 ") and len(routes.splitlines()) == 1,
                    "%s routes elsewhere: %r" % (ns, routes))

    def _wait_for_carrier(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            states = [ip("-n", ns, "-o", "link", "show", link).stdout
                      for ns, link in zip(self.namespaces, self.links)]
            if all("LOWER_UP" in s and "NO-CARRIER" not in s for s in states):
                return
            time.sleep(0.05)
        h.fail("the veth pair did not come up")


def first_line(lines, what, timeout=15):
    line = lines.next(timeout)
    h.check(line is not None, "%s printed nothing" % what)
    return line


def run(program, hub_command, hub_address, tool_broadcast):
    with Segment() as seg, h.Processes() as procs:
        a, b = seg.namespaces
        hub = seg.start(procs, a, hub_command)
        started = first_line(h.Lines(hub.stdout), "the hub")
        h.check("relaying on %s port %d" % (hub_address, XPL_PORT) in started,
                "the hub says %r" % started)

        listener = seg.start(procs, b, [sys.executable, h.LISTENER,
                                        "--listen", "0.0.0.0:%d" % XPL_PORT,
                                        "--send-to", "%s:%d" % (tool_broadcast, XPL_PORT),
                                        "--send-from", HOST_B,
                                        "--schema", "hbeat.end", "--count", "2",
                                        "--timeout", "120"],
                             stdin=subprocess.PIPE)
        lines = h.Lines(listener.stdout)
        h.check("ready" in json.loads(first_line(lines, "the listener")), "listener not ready")

        # The program's own choice: no --xpl-interface, --xpl-broadcast or --xpl-port.
        prog = seg.start(procs, a, [program, "--headless", "--config-dir", procs.tmp],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)

        beat = h.messages(lines, "hbeat.app", 20)[-1]
        old = beat["source"]
        h.check(old.startswith("orven-skando."), "heartbeat from %s" % old)
        h.check(beat["from"] == HOST_A and beat["to"] == BROADCAST,
                "heartbeat from %s to %s, expected from %s to %s"
                % (beat["from"], beat["to"], HOST_A, BROADCAST))
        h.check(["remote-ip", HOST_A] in beat["body"], "heartbeat body %s" % beat["body"])

        prog.stdin.write((h.record("000000004711081502", "E13", "4006381333931") + "\n").encode())
        prog.stdin.flush()
        trig = h.messages(lines, "barcode.basic", 20)[-1]
        h.check(trig["type"] == "xpl-trig" and trig["source"] == old and trig["target"] == "*",
                "not an xpl-trig from %s to *: %s" % (old, trig))
        h.check(trig["to"] == BROADCAST, "trigger sent to %s" % trig["to"])
        h.check(trig["body"] == [["barcode", "4006381333931"], ["symbol", "E13"]],
                "trigger body %s" % trig["body"])

        # A configuration tool on the other host renames the program; only the
        # hub beside the program can hand it this broadcast. Many xPL tools
        # broadcast to 255.255.255.255 rather than to the subnet's address.
        rename = ("xpl-cmnd\n{\nhop=1\nsource=acme-listen.e2e\ntarget=%s\n}\n"
                  "config.response\n{\nnewconf=segment-2\n}\n" % old)
        listener.stdin.write((json.dumps(rename) + "\n").encode())
        listener.stdin.flush()
        got = h.messages_until(lines, lambda m: m["schema"] == "hbeat.end",
                               "hbeat.end after the rename (did the hub relay it?)", 20)
        h.check(got[-1]["source"] == old, "hbeat.end from %s" % got[-1]["source"])
        new = "orven-skando.segment-2"
        h.messages_until(lines, lambda m: m["schema"] == "hbeat.app" and m["source"] == new,
                         "heartbeat from " + new, 20)
        cfg = os.path.join(procs.tmp, "source.cfg")
        deadline = time.monotonic() + 5
        while open(cfg, "rb").read() != b"ORVEN-SKANDO.segment-2\r\n" and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        stored = open(cfg, "rb").read()
        h.check(stored == b"ORVEN-SKANDO.segment-2\r\n", "source.cfg holds %r" % stored)

        prog.stdin.close()
        h.check(prog.wait(20) == 0, "program exit code %s" % prog.returncode)
        got = h.messages(lines, "hbeat.end", 20)
        h.check(got[-1]["source"] == new, "hbeat.end from %s" % got[-1]["source"])


def main():
    program, hub_binary = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        skip("network namespaces need root")
    if shutil.which("ip") is None:
        skip("no ip command (Debian package iproute2)")
    # SIGTERM and ^C still delete the namespaces; after a SIGKILL the processes
    # die with the test and the next run deletes what is left.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    limited = "255.255.255.255"
    by_default = ("on its default addresses", [hub_binary], HOST_A)
    on_all = ("on all interfaces", [hub_binary, "--xpl-interface", "0.0.0.0"], "0.0.0.0")
    rows = [(by_default, BROADCAST), (by_default, limited), (on_all, limited)]
    for (hub_name, hub_command, hub_address), tool_broadcast in rows:
        run(program, hub_command, hub_address, tool_broadcast)
        print("ok: the program's default interface and broadcast address across a segment "
              "(heartbeats, a trigger, a remote rename), hub %s, the other host's tool "
              "broadcasting to %s" % (hub_name, tool_broadcast), flush=True)
    print("%d passed, 0 failed" % len(rows))


if __name__ == "__main__":
    main()
