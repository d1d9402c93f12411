"""The Debian package as a machine gets it, made by CPack from this build.

Its files, dependencies (dpkg-shlibdeps) and maintainer scripts are checked
with dpkg-deb; its systemd units with systemd-analyze against the package's
own tree; then it is installed into a scratch root folder with its own dpkg
database (dpkg --root, maintainer scripts run outside a chroot with DPKG_ROOT
set), the reader service's command line is run from the installed tree, and
the package is removed and purged there. The machine's own packages, users
and systemd are never touched. Needs root (dpkg, a user without rights)."""
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness as h  # noqa: E402

UNITS = ("wedgecast.service", "wedgecast-hub.service", "wedgecast-productdb.service")
CONFFILES = ("/etc/default/wedgecast", "/etc/xdg/autostart/wedgecast-desktop.desktop")
FILES = ("/usr/bin/wedgecast", "/usr/bin/wedgecast-desktop", "/usr/bin/wedgecast-hub",
         "/usr/bin/wedgecast-productdb",
         "/usr/lib/systemd/system/wedgecast.service",
         "/usr/lib/systemd/system/wedgecast-hub.service",
         "/usr/lib/systemd/system/wedgecast-productdb.service",
         "/usr/lib/sysusers.d/wedgecast.conf", "/usr/lib/udev/rules.d/70-wedgecast.rules",
         "/usr/share/applications/wedgecast-desktop.desktop",
         "/usr/share/icons/hicolor/scalable/apps/wedgecast.svg") + CONFFILES


def run(args, **kw):
    kw.setdefault("timeout", 300)
    result = subprocess.run(args, capture_output=True, text=True, **kw)
    h.check(result.returncode == 0, "%s: exit %s\n%s%s" % (" ".join(args), result.returncode,
                                                           result.stdout, result.stderr))
    return result.stdout


def build_package(build_dir, out):
    run(["cpack", "-G", "DEB", "-B", out, "--config",
         os.path.join(build_dir, "CPackConfig.cmake")], timeout=600)
    debs = glob.glob(os.path.join(out, "wedgecast_*.deb"))
    h.check(len(debs) == 1, "cpack made %s" % debs)
    return debs[0]


def check_package(deb, scratch):
    contents = run(["dpkg-deb", "--contents", deb])
    paths = {line.split()[-1].lstrip(".") for line in contents.splitlines()}
    for path in FILES:
        h.check(path in paths, "the package lacks %s:\n%s" % (path, contents))
    h.check(not any(p.startswith("/usr/local") for p in paths), "files under /usr/local")

    info = run(["dpkg-deb", "--info", deb])
    depends = run(["dpkg-deb", "--field", deb, "Depends"])
    # From dpkg-shlibdeps: the libraries the programs link, with versions.
    for library in ("libc6 (>=", "libqt6core6", "libqt6widgets6", "libqt6network6",
                    "libevdev2", "libxkbcommon0", "libudev1", "systemd-sysusers", "passwd"):
        h.check(library in depends, "Depends lacks %s: %s" % (library, depends))
    control = os.path.join(scratch, "control")
    run(["dpkg-deb", "--control", deb, control])
    for script in ("postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        h.check(os.access(path, os.X_OK), "no executable %s:\n%s" % (script, info))
        run(["sh", "-n", path])
    with open(os.path.join(control, "conffiles")) as f:
        h.check(sorted(f.read().split()) == sorted(CONFFILES), "conffiles: %s" % info)


def verify_units(deb, scratch):
    """systemd-analyze verify against the package's own tree: the programs the
    units start are looked up there, not on this machine."""
    tree = os.path.join(scratch, "tree")
    run(["dpkg-deb", "--extract", deb, tree])
    # The units they refer to (sysinit.target, network-online.target, ...)
    # come from this machine's systemd, beside them in the tree.
    units = os.path.join(tree, "usr/lib/systemd/system")
    shutil.copytree("/usr/lib/systemd/system", units, symlinks=True, dirs_exist_ok=True,
                    ignore=lambda folder, names: [n for n in names if "wedgecast" in n])
    result = subprocess.run(
        ["systemd-analyze", "verify", "--man=no", "--root=" + tree] +
        [os.path.join(tree, "usr/lib/systemd/system", unit) for unit in UNITS],
        capture_output=True, text=True, timeout=120)
    # Only lines about the package's own units count.
    own = [line for line in result.stderr.splitlines() if "wedgecast" in line]
    h.check(result.returncode == 0 and not own,
            "systemd-analyze verify: exit %s\n%s" % (result.returncode, result.stderr))
    for unit in UNITS:
        with open(os.path.join(tree, "usr/lib/systemd/system", unit)) as f:
            text = f.read()
        options = "$PRODUCTDB_OPTIONS" if unit == "wedgecast-productdb.service" else "$XPL_OPTIONS"
        for wanted in ("Restart=on-failure", "EnvironmentFile=-/etc/default/wedgecast", options):
            h.check(wanted in text, "%s lacks %s" % (unit, wanted))
        h.check("@" not in text, "%s has a placeholder left: %s" % (unit, text))


def check_udev_rule(source_dir):
    """The rule's shape (udevadm is not needed here) and its makers: those
    that --input auto knows."""
    with open(os.path.join(source_dir, "packaging", "70-wedgecast.rules")) as f:
        rule = f.read()
    pair = r'[A-Z]+(\{[A-Za-z_]+\})?\s*(==|!=|=|\+=)\s*"[^"]*"'
    for line in rule.splitlines():
        if line.strip() and not line.startswith("#"):
            h.check(re.fullmatch(r"%s(\s*,\s*%s)*" % (pair, pair), line.strip()),
                    "not a udev rule line: %r" % line)
    with open(os.path.join(source_dir, "src", "input", "reader_discovery.cpp")) as f:
        known = set(re.findall(r"0x([0-9a-f]{4}),\s*//", f.read()))
    marked = set(re.findall(r'ENV\{ID_VENDOR_ID\}=="([0-9a-f]{4})", ENV\{WEDGECAST_READER\}="1"',
                            rule))
    h.check(known and marked == known, "rule marks %s, the program knows %s" % (marked, known))
    for wanted in ('ENV{LIBINPUT_IGNORE_DEVICE}="1"', 'GROUP="input"', "SYMLINK+=",
                   '#ENV{ID_VENDOR_ID}=="1234", ENV{ID_MODEL_ID}=="5678"'):
        h.check(wanted in rule, "the rule lacks %s" % wanted)


def dpkg(root, *args):
    return run(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                "--log=/dev/null"] + list(args))


def status(root):
    return subprocess.run(["dpkg-query", "--root=" + root, "-W", "-f=${db:Status-Abbrev}",
                           "wedgecast"], capture_output=True, text=True).stdout.strip()


def read_lines(path):
    with open(path) as f:
        return f.read().splitlines()


def environment_file(path):
    values = {}
    for line in read_lines(path):
        if line.strip() and not line.startswith("#"):
            key, _, value = line.partition("=")
            values[key] = " ".join(shlex.split(value))
    return values


def service_command(root, unit_name, state, env):
    """A unit's command line as systemd makes it: specifiers and $VARIABLES
    (split at white space) expanded, the program from the scratch root."""
    unit = read_lines(os.path.join(root, "usr/lib/systemd/system", unit_name))
    line = next(x for x in unit if x.startswith("ExecStart="))[len("ExecStart="):]
    args = []
    for word in shlex.split(line.replace("%S", state)):
        if word.startswith("$"):
            args += env.get(word[1:], "").split()
        else:
            args.append(word)
    args[0] = root + args[0]
    return args


def open_writer(fifo, program):
    """The FIFO's writing end, once the program has it open for reading."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            h.check(program.poll() is None, "the service ended at start: %s" % program.returncode)
            time.sleep(0.1)
    h.fail("the service never opened its capture")


def run_service(root, tmp):
    """The reader service's command line with standard input at /dev/null and
    --input auto: a scan from a capture is sent, the end of that capture and
    of standard input do not end it, and SIGTERM ends it cleanly."""
    env_file = environment_file(os.path.join(root, "etc/default/wedgecast"))
    h.check(env_file.get("XPL_OPTIONS") == "--xpl-interface 127.0.0.1",
            "the default xPL options leave this machine: %s" % env_file)
    h.check(env_file.get("READER_OPTIONS") == "--input auto", "reader options: %s" % env_file)
    state = os.path.join(tmp, "state")
    runtime = os.path.join(tmp, "runtime")
    os.makedirs(os.path.join(state, "wedgecast"))
    os.mkdir(runtime, 0o700)
    fifo = os.path.join(tmp, "reader.events")
    os.mkfifo(fifo)
    h.check("StandardInput=null" in read_lines(
        os.path.join(root, "usr/lib/systemd/system/wedgecast.service")),
        "the reader service does not say StandardInput=null")
    with h.Processes() as procs:
        port = h.free_udp_port()
        env = dict(env_file)
        env["XPL_OPTIONS"] += " --xpl-port %d" % port
        env["READER_OPTIONS"] += " --input " + fifo
        # The hub as its unit starts it; the listener registers through it.
        procs.start(service_command(root, "wedgecast-hub.service", state, env),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        listener, lines = h.start_listener(procs, port, "hbeat.end", timeout=120)
        args = service_command(root, "wedgecast.service", state, env)
        proc_env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        program = procs.start(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, env=proc_env)
        writer = open_writer(fifo, program)
        record = h.record("000000004711081502", "E13", "4006381333931")
        os.write(writer, h.capture([record]))
        os.close(writer)  # the capture ends; the service goes on waiting for readers
        got = h.messages(lines, "barcode.basic", 30)
        h.check(["barcode", "4006381333931"] in got[-1]["body"], "trigger: %s" % got[-1])
        # A second start on the service's folder finds the first one running.
        second = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                env=proc_env, timeout=60)
        h.check(second.returncode == 0 and "running" in second.stderr,
                "second start: exit %s, %r" % (second.returncode, second.stderr))
        h.check(program.poll() is None, "the service ended with its inputs: %s"
                % program.returncode)
        program.send_signal(signal.SIGTERM)
        h.messages(lines, "hbeat.end", 30)
        h.check(program.wait(30) == 0, "exit status %s after SIGTERM" % program.returncode)
        errors = program.stderr.read().decode()
        h.check("no barcode reader found yet" in errors or "grabbed" in errors,
                "no word on the readers: %r" % errors)


def permission_denied(root, tmp):
    """A reader the user may not open: the line names group input and the
    package's udev rule."""
    folder = os.path.join(tmp, "nobody")
    os.mkdir(folder, 0o755)
    config = os.path.join(folder, "config")
    os.mkdir(config)
    os.chown(config, 65534, 65534)
    os.chmod(config, 0o700)
    reader = os.path.join(folder, "reader.events")
    with open(reader, "wb") as f:
        f.write(h.capture(["12345670"]))
    os.chmod(reader, 0o600)
    result = subprocess.run(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         root + "/usr/bin/wedgecast", "--headless", "--xpl-interface", "127.0.0.1",
         "--xpl-port", str(h.free_udp_port()), "--config-dir", config, "--input", reader],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
        env=dict(os.environ, XDG_RUNTIME_DIR=config))
    line = next((x for x in result.stderr.splitlines() if reader in x), "")
    h.check("permission denied" in line and "group input" in line and
            "70-wedgecast.rules" in line, "permission line: %r" % result.stderr)


def install_and_purge(deb, tmp):
    root = os.path.join(tmp, "root")
    os.makedirs(os.path.join(root, "var/lib/dpkg/info"))
    os.makedirs(os.path.join(root, "var/lib/dpkg/updates"))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    os.chmod(tmp, 0o755)  # the user without rights runs the installed program

    dpkg(root, "--install", deb)
    h.check(status(root) == "ii", "after install: %r" % status(root))
    for path in FILES:
        h.check(os.path.exists(root + path), "not installed: %s" % path)
    version = run([root + "/usr/bin/wedgecast", "--version"])
    h.check(re.search(r"\d+\.\d+\.\d+", version), "--version said %r" % version)
    passwd = [x for x in read_lines(root + "/etc/passwd") if x.startswith("wedgecast:")]
    h.check(len(passwd) == 1 and passwd[0].endswith(":/usr/sbin/nologin"),
            "the service's user: %s" % passwd)
    groups = [x for x in read_lines(root + "/etc/group") if x.startswith("input:")]
    h.check(groups and "wedgecast" in groups[0].split(":")[3].split(","),
            "group input: %s" % groups)

    run_service(root, tmp)
    print("ok: the hub and the reader service run as their units start them; the service, "
          "with standard input at /dev/null, sends a reader's scan and ends cleanly on SIGTERM")
    permission_denied(root, tmp)
    print("ok: a reader that cannot be opened is reported with its fix")

    os.makedirs(root + "/var/lib/wedgecast")  # as systemd's StateDirectory= makes it
    dpkg(root, "--remove", "wedgecast")
    h.check(status(root) == "rc", "after remove: %r" % status(root))
    h.check(not os.path.exists(root + "/usr/bin/wedgecast"), "remove left the program")
    h.check(all(os.path.exists(root + c) for c in CONFFILES), "remove took the conffiles")
    dpkg(root, "--purge", "wedgecast")
    h.check(status(root) in ("", "un", "pn"), "after purge: %r" % status(root))
    left = [p for p in FILES if os.path.exists(root + p)] + \
        [p for p in ("/var/lib/wedgecast",) if os.path.exists(root + p)]
    h.check(not left, "purge left %s" % left)
    h.check(not any(x.startswith("wedgecast:") for x in read_lines(root + "/etc/passwd")),
            "purge left the user")
    h.check(not any(x.startswith("wedgecast:") for x in read_lines(root + "/etc/group")),
            "purge left the group")
    h.check("wedgecast" not in [x for x in read_lines(root + "/etc/group")
                                if x.startswith("input:")][0], "purge left the membership")


def main():
    source_dir, build_dir = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        print("SKIP: installing into a scratch root with dpkg needs root")
        return 77
    had_user = any(x.startswith("wedgecast:") for x in read_lines("/etc/passwd"))
    with tempfile.TemporaryDirectory(prefix="wedgecast-package-") as tmp:
        deb = build_package(build_dir, os.path.join(tmp, "out"))
        check_package(deb, tmp)
        print("ok: %s holds the programs, units, udev rule, user, icon and entries"
              % os.path.basename(deb))
        verify_units(deb, tmp)
        print("ok: systemd-analyze verify finds nothing wrong in the units")
        check_udev_rule(source_dir)
        print("ok: the udev rule marks the readers' makers that --input auto knows")
        install_and_purge(deb, tmp)
        print("ok: installed, removed and purged in a scratch root")
    h.check(had_user or not any(x.startswith("wedgecast:") for x in read_lines("/etc/passwd")),
            "the user got onto this machine")
    h.check(subprocess.run(["dpkg-query", "-W", "wedgecast"], capture_output=True).returncode
            != 0, "the package got onto this machine")
    print("6 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
