#!/usr/bin/env python3
"""A minimal, independent xPL listener for end-to-end tests.

Registers with an xPL hub on 127.0.0.1 by sending its own hbeat.app, then
prints every message it receives as one JSON object per line on standard
output. The first line is {"ready": PORT} once the hub has relayed its own
heartbeat back. Exits after --count messages matching --schema, or after
--timeout seconds. Written from the public xPL protocol description only.
"""
import argparse
import json
import socket
import sys
import time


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hub-port", type=int, required=True)
    ap.add_argument("--schema", default="barcode.basic")
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--source", default="acme-listen.e2e")
    args = ap.parse_args()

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
