#!/usr/bin/env python3
"""Desktop end to end under a virtual X server: a record typed into the real
window becomes a barcode.basic trigger at an independent listener; the tray
icon docks in a real tray; minimising hides the window and a left click on the
icon brings it back; closing the window ends the program with a heartbeat end.
A screenshot is kept as an artefact."""
import os
import re
import subprocess
import sys
import time

import harness as h


def x(*args, timeout=15):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)


def wait_for(what, probe, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = probe()
        if result:
            return result
        time.sleep(0.1)
    h.fail("timed out waiting for " + what)


def free_display():
    for n in range(70, 200):
        if not os.path.exists("/tmp/.X%d-lock" % n) and \
                not os.path.exists("/tmp/.X11-unix/X%d" % n):
            return n
    h.fail("no free X display number")


def visible_window():
    r = x("xdotool", "search", "--onlyvisible", "--name", "^CueCat  ")
    return r.stdout.split()[0] if r.returncode == 0 and r.stdout.strip() else None


def tray_icon_geometry():
    """Absolute geometry of our icon window docked inside the tray's panel."""
    tree = x("xwininfo", "-root", "-tree").stdout
    in_panel = False
    for line in tree.splitlines():
        if '("panel" "trayer")' in line:
            in_panel = True
        elif in_panel and '("wedgecast" "wedgecast")' in line:
            m = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if m:
                w, hgt, ax, ay = map(int, m.groups())
                return ax + w // 2, ay + hgt // 2
    return None


def main():
    program, hub_binary, artefacts = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(artefacts, exist_ok=True)
    with h.Processes() as procs:
        display = free_display()
        env = dict(os.environ, DISPLAY=":%d" % display, XDG_RUNTIME_DIR=procs.tmp)
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("WAYLAND_DISPLAY", None)
        os.environ.update(DISPLAY=env["DISPLAY"])
        procs.start(["Xvfb", ":%d" % display, "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("Xvfb", lambda: os.path.exists("/tmp/.X11-unix/X%d" % display))
        wait_for("the X server", lambda: x("xdpyinfo").returncode == 0)
        procs.start(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
        procs.start(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                     "--width", "200", "--height", "32"], env=env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the tray", lambda: '("panel" "trayer")' in x("xwininfo", "-root", "-tree").stdout)

        port = h.free_udp_port()
        h.start_hub(procs, hub_binary, port)
        listener, lines = h.start_listener(procs, port, "hbeat.end")
        reader = os.path.join(procs.tmp, "reader.fifo")
        os.mkfifo(reader, 0o600)
        prog = procs.start([program, "--xpl-interface", "127.0.0.1", "--xpl-port", str(port),
                            "--config-dir", procs.tmp, "--input", reader], env=env,
                           stdout=subprocess.DEVNULL)

        window = wait_for("the window", visible_window)
        icon = wait_for("the tray icon to dock", tray_icon_geometry)
        print("ok: window %s shown, tray icon docked at %s" % (window, icon))

        x("xdotool", "windowactivate", "--sync", window)
        x("xdotool", "type", "--delay", "5", h.record("000000004711081502", "E13", "4006381333931"))
        x("xdotool", "key", "Return")
        got = h.messages(lines, "barcode.basic", 15)
        trig = got[-1]
        h.check(trig["type"] == "xpl-trig" and trig["target"] == "*", "trigger %s" % trig)
        h.check(trig["body"] == [["barcode", "4006381333931"], ["symbol", "E13"]],
                "body %s" % trig["body"])
        print("ok: typed record arrived as %s" % trig["body"])
        with open(reader, "wb") as fifo:
            fifo.write(h.capture([h.record("000000004711081502", "UA2", "036000291452")]))
        got += h.messages(lines, "barcode.basic", 15)
        h.check(got[-1]["body"] == [["barcode", "036000291452"], ["symbol", "UA2"]],
                "body from the reader %s" % got[-1]["body"])
        print("ok: a record from a reader (--input) arrived as %s" % got[-1]["body"])
        x("import", "-window", "root", os.path.join(artefacts, "desktop-window.png"))

        x("xdotool", "windowminimize", "--sync", window)
        wait_for("the window to hide", lambda: visible_window() is None)
        x("xdotool", "mousemove", str(icon[0]), str(icon[1]), "click", "1")
        wait_for("a left click on the icon to restore the window", visible_window)
        print("ok: minimise hides, a left click on the tray icon restores")

        x("xdotool", "windowactivate", "--sync", window)
        x("xdotool", "key", "alt+F4")
        got += h.messages(lines, "hbeat.end", 15)
        h.check(prog.wait(15) == 0, "program exit code %s" % prog.returncode)
        h.check(got[-1]["source"] == trig["source"], "hbeat.end from %s" % got[-1]["source"])
        print("ok: closing the window ends the program with a heartbeat end")
    print("5 passed, 0 failed")


if __name__ == "__main__":
    main()
