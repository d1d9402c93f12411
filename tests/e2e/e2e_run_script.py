#!/usr/bin/env python3
"""The run script with a DISPLAY that no X server answers (as left over from
an SSH session): it says so, runs the program headless and the record on
standard input goes out. The hub the script starts is stopped by its pid."""
import os
import re
import signal
import subprocess
import sys

import harness as h


def dead_display():
    for n in range(4000, 5000):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and \
                not os.path.exists("/tmp/.X%d-lock" % n):
            return ":%d" % n
    h.fail("no unused X display number")


def main():
    root, build_dir = sys.argv[1], sys.argv[2]
    with h.Processes() as procs:
        port = h.free_udp_port()
        env = dict(os.environ, DISPLAY=dead_display(), XDG_RUNTIME_DIR=procs.tmp,
                   WEDGECAST_BUILD_DIR=build_dir)
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("WAYLAND_DISPLAY", None)
        run = subprocess.run([os.path.join(root, "scripts", "run"), "--xpl-interface",
                              "127.0.0.1", "--xpl-port", str(port), "--config-dir", procs.tmp],
                             input="  73513537  \n", env=env, capture_output=True, text=True,
                             timeout=150)
        hub = re.search(r"stop it with: kill (\d+)", run.stderr)
        if hub:
            os.kill(int(hub.group(1)), signal.SIGTERM)
        h.check(run.returncode == 0, "exit %s: %s" % (run.returncode, run.stderr[-2000:]))
        h.check(re.search(r"Display :\d+ does not answer: running headless", run.stderr),
                "no fallback notice: %s" % run.stderr[-2000:])
        h.check("sent barcode=73513537; symbol=E08" in run.stdout, "stdout %r" % run.stdout)
        print("ok: an unanswering display falls back to headless")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
