"""The Debian package as a machine gets it, made by scripts/package (a
Release build with Debian's hardening flags, then CPack).

Its files, dependencies (dpkg-shlibdeps and the run-time ones) and
maintainer scripts are checked with dpkg-deb, the whole package with lintian
(no error, no warning), the programs' hardening with readelf and the build's
compiler flags, the manual pages against the programs' --help; its systemd
units with systemd-analyze (verify, and security: each unit's exposure at
most 2.5) against the package's own tree. The maintainer scripts' service
actions (start, restart on upgrade, stop on removal) are run with recording
stand-ins for systemd's tools in a mount namespace that shows a running
systemd. Then the package is installed into a scratch root folder with its
own dpkg database (dpkg --root, maintainer scripts run outside a chroot with
DPKG_ROOT set), the reader service's command line is run from the installed
tree, and the package is upgraded, removed and purged there. The machine's
own packages, users and systemd are never touched. Needs root (dpkg, a user
without rights, a mount namespace)."""
import gzip
import json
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
PROGRAMS = ("wedgecast", "wedgecast-desktop", "wedgecast-hub", "wedgecast-productdb")
USERS = ("wedgecast", "wedgecast-productdb")
# What the programs load or run without linking it, which dpkg-shlibdeps
# cannot see: it must be in Depends, not left to Recommends.
RUNTIME_DEPENDS = ("systemd-sysusers", "passwd", "xkb-data", "libx11-data", "libqt6sql6-sqlite",
                   "qt6-qpa-plugins", "fonts-dejavu-extra", "udev")
MAX_EXPOSURE = 2.5
CONFFILES = ("/etc/default/wedgecast", "/etc/xdg/autostart/wedgecast-desktop.desktop")
FILES = ("/usr/bin/wedgecast", "/usr/bin/wedgecast-desktop", "/usr/bin/wedgecast-hub",
         "/usr/bin/wedgecast-productdb",
         "/usr/lib/systemd/system/wedgecast.service",
         "/usr/lib/systemd/system/wedgecast-hub.service",
         "/usr/lib/systemd/system/wedgecast-productdb.service",
         "/usr/lib/sysusers.d/wedgecast.conf", "/usr/lib/udev/rules.d/70-wedgecast.rules",
         "/usr/share/applications/wedgecast-desktop.desktop",
         "/usr/share/icons/hicolor/scalable/apps/wedgecast.svg",
         "/usr/share/doc/wedgecast/copyright", "/usr/share/doc/wedgecast/changelog.Debian.gz") + \
    tuple("/usr/share/man/man1/%s.1.gz" % p for p in PROGRAMS) + CONFFILES


def run(args, **kw):
    kw.setdefault("timeout", 300)
    result = subprocess.run(args, capture_output=True, text=True, **kw)
    h.check(result.returncode == 0, "%s: exit %s\n%s%s" % (" ".join(args), result.returncode,
                                                           result.stdout, result.stderr))
    return result.stdout


def build_package(source_dir):
    """scripts/package in its own folder (build-package/, shared with whoever
    makes the package in this source tree): the package and its build."""
    out = run([os.path.join(source_dir, "scripts", "package")], timeout=3000)
    debs = out.split()
    h.check(len(debs) == 1 and os.path.isfile(debs[-1]), "scripts/package made %s" % debs)
    return debs[-1], os.path.dirname(debs[-1])


def package_names(field):
    return {alternative.split()[0] for item in field.split(",") if item.strip()
            for alternative in item.split("|")}


def check_lintian(deb):
    """lintian: no error and no warning (information is fine)."""
    result = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                            capture_output=True, text=True, timeout=600)
    bad = [x for x in result.stdout.splitlines() if x[:2] in ("E:", "W:")]
    h.check(result.returncode == 0 and not bad,
            "lintian: exit %s\n%s%s" % (result.returncode, result.stdout, result.stderr))


def check_hardening(package_dir, tree):
    """Every file compiled with Debian's hardening flags; every program a
    position-independent executable with read-only relocations bound at start
    and a stack protector."""
    with open(os.path.join(package_dir, "compile_commands.json")) as f:
        commands = json.load(f)
    h.check(commands, "no compile commands in %s" % package_dir)
    for entry in commands:
        for flag in ("-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-O2"):
            h.check(flag in entry["command"], "%s built without %s: %s"
                    % (entry["file"], flag, entry["command"]))
    for program in PROGRAMS:
        path = os.path.join(tree, "usr/bin", program)
        header = run(["readelf", "--file-header", "--program-headers", "--dynamic", "--wide",
                      path])
        symbols = run(["readelf", "--dyn-syms", "--wide", path])
        h.check("DYN (Position-Independent Executable file)" in header, "%s: no PIE" % program)
        h.check("GNU_RELRO" in header, "%s: no RELRO" % program)
        h.check(re.search(r"\(FLAGS\)\s+BIND_NOW", header) and
                re.search(r"\(FLAGS_1\)\s+Flags: NOW PIE", header),
                "%s: not bound at start:\n%s" % (program, header))
        h.check("__stack_chk_fail" in symbols, "%s: no stack protector" % program)


def options_of(help_text):
    return set(re.findall(r"^\s+(?:-\w, )?(--[a-z][a-z-]*)", help_text, re.M)) - {"--help-all"}


def check_manual_pages(tree):
    """Each program's manual page names every option of its --help."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    helps = {p: run([os.path.join(tree, "usr/bin", p), "--help"], env=env) for p in
             ("wedgecast", "wedgecast-hub", "wedgecast-productdb")}
    helps["wedgecast-desktop"] = helps["wedgecast"]  # the same options
    for program, help_text in helps.items():
        with gzip.open(os.path.join(tree, "usr/share/man/man1/%s.1.gz" % program), "rt") as f:
            page = f.read().replace("\\-", "-")
        options = options_of(help_text)
        h.check(options, "no options in %s --help" % program)
        missing = [o for o in sorted(options) if o not in page]
        h.check(not missing, "the manual page of %s lacks %s" % (program, missing))
    return helps["wedgecast"]


def check_security(tree):
    """systemd-analyze security on the package's tree: each unit's exposure
    at most MAX_EXPOSURE."""
    scores = {}
    for unit in UNITS:
        result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                                 "--root=" + tree, unit],
                                capture_output=True, text=True, timeout=120)
        found = re.search(r"Overall exposure level for %s: (\d+\.\d+)" % re.escape(unit),
                          result.stdout)
        h.check(found, "systemd-analyze security %s: exit %s\n%s%s"
                % (unit, result.returncode, result.stdout, result.stderr))
        scores[unit] = float(found.group(1))
        h.check(scores[unit] <= MAX_EXPOSURE, "%s: exposure %s\n%s"
                % (unit, scores[unit], result.stdout))
    return scores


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
                    "libevdev2", "libxkbcommon0", "libudev1"):
        h.check(library in depends, "Depends lacks %s: %s" % (library, depends))
    recommends = run(["dpkg-deb", "--field", deb, "Recommends"])
    for package in RUNTIME_DEPENDS:
        h.check(package in package_names(depends) and package not in package_names(recommends),
                "%s is not in Depends: %s / Recommends: %s" % (package, depends, recommends))
    version = run(["dpkg-deb", "--field", deb, "Version"]).strip()
    control = os.path.join(scratch, "control")
    run(["dpkg-deb", "--control", deb, control])
    for script in ("postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        h.check(os.access(path, os.X_OK), "no executable %s:\n%s" % (script, info))
        run(["sh", "-n", path])
    with open(os.path.join(control, "conffiles")) as f:
        h.check(sorted(f.read().split()) == sorted(CONFFILES), "conffiles: %s" % info)
    for script in ("postinst", "prerm", "postrm"):
        with open(os.path.join(control, script)) as f:
            text = f.read()
        for unit in UNITS:
            h.check(unit in text, "%s does not handle %s" % (script, unit))
    tree = os.path.join(scratch, "tree")
    run(["dpkg-deb", "--extract", deb, tree])
    with gzip.open(os.path.join(tree, "usr/share/doc/wedgecast/changelog.Debian.gz"), "rt") as f:
        first = f.readline()
    h.check(first.startswith("wedgecast (%s) " % version),
            "the changelog's latest entry is not %s: %r" % (version, first))
    return control, tree


STAND_INS = ("deb-systemd-invoke", "deb-systemd-helper", "systemctl", "systemd-sysusers",
             "udevadm")


def service_actions(control, scratch, script, *args):
    """What a maintainer script asks of systemd on a machine where it runs:
    the script runs in a mount namespace whose /run shows a running systemd,
    with stand-ins for systemd's tools that record their arguments."""
    stand_ins = os.path.join(scratch, "stand-ins")
    log = os.path.join(scratch, "actions.log")
    if not os.path.isdir(stand_ins):
        os.mkdir(stand_ins)
        for tool in STAND_INS:
            with open(os.path.join(stand_ins, tool), "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >>"$ACTIONS_LOG"\n' % tool)
            os.chmod(os.path.join(stand_ins, tool), 0o755)
    open(log, "w").close()
    env = {k: v for k, v in os.environ.items() if k != "DPKG_ROOT"}
    env.update(PATH=stand_ins + ":" + os.environ["PATH"], ACTIONS_LOG=log)
    run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"', "sh",
         os.path.join(control, script)] + list(args), env=env)
    return read_lines(log)


def check_service_actions(control, scratch):
    """A first install enables and starts the three services, an upgrade
    restarts them, a removal stops them, and an upgrade's prerm stops none."""
    first = service_actions(control, scratch, "postinst", "configure", "")
    enabled = [x.split()[2:] for x in first if x.startswith("deb-systemd-helper enable ")]
    h.check(len(enabled) == 1 and sorted(enabled[0]) == sorted(UNITS),
            "enabling (in one call, one reload of systemd): %s" % first)
    invoked = [x for x in first if x.startswith("deb-systemd-invoke")]
    h.check(len(invoked) == 1 and invoked[0].split()[1] == "start" and
            sorted(invoked[0].split()[2:]) == sorted(UNITS), "first install: %s" % first)
    h.check("systemd-sysusers wedgecast.conf" in first, "no users made: %s" % first)
    upgrade = service_actions(control, scratch, "postinst", "configure", "0.0.9-1")
    invoked = [x for x in upgrade if x.startswith("deb-systemd-invoke")]
    h.check(len(invoked) == 1 and invoked[0].split()[1] == "restart" and
            sorted(invoked[0].split()[2:]) == sorted(UNITS), "upgrade: %s" % upgrade)
    removal = service_actions(control, scratch, "prerm", "remove")
    h.check(len(removal) == 1 and removal[0].split()[:2] == ["deb-systemd-invoke", "stop"] and
            sorted(removal[0].split()[2:]) == sorted(UNITS), "removal: %s" % removal)
    h.check(service_actions(control, scratch, "prerm", "upgrade", "0.1.0-2") == [],
            "an upgrade's prerm stopped services")

def verify_units(tree):
    """systemd-analyze verify against the package's own tree: the programs the
    units start are looked up there, not on this machine."""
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
        wanted = ["Restart=on-failure", "EnvironmentFile=-/etc/default/wedgecast", options]
        if unit == "wedgecast.service":
            wanted += ["$MQTT_OPTIONS", "DeviceAllow=char-input r", "DevicePolicy=closed"]
        else:
            wanted += ["PrivateDevices=yes"]
        for line in wanted:
            h.check(line in text, "%s lacks %s" % (unit, line))
        # Only the reader service reads input devices.
        groups = [x for x in text.splitlines() if x.startswith("SupplementaryGroups=")]
        h.check(groups == (["SupplementaryGroups=input"] if unit == "wedgecast.service" else []),
                "%s: %s" % (unit, groups))
        h.check(not re.search(r"@[A-Z_]+@", text), "%s has a placeholder left: %s" % (unit, text))
    h.check("User=wedgecast-productdb" in read_lines(
        os.path.join(tree, "usr/lib/systemd/system/wedgecast-productdb.service")),
        "the product database does not run as its own user")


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


def check_default_file(root, wedgecast_help):
    """The services' options file: MQTT off as shipped, and its commented
    examples use options the program has."""
    lines = read_lines(os.path.join(root, "etc/default/wedgecast"))
    h.check(environment_file(os.path.join(root, "etc/default/wedgecast")).get("MQTT_OPTIONS")
            == "", "MQTT_OPTIONS is not there, empty: %s" % lines)
    examples = " ".join(x for x in lines if x.startswith("#MQTT_OPTIONS="))
    used = set(re.findall(r"--[a-z][a-z-]*", examples))
    h.check({"--mqtt", "--mqtt-password-file"} <= used and used <= options_of(wedgecast_help),
            "MQTT examples use %s; the program has %s" % (used, options_of(wedgecast_help)))


def ids(root, user):
    entry = next((x.split(":") for x in read_lines(root + "/etc/passwd")
                  if x.startswith(user + ":")), None)
    h.check(entry, "no user %s" % user)
    return int(entry[2]), int(entry[3])


def enabled_links(root):
    """The units' links that enabling makes, and deb-systemd-helper's notes."""
    found = []
    for folder in ("etc/systemd/system", "var/lib/systemd/deb-systemd-helper-enabled",
                   "var/lib/systemd/deb-systemd-helper-masked"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            found += [os.path.join(dirpath, n)[len(root):] for n in filenames + dirnames
                      if "wedgecast" in n]
    return sorted(found)


def owned_by(root, numbers):
    """Files in the root folder owned by these user or group ids."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if st.st_uid in numbers or st.st_gid in numbers:
                found.append(path[len(root):])
    return found


def install_and_purge(deb, tmp, wedgecast_help):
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
    for user in USERS:
        passwd = [x for x in read_lines(root + "/etc/passwd") if x.startswith(user + ":")]
        h.check(len(passwd) == 1 and passwd[0].endswith(":/usr/sbin/nologin"),
                "the service's user: %s" % passwd)
    groups = [x for x in read_lines(root + "/etc/group") if x.startswith("input:")]
    members = groups[0].split(":")[3].split(",") if groups else []
    h.check(members == ["wedgecast"], "group input: %s" % groups)
    wants = "/etc/systemd/system/multi-user.target.wants/"
    for unit in UNITS:
        link = root + wants + unit
        h.check(os.path.islink(link) and os.readlink(link) == "/usr/lib/systemd/system/" + unit,
                "%s is not enabled: %s" % (unit, enabled_links(root)))
    check_default_file(root, wedgecast_help)

    run_service(root, tmp)
    print("ok: the hub and the reader service run as their units start them; the service, "
          "with standard input at /dev/null, sends a reader's scan and ends cleanly on SIGTERM")
    permission_denied(root, tmp)
    print("ok: a reader that cannot be opened is reported with its fix")

    # The state folders as systemd's StateDirectory= makes them, with files.
    numbers = set()
    for user, folder, name in (("wedgecast", "wedgecast", "xpl-settings.json"),
                               ("wedgecast-productdb", "wedgecast-productdb", "products.db")):
        uid, gid = ids(root, user)
        numbers |= {uid, gid}
        os.makedirs(os.path.join(root, "var/lib", folder))
        with open(os.path.join(root, "var/lib", folder, name), "w") as f:
            f.write("kept\n")
        for path in (os.path.join(root, "var/lib", folder),
                     os.path.join(root, "var/lib", folder, name)):
            os.chown(path, uid, gid)

    before = [ids(root, u) for u in USERS]
    dpkg(root, "--install", deb)  # an upgrade: the same version again
    h.check(status(root) == "ii", "after upgrade: %r" % status(root))
    h.check(os.path.exists(root + "/var/lib/wedgecast-productdb/products.db"),
            "the upgrade lost the database")
    h.check([ids(root, u) for u in USERS] == before and
            all(os.path.islink(root + wants + u) for u in UNITS),
            "the upgrade changed a user or lost an enabled unit: %s" % enabled_links(root))

    dpkg(root, "--remove", "wedgecast")
    h.check(status(root) == "rc", "after remove: %r" % status(root))
    h.check(not os.path.exists(root + "/usr/bin/wedgecast"), "remove left the program")
    h.check(all(os.path.exists(root + c) for c in CONFFILES), "remove took the conffiles")
    h.check(os.path.exists(root + "/var/lib/wedgecast-productdb/products.db"),
            "remove took the database")
    dpkg(root, "--purge", "wedgecast")
    h.check(status(root) in ("", "un", "pn"), "after purge: %r" % status(root))
    left = [p for p in FILES if os.path.exists(root + p)] + \
        [p for p in ("/var/lib/wedgecast", "/var/lib/wedgecast-productdb")
         if os.path.exists(root + p)]
    h.check(not left, "purge left %s" % left)
    h.check(not enabled_links(root), "purge left %s" % enabled_links(root))
    for user in USERS:
        h.check(not any(x.startswith(user + ":") for x in read_lines(root + "/etc/passwd")),
                "purge left the user %s" % user)
        h.check(not any(x.startswith(user + ":") for x in read_lines(root + "/etc/group")),
                "purge left the group %s" % user)
    h.check("wedgecast" not in [x for x in read_lines(root + "/etc/group")
                                if x.startswith("input:")][0], "purge left the membership")
    h.check(not owned_by(root, numbers), "purge left files of freed ids: %s"
            % owned_by(root, numbers))


def main():
    source_dir = sys.argv[1]
    if os.geteuid() != 0:
        print("SKIP: installing into a scratch root with dpkg needs root")
        return 77
    had_users = [u for u in USERS if u in [x.split(":")[0] for x in read_lines("/etc/passwd")]]
    with tempfile.TemporaryDirectory(prefix="wedgecast-package-") as tmp:
        deb, package_dir = build_package(source_dir)
        control, tree = check_package(deb, tmp)
        print("ok: %s holds the programs, units, udev rule, users, manual pages, copyright "
              "and changelog; Depends names what the programs load" % os.path.basename(deb))
        check_lintian(deb)
        print("ok: lintian finds no error and no warning")
        check_hardening(package_dir, tree)
        print("ok: built with Debian's hardening flags: PIE, RELRO, bound at start, stack "
              "protector, fortified")
        wedgecast_help = check_manual_pages(tree)
        print("ok: each manual page names every option of its program")
        check_service_actions(control, tmp)
        print("ok: the maintainer scripts enable and start the three services on install, "
              "restart them on upgrade and stop them on removal")
        verify_units(tree)
        print("ok: systemd-analyze verify finds nothing wrong in the units")
        scores = check_security(tree)
        print("ok: systemd-analyze security: %s" % ", ".join(
            "%s %.1f" % (unit, score) for unit, score in scores.items()))
        check_udev_rule(source_dir)
        print("ok: the udev rule marks the readers' makers that --input auto knows")
        install_and_purge(deb, tmp, wedgecast_help)
        print("ok: installed, upgraded, removed and purged in a scratch root; the purge left "
              "no user, group, state folder or file of a freed id")
    h.check(had_users == [u for u in USERS
                          if u in [x.split(":")[0] for x in read_lines("/etc/passwd")]],
            "a user got onto this machine")
    h.check(subprocess.run(["dpkg-query", "-W", "wedgecast"], capture_output=True).returncode
            != 0, "the package got onto this machine")
    print("11 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
