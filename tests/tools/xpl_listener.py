#!/usr/bin/env python3
"""A minimal, independent xPL listener for end-to-end tests.

Registers with an xPL hub on 127.0.0.1 by sending its own hbeat.app, then
prints every message it receives as one JSON object per line on standard
output. The first line is {"ready": PORT} once the hub has relayed its own
heartbeat back. Exits after --count messages matching --schema, or after
--timeout seconds. Written from the public xPL protocol description only.

With --listen ADDR:PORT it registers nowhere: it binds the xPL port itself
and hears the segment's broadcasts directly, as the hub of another host on the
network does. Each message then also names the address it came from and the
address it was sent to. Lines on standard input, each a JSON string holding a
whole datagram, are sent to --send-to (broadcast allowed), from --send-from when
given (a limited broadcast to 255.255.255.255 needs a source address where the
host has no default route).
"""
import argparse
import json
import os
import select
import socket
import sys
import time

# Linux's IP_PKTINFO (Python's socket module lacks the name): hands each
# datagram's destination address to recvmsg.
IP_PKTINFO = 8


def parse(datagram):
    lines = datagram.decode("utf-8", "replace").replace("\r", "").split("\n")
    try:
        msg_type = lines[0].strip().lower()
        assert lines[1] == "{"
        i = 2
        header = {}
        while lines[i] != "}":
            name, _, value = lines[i].partition("=")
            header[name.lower()] = value
            i += 1
        schema = lines[i + 1].strip().lower()
        assert lines[i + 2] == "{"
        i += 3
        body = []
        while lines[i] != "}":
            name, _, value = lines[i].partition("=")
            body.append([name.lower(), value])
            i += 1
    except (IndexError, AssertionError):
        return None
    return {"type": msg_type, "source": header.get("source", ""),
            "target": header.get("target", ""), "hop": header.get("hop", ""),
            "schema": schema, "body": body}


def heartbeat(source, port):
    return ("xpl-stat\n{\nhop=1\nsource=%s\ntarget=*\n}\nhbeat.app\n{\n"
            "interval=1\nport=%d\nremote-ip=127.0.0.1\n}\n" % (source, port)).encode()


def address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def receive(sock):
    """One datagram, where it came from and the address it was sent to."""
    data, ancillary, _, sender = sock.recvmsg(65535, socket.CMSG_SPACE(12))
    destination = ""
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            destination = socket.inet_ntoa(value[8:12])  # in_pktinfo.ipi_addr
    return data, sender[0], destination


def listen_directly(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    sock.bind(address(args.listen))
    send_to = address(args.send_to) if args.send_to else None
    out = sock
    if args.send_from:
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        out.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        out.bind((args.send_from, 0))
    print(json.dumps({"ready": sock.getsockname()[1]}), flush=True)
    stdin = sys.stdin.fileno()
    inputs = [sock, stdin]
    pending = b""
    deadline = time.monotonic() + args.timeout
    matched = 0
    while time.monotonic() < deadline:
        readable, _, _ = select.select(inputs, [], [], max(0.05, deadline - time.monotonic()))
        if stdin in readable:
            chunk = os.read(stdin, 65536)
            if not chunk:
                inputs.remove(stdin)
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                if send_to and line.strip():
                    out.sendto(json.loads(line).encode(), send_to)
        if sock not in readable:
            continue
        data, sender, destination = receive(sock)
        msg = parse(data)
        if msg is None or msg["source"] == args.source:
            continue
        msg.update({"from": sender, "to": destination})
        print(json.dumps(msg), flush=True)
        if msg["schema"] == args.schema:
            matched += 1
            if matched >= args.count:
                return 0
    print(json.dumps({"timeout": True}), flush=True)
    return 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hub-port", type=int)
    ap.add_argument("--listen", metavar="ADDR:PORT")
    ap.add_argument("--send-to", metavar="ADDR:PORT")
    ap.add_argument("--send-from", metavar="ADDR")
    ap.add_argument("--schema", default="barcode.basic")
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--source", default="acme-listen.e2e")
    args = ap.parse_args()
    if args.listen:
        return listen_directly(args)
    if args.hub_port is None:
        ap.error("either --hub-port or --listen is needed")

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    hub = ("127.0.0.1", args.hub_port)
    deadline = time.monotonic() + args.timeout
    ready = False
    matched = 0
    next_beat = 0.0
    while time.monotonic() < deadline:
        now = time.monotonic()
        if now >= next_beat:
            sock.sendto(heartbeat(args.source, port), hub)
            next_beat = now + (30 if ready else 0.5)
        sock.settimeout(max(0.05, min(next_beat, deadline) - time.monotonic()))
        try:
            data, _ = sock.recvfrom(65535)
        except socket.timeout:
            continue
        msg = parse(data)
        if msg is None:
            continue
        if not ready and msg["source"] == args.source and msg["schema"] == "hbeat.app":
            ready = True
            print(json.dumps({"ready": port}), flush=True)
            continue
        if msg["source"] == args.source:
            continue
        print(json.dumps(msg), flush=True)
        if msg["schema"] == args.schema:
            matched += 1
            if matched >= args.count:
                return 0
    print(json.dumps({"timeout": True, "ready": ready}), flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
