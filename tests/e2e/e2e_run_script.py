#!/usr/bin/env python3
"""The run script with a DISPLAY that no X server answers (as left over from
an SSH session): it says so, runs the program headless and the record on
standard input goes out. Where nothing answers at the default SERVER
(localhost:8780), the script also starts the product database with a first
account and gives the program that account. The hub and the database the
script starts are stopped by their pids."""
import os
import re
import signal
import socket
import subprocess
import sys

import harness as h


def answers(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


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
        # The product database keeps its files in the test's own folder.
        env = dict(os.environ, DISPLAY=dead_display(), XDG_RUNTIME_DIR=procs.tmp,
                   XDG_CONFIG_HOME=os.path.join(procs.tmp, "xdg"), WEDGECAST_BUILD_DIR=build_dir)
        database_was_there = answers(8780)
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("WAYLAND_DISPLAY", None)
        run = subprocess.run([os.path.join(root, "scripts", "run"), "--xpl-interface",
                              "127.0.0.1", "--xpl-port", str(port), "--config-dir", procs.tmp],
                             input="  73513537  \n", env=env, capture_output=True, text=True,
                             timeout=150)
        for pid in re.findall(r"stop it with: kill (\d+)", run.stderr):
            os.kill(int(pid), signal.SIGTERM)
        h.check(run.returncode == 0, "exit %s: %s" % (run.returncode, run.stderr[-2000:]))
        h.check(re.search(r"Display :\d+ does not answer: running headless", run.stderr),
                "no fallback notice: %s" % run.stderr[-2000:])
        h.check("sent barcode=73513537; symbol=E08" in run.stdout, "stdout %r" % run.stdout)
        print("ok: an unanswering display falls back to headless")
        if database_was_there:
            print("skip: something answers on 127.0.0.1:8780 already")
            print("1 passed, 0 failed")
            return
        h.check("Started wedgecast-productdb in the background" in run.stderr,
                "no product database started: %s" % run.stderr[-2000:])
        password_file = os.path.join(procs.tmp, "xdg", "wedgecast", "productdb-password")
        h.check(os.stat(password_file).st_mode & 0o077 == 0, "password file readable by others")
        config = subprocess.run([os.path.join(build_dir, "src", "app", "wedgecast"), "config",
                                 "--config-dir", procs.tmp], env=env, capture_output=True,
                                text=True, timeout=30).stdout
        h.check("username=wedgecast" in config and "password=********" in config,
                "the program was not given the account: %s" % config)
        print("ok: the product database is started with a first account the program uses")
    print("2 passed, 0 failed")


if __name__ == "__main__":
    main()
