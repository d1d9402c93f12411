#!/usr/bin/env python3
"""Headless end to end: records on standard input become barcode.basic
triggers at an independent listener, through the project's hub; end of input
and SIGTERM both end the program cleanly with a heartbeat end."""
import signal
import socket
import subprocess
import sys
import time

import harness as h


def run(program, hub_binary, stop_by_signal):
    with h.Processes() as procs:
        port = h.free_udp_port()
        h.start_hub(procs, hub_binary, port)
        listener, lines = h.start_listener(procs, port, "hbeat.end")
        prog = procs.start([program, "--headless", "--xpl-interface", "127.0.0.1",
                            "--xpl-port", str(port), "--config-dir", procs.tmp],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        records = [h.record("000000004711081502", "E13", "4006381333931"),
                   h.record("000000004711081502", "UA2", "036000291452"),
                   "  73513537  "]
        prog.stdin.write(("\n".join(records) + "\n").encode())
        prog.stdin.flush()
        if stop_by_signal:
            # Wait until the program has started and sent its triggers, then stop it.
            got = h.messages(lines, "barcode.basic", 20)
            time.sleep(0.5)
            prog.send_signal(signal.SIGTERM)
        else:
            got = []
            prog.stdin.close()
        got += h.messages(lines, "hbeat.end", 30)
        h.check(prog.wait(20) == 0, "program exit code %s" % prog.returncode)

        triggers = [m for m in got if m["schema"] == "barcode.basic"]
        h.check(len(triggers) == 3, "expected 3 triggers, got %s" % triggers)
        expected = [[["barcode", "4006381333931"], ["symbol", "E13"]],
                    [["barcode", "036000291452"], ["symbol", "UA2"]],
                    [["barcode", "73513537"], ["symbol", "E08"]]]
        for trig, body in zip(triggers, expected):
            h.check(trig["type"] == "xpl-trig" and trig["target"] == "*",
                    "not an xpl-trig to *: %s" % trig)
            h.check(trig["source"].startswith("orven-skando."), "source %s" % trig["source"])
            h.check(trig["body"] == body, "body %s, expected %s" % (trig["body"], body))
        end = got[-1]
        h.check(end["source"] == triggers[0]["source"], "hbeat.end from %s" % end["source"])
        stored = open(procs.tmp + "/source.cfg", "rb").read()
        h.check(stored.endswith(b"\r\n") and stored.decode().strip().lower() == end["source"],
                "source.cfg holds %r" % stored)


def send_to_hub(port, text):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(text.encode(), ("127.0.0.1", port))


def rename(program, hub_binary):
    """A configuration tool renames the running program; source.cfg follows and
    the next start uses the new name."""
    with h.Processes() as procs:
        port = h.free_udp_port()
        h.start_hub(procs, hub_binary, port)
        listener, lines = h.start_listener(procs, port, "hbeat.end", count=3)
        args = [program, "--headless", "--xpl-interface", "127.0.0.1", "--xpl-port", str(port),
                "--config-dir", procs.tmp]
        prog = procs.start(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        beat = h.messages(lines, "hbeat.app", 20)[-1]
        old = beat["source"]
        send_to_hub(port, "xpl-cmnd\n{\nhop=1\nsource=acme-tool.e2e\ntarget=%s\n}\n"
                          "config.response\n{\nnewconf=garage-2\n}\n" % old)
        got = h.messages(lines, "hbeat.end", 20)  # goodbye under the old name
        h.check(got[-1]["source"] == old, "hbeat.end from %s" % got[-1]["source"])
        cfg = procs.tmp + "/source.cfg"
        deadline = time.monotonic() + 5
        while open(cfg, "rb").read() != b"ORVEN-SKANDO.garage-2\r\n" and time.monotonic() < deadline:
            time.sleep(0.05)
        stored = open(cfg, "rb").read()
        h.check(stored == b"ORVEN-SKANDO.garage-2\r\n", "source.cfg holds %r" % stored)
        prog.stdin.close()
        h.check(prog.wait(20) == 0, "program exit code %s" % prog.returncode)
        got = h.messages(lines, "hbeat.end", 20)  # the first run's goodbye, under the new name
        h.check(got[-1]["source"] == "orven-skando.garage-2", "hbeat.end from %s" % got[-1])

        prog = procs.start(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        beats = h.messages(lines, "hbeat.app", 20)
        h.check(beats[-1]["source"] == "orven-skando.garage-2",
                "after a restart heartbeats come from %s" % beats[-1]["source"])
        prog.stdin.close()
        prog.wait(20)


def triggers_of(program, hub_binary, records, layout=None):
    """The trigger bodies that `records` give, typed on standard input or
    replayed from the capture of a reader with the given keyboard layout (with
    a second reader that is no input device, which is reported and left out)."""
    from_reader = layout is not None
    with h.Processes() as procs:
        port = h.free_udp_port()
        h.start_hub(procs, hub_binary, port)
        listener, lines = h.start_listener(procs, port, "hbeat.end")
        args = [program, "--headless", "--xpl-interface", "127.0.0.1", "--xpl-port", str(port),
                "--config-dir", procs.tmp]
        if from_reader:
            path = procs.tmp + "/scan.events"
            with open(path, "wb") as f:
                f.write(h.capture(records, layout=layout))
            args += ["--input", path, "--input", "/dev/null", "--input-layout", layout]
        prog = procs.start(args, stdin=subprocess.DEVNULL if from_reader else subprocess.PIPE,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not from_reader:
            prog.stdin.write(("\n".join(records) + "\n").encode())
            prog.stdin.close()
        got = h.messages(lines, "hbeat.end", 30)
        h.check(prog.wait(20) == 0, "program exit code %s" % prog.returncode)
        errors = prog.stderr.read().decode()
        if from_reader:
            h.check("wedgecast: input /dev/null: not an input device" in errors,
                    "no clear line for /dev/null: %r" % errors)
        return [m["body"] for m in got if m["schema"] == "barcode.basic"]


def reader_capture(program, hub_binary):
    records = [h.record("000000004711081502", "E13", "4006381333931"),
               h.record("000000004711081502", "UA2", "036000291452"),
               "  73513537  "]
    typed = triggers_of(program, hub_binary, records)
    h.check(len(typed) == 3, "expected 3 triggers from standard input, got %s" % typed)
    for layout in ("us", "de", "fr"):
        replayed = triggers_of(program, hub_binary, records, layout)
        h.check(replayed == typed, "the capture of a %s reader gave %s, standard input %s"
                % (layout, replayed, typed))
    for option, value in (("--input-terminator", "x"), ("--input-layout", "de:"),
                          ("--input-debounce", "-5")):
        bad = subprocess.run([program, "--headless", "--xpl-interface", "127.0.0.1", option, value],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        h.check(bad.returncode != 0 and option.encode() in bad.stderr,
                "%s %s: exit %s, %r" % (option, value, bad.returncode, bad.stderr))


def main():
    program, hub_binary = sys.argv[1], sys.argv[2]
    for by_signal in (False, True):
        run(program, hub_binary, by_signal)
        print("ok: headless, stopped by %s" % ("SIGTERM" if by_signal else "end of input"))
    rename(program, hub_binary)
    print("ok: a remote rename is followed by source.cfg and kept across a restart")
    reader_capture(program, hub_binary)
    print("ok: the replayed captures of us, de and fr readers give the triggers of the same "
          "records typed")
    print("4 passed, 0 failed")


if __name__ == "__main__":
    main()
