#!/usr/bin/env python3
"""Desktop end to end under a virtual X server: a record typed into the real
window becomes a barcode.basic trigger at an independent listener, with its
product from a product database on loopback; the tray icon docks in a real
tray; minimising hides the window and a left click on the icon brings it back;
a second start on the same configuration folder brings the hidden window back
and ends; without a tray, minimising leaves the window minimised; closing the window ends the program with a heartbeat end. A
screenshot is kept as an artefact."""
import http.server
import json
import os
import re
import subprocess
import sys
import threading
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


LONG_PRODUCT = "Faber-Castell Grip 2001 pencil, hardness B, grey"


def start_xvfb(procs):
    """An X server on a display number it picks itself among the free ones, so
    tests running side by side never collide."""
    read_end, write_end = os.pipe()
    procs.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                 "-nolisten", "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                pass_fds=(write_end,))
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number.isdigit():
        h.fail("Xvfb did not report its display number")
    return int(number)


def start_product_database():
    """Answers every lookup with one long product name."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = ("<html><body>%s</body></html>" % LONG_PRODUCT).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def visible_window():
    r = x("xdotool", "search", "--onlyvisible", "--name", "^CueCat  ")
    return r.stdout.split()[0] if r.returncode == 0 and r.stdout.strip() else None


def program_windows(pid):
    """The program's visible windows (the main window, the docked tray icon, ...)."""
    return set(x("xdotool", "search", "--onlyvisible", "--pid", str(pid)).stdout.split())


def new_window(pid, before):
    """A visible window of the program that was not there `before`, or None."""
    added = program_windows(pid) - before
    return min(added) if added else None


def tray_up(tray):
    if tray.poll() is not None:
        h.fail("trayer exited with code %s" % tray.returncode)
    return '("panel" "trayer")' in x("xwininfo", "-root", "-tree").stdout


def window_state(window):
    """ICCCM state: Normal, Iconic (minimised) or Withdrawn (hidden)."""
    m = re.search(r"window state: (\w+)", x("xprop", "-id", window, "WM_STATE").stdout)
    return m.group(1) if m else "Withdrawn"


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
        display = start_xvfb(procs)
        env = dict(os.environ, DISPLAY=":%d" % display, XDG_RUNTIME_DIR=procs.tmp)
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("WAYLAND_DISPLAY", None)
        os.environ.update(DISPLAY=env["DISPLAY"])
        wait_for("the X server", lambda: x("xdpyinfo").returncode == 0)
        procs.start(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
        tray = procs.start(["trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                            "pixel", "--width", "200", "--height", "32"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the tray", lambda: tray_up(tray), timeout=30)

        port = h.free_udp_port()
        h.start_hub(procs, hub_binary, port)
        listener, lines = h.start_listener(procs, port, "hbeat.end")
        products = start_product_database()
        with open(os.path.join(procs.tmp, "xpl-settings.json"), "w") as settings:
            json.dump({"format": 1, "items": {
                "server": ["127.0.0.1:%d" % products.server_address[1]]}}, settings)
        reader = os.path.join(procs.tmp, "reader.fifo")
        os.mkfifo(reader, 0o600)
        args = [program, "--xpl-interface", "127.0.0.1", "--xpl-port", str(port),
                "--config-dir", procs.tmp, "--input", reader]
        prog = procs.start(args, env=env, stdout=subprocess.DEVNULL)

        window = wait_for("the window", visible_window)
        icon = wait_for("the tray icon to dock", tray_icon_geometry)
        print("ok: window %s shown, tray icon docked at %s" % (window, icon))

        x("xdotool", "windowactivate", "--sync", window)
        x("xdotool", "type", "--delay", "5", h.record("000000004711081502", "E13", "4006381333931"))
        x("xdotool", "key", "Return")
        got = h.messages(lines, "barcode.basic", 15)
        trig = got[-1]
        h.check(trig["type"] == "xpl-trig" and trig["target"] == "*", "trigger %s" % trig)
        h.check(trig["body"] == [["barcode", "4006381333931"], ["product", LONG_PRODUCT],
                                 ["symbol", "E13"]], "body %s" % trig["body"])
        print("ok: typed record arrived as %s" % trig["body"])
        before = program_windows(prog.pid)
        with open(reader, "wb") as fifo:
            fifo.write(h.capture([h.record("000000004711081502", "UA2", "036000291452")]))
        got += h.messages(lines, "barcode.basic", 15)
        h.check(got[-1]["body"] == [["barcode", "036000291452"], ["product", LONG_PRODUCT],
                                    ["symbol", "UA2"]],
                "body from the reader %s" % got[-1]["body"])
        print("ok: a record from a reader (--input) arrived as %s" % got[-1]["body"])
        x("import", "-window", "root", os.path.join(artefacts, "desktop-window.png"))

        # The reader's capture has ended: the tray icon says the reader is lost,
        # in a message of its own (a new window of the program).
        message = wait_for("the tray's message that the reader is lost",
                           lambda: new_window(prog.pid, before))
        x("import", "-window", "root", os.path.join(artefacts, "desktop-reader-lost.png"))
        x("xdotool", "mousemove", "--window", message, "100", "30", "click", "1")
        wait_for("the message to go when clicked", lambda: new_window(prog.pid, before) is None)
        print("ok: the tray icon says when a reader is lost")

        x("xdotool", "windowminimize", "--sync", window)
        wait_for("the window to hide", lambda: visible_window() is None)
        x("xdotool", "mousemove", str(icon[0]), str(icon[1]), "click", "1")
        wait_for("a left click on the icon to restore the window", visible_window)
        print("ok: minimise hides, a left click on the tray icon restores")

        x("xdotool", "windowminimize", "--sync", window)
        wait_for("the window to hide", lambda: visible_window() is None)
        second = subprocess.run(args, env=env, capture_output=True, text=True, timeout=30)
        h.check(second.returncode == 0 and "its window is shown" in second.stderr,
                "second start: exit %s, %r" % (second.returncode, second.stderr))
        wait_for("the second start to bring the window back", visible_window)
        h.check(prog.poll() is None, "the first program ended")
        print("ok: a second start brings the hidden window back and ends")

        tray.terminate()
        tray.wait(10)
        wait_for("the tray to go", lambda: "trayer" not in x("xwininfo", "-root", "-tree").stdout)
        x("xdotool", "windowminimize", "--sync", window)
        wait_for("the window to be minimised", lambda: window_state(window) == "Iconic")
        time.sleep(0.5)  # a window being hidden would be withdrawn by now
        h.check(window_state(window) == "Iconic", "without a tray the window went %s"
                % window_state(window))
        x("xdotool", "windowactivate", "--sync", window)
        wait_for("the minimised window to come back", visible_window)
        print("ok: without a tray, minimising keeps the window minimised, not hidden")

        x("xdotool", "windowactivate", "--sync", window)
        x("xdotool", "key", "alt+F4")
        got += h.messages(lines, "hbeat.end", 15)
        h.check(prog.wait(15) == 0, "program exit code %s" % prog.returncode)
        h.check(got[-1]["source"] == trig["source"], "hbeat.end from %s" % got[-1]["source"])
        print("ok: closing the window ends the program with a heartbeat end")
    print("8 passed, 0 failed")


if __name__ == "__main__":
    main()
