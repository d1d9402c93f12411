#!/usr/bin/env python3
"""A configuration tool on the xPL network against the real headless program
run as the package's service runs it (--xpl-remote-config safe), through the
project's hub: it reads the configuration without the password, writes it all
back (nothing changes), and its new SERVER is refused and logged with its
source, while `wedgecast config` on this machine sets SERVER at once."""
import os
import socket
import subprocess
import sys
import time

import harness as h

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xpl_listener import heartbeat, parse  # noqa: E402

TOOL = "acme-cfgtool.e2e"


class Tool:
    """A bare xPL peer: registers with the hub by its heartbeat, sends commands."""

    def __init__(self, hub_port):
        self.hub = ("127.0.0.1", hub_port)
        self.datagrams = []  # every one received, to look for the password in
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        port = self.sock.getsockname()[1]
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            self.sock.sendto(heartbeat(TOOL, port), self.hub)
            if any(m["source"] == TOOL for m in self.receive(1)):
                return
        h.fail("the hub never relayed the tool's heartbeat")

    def receive(self, seconds):
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                data = self.sock.recv(65535)
            except socket.timeout:
                continue
            self.datagrams.append(data)
            msg = parse(data)
            if msg is not None:
                got.append(msg)
        return got

    def command(self, target, schema, body):
        text = "xpl-cmnd\n{\nhop=1\nsource=%s\ntarget=%s\n}\n%s\n{\n%s}\n" % (
            TOOL, target, schema, "".join("%s=%s\n" % pair for pair in body))
        self.sock.sendto(text.encode(), self.hub)

    def current(self, target):
        self.command(target, "config.current", [("command", "request")])
        deadline = time.monotonic() + 15
        body = []
        while time.monotonic() < deadline:
            replies = [m for m in self.receive(1)
                       if m["source"] == target and m["schema"] == "config.current"]
            for reply in replies:
                body += [tuple(pair) for pair in reply["body"]]
            if body:
                return body
        h.fail("no config.current reply from %s" % target)


def config(program, folder, *args, stdin=None):
    return subprocess.run([program, "config", "--config-dir", folder, *args], input=stdin,
                          capture_output=True, timeout=30)


def main(program, hub_binary):
    with h.Processes() as procs:
        folder = os.path.join(procs.tmp, "state")
        h.check(config(program, folder, "username", "ann").returncode == 0, "username not set")
        h.check(config(program, folder, "password", "-", stdin=b"hunter2\n").returncode == 0,
                "password not set from standard input")
        port = h.free_udp_port()
        h.start_hub(procs, hub_binary, port)
        prog = procs.start([program, "--headless", "--xpl-interface", "127.0.0.1", "--xpl-port",
                            str(port), "--config-dir", folder, "--xpl-remote-config", "safe"],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        log = h.Output(prog.stderr.fileno())
        said = log.wait_for(b"running headless as ")
        source = said.split(b"running headless as ")[1].split(b";")[0].decode().lower()
        log.wait_for(b"An xPL hub relays our heartbeats")

        tool = Tool(port)
        current = tool.current(source)
        h.check(("password", "********") in current, "password not masked: %s" % current)
        h.check(all(b"hunter2" not in d for d in tool.datagrams), "the password went out")

        # Everything written back, as tools do: nothing changes.
        tool.command(source, "config.response", current)
        log.wait_for(b"Configuration from " + TOOL.encode() + b" (datagram from 127.0.0.1:")
        log.wait_for(b"changed nothing")
        # A new SERVER from the network is refused, the interval taken.
        tool.command(source, "config.response", [("server", "evil.example:80"),
                                                 ("interval", "9")])
        log.wait_for(b"changed interval; refused server")
        shown = config(program, folder, "server")
        h.check(shown.stdout == b"localhost:8780\n", "server changed: %r" % shown.stdout)
        h.check(config(program, folder, "password").stdout == b"********\n", "password lost")
        h.check(b"hunter2" not in log.data, "the password was logged")

        # This machine's config command is not held back.
        done = config(program, folder, "server", "db.lan:8780")
        h.check(done.returncode == 0 and b"running program" in done.stdout,
                "config command: %r %r" % (done.stdout, done.stderr))
        h.check(("server", "db.lan:8780") in tool.current(source), "server not in force")
        prog.stdin.close()
        h.check(prog.wait(20) == 0, "program exit code %s" % prog.returncode)
    print("PASS")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
