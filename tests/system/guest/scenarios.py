"""The package on a real Debian 12 system, run in the guest as root at boot:
install, readers (a USB reader through the kernel's gadget framework and a
uinput keyboard), lost events, configuration of the running service, upgrade
and purge. Every check prints PASS or FAIL with what it saw, a failure with
the journal of the units concerned; a scenario that cannot go on stops, the
next one runs. Exit status 0 only when every check passed.
  scenarios.py SHARE   (the 9p share: wedgecast.deb, wedgecast-upgrade.deb)"""
import collections
import errno
import fcntl
import glob
import grp
import json
import os
import pwd
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gadget  # noqa: E402
import keyboard  # noqa: E402
from xpl_listener import heartbeat, parse  # noqa: E402

UNITS = ("wedgecast-hub", "wedgecast", "wedgecast-productdb")
# Seconds a scenario may take under software emulation; dpkg's runs of the
# maintainer scripts are the slowest part (each systemd reload takes seconds).
SCENARIO_TIMEOUT = {"upgrade": 300, "purge": 360}
DEFAULT_TIMEOUT = 120
LISTENER = "acme-listen.guest"
EVIOCGRAB = 0x40044590
RECORD = ".C3nZC3nZC3n3DhjYC3TYDNnX.bNjW.D3nZDxb7CNbWChPWCG."  # barcode 4006381333931
RECORD_BARCODE = "4006381333931"

failures = []


class Stop(Exception):
    """A check this scenario cannot go on without failed."""


class TimedOut(Exception):
    pass


def sh(*args, timeout=60):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    return result.returncode, result.stdout + result.stderr


def journal_cursor():
    out = sh("journalctl", "-n", "0", "--show-cursor", "-q")[1]
    return out.strip().rpartition("cursor: ")[2]


def shorten(text, most=40):
    """TEXT with runs of one repeated line told once, at most MOST lines."""
    lines = []
    for line in text.strip().splitlines():
        if lines and lines[-1][0] == line:
            lines[-1][1] += 1
        else:
            lines.append([line, 1])
    out = [line if n == 1 else "%s   (%d times)" % (line, n) for line, n in lines]
    if len(out) > most:
        out = out[:most] + ["... %d more lines" % (len(out) - most)]
    return "\n".join(out)


class Scenario:
    def __init__(self, name):
        self.name = name
        self.cursor = journal_cursor()

    def journal(self, units=UNITS, lines=40):
        """The last LINES lines that the units (or systemd about them) logged
        since the scenario began. journalctl itself is not asked for the
        units: with a match, --after-cursor skips the first matching entry."""
        args = ["journalctl", "--no-pager", "-o", "json"]
        if self.cursor:
            args += ["--after-cursor", self.cursor]
        names = {unit if "." in unit else unit + ".service" for unit in units}
        out = []
        for line in sh(*args)[1].splitlines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if entry.get("_SYSTEMD_UNIT") in names or entry.get("UNIT") in names:
                message = entry.get("MESSAGE", "")
                if isinstance(message, list):  # not UTF-8: journald gives bytes
                    message = bytes(message).decode("utf-8", "replace")
                out.append("[%10.3f] %s[%s]: %s" % (
                    int(entry.get("__MONOTONIC_TIMESTAMP", 0)) / 1e6,
                    entry.get("SYSLOG_IDENTIFIER", "?"), entry.get("_PID", ""), message))
        return "\n".join(out[-lines:]) if out else "-- no entries --"

    def check(self, ok, what, seen="", units=UNITS, fatal=False):
        if ok:
            print("PASS %s: %s" % (self.name, what), flush=True)
            return True
        failures.append("%s: %s" % (self.name, what))
        print("FAIL %s: %s" % (self.name, what), flush=True)
        if seen:
            print("  saw: %s" % shorten(str(seen)).replace("\n", "\n  "), flush=True)
        if units:
            print("  journal of %s since the scenario began:\n  %s" % (
                ", ".join(units), self.journal(units).strip().replace("\n", "\n  ")), flush=True)
        if fatal:
            raise Stop(what)
        return False

    def wait_journal(self, unit, text, timeout=20):
        """The first line of UNIT's journal since the scenario began that holds TEXT."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.journal((unit,), lines=400).splitlines():
                if text in line:
                    return line
            time.sleep(0.3)
        return None


def wait_for(predicate, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def unit_state(unit):
    out = sh("systemctl", "show", unit, "-p",
             "ActiveState,SubState,MainPID,NRestarts,ExecMainStartTimestampMonotonic")[1]
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


class Listener:
    """An xPL application on the guest's hub: its heartbeat registers it,
    and it keeps every message the hub relays."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.messages = queue.Queue()
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        next_beat = 0.0
        while True:
            if time.monotonic() >= next_beat:
                self.send(heartbeat(LISTENER, self.port))
                next_beat = time.monotonic() + (30 if self.ready.is_set() else 0.5)
            try:
                data = self.sock.recv(65535)
            except socket.timeout:
                continue
            msg = parse(data)
            if msg is None:
                continue
            if msg["source"] == LISTENER:
                self.ready.set()
            else:
                self.messages.put(msg)

    def send(self, datagram):
        self.sock.sendto(datagram, ("127.0.0.1", 3865))

    def drain(self):
        while not self.messages.empty():
            self.messages.get_nowait()

    def next(self, schema, timeout, msg_type=None):
        """The next message of SCHEMA (one of several, space-separated) and
        type, or None; others are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                msg = self.messages.get(timeout=left)
            except queue.Empty:
                return None
            if msg["schema"] in schema.split() and msg_type in (None, msg["type"]):
                return msg

    def triggers(self, timeout):
        """Every barcode value triggered within TIMEOUT seconds."""
        seen = []
        while True:
            msg = self.next("barcode.basic", timeout, "xpl-trig")
            if msg is None:
                return seen
            seen.append(dict(msg["body"]).get("barcode"))
            timeout = 3


def body(msg):
    return dict(msg["body"]) if msg else {}


def expect_trigger(sc, listener, barcode, how, timeout=20):
    msg = listener.next("barcode.basic", timeout, "xpl-trig")
    return sc.check(body(msg).get("barcode") == barcode,
                    "%s gives an xpl-trig barcode.basic with barcode=%s" % (how, barcode),
                    msg or "no trigger within %d s" % timeout)


def service_reads(sc, name, timeout=20):
    """The service's journal line saying it grabbed the device called NAME."""
    return sc.wait_journal("wedgecast", 'reading "%s", grabbed' % name, timeout)


# The scenarios -------------------------------------------------------------

def install(share, ctx):
    sc = Scenario("install")
    code, out = sh("dpkg", "-i", share + "/wedgecast.deb", timeout=120)
    sc.check(code == 0, "dpkg -i wedgecast.deb exits 0 (its Depends are in the image)", out,
             fatal=True)
    for unit in UNITS:
        state = unit_state(unit)
        print("  after dpkg -i: %s is %s/%s, %s" % (
            unit, state.get("ActiveState"), state.get("SubState"),
            sh("systemctl", "is-enabled", unit)[1].strip()), flush=True)
    code, out = sh("systemctl", "enable", "--now", *[u + ".service" for u in UNITS])
    sc.check(code == 0, "systemctl enable --now of the three units exits 0", out)
    time.sleep(3)  # a unit that fails at once has restarted by now
    for unit in UNITS:
        state = unit_state(unit)
        sc.check(state.get("ActiveState") == "active" and state.get("NRestarts") == "0",
                 "%s is active and has not restarted" % unit, state, units=(unit,))
    ctx["listener"] = listener = Listener()
    sc.check(listener.ready.wait(20), "the hub relays the listener's own heartbeat back",
             units=("wedgecast-hub",), fatal=True)
    listener.send(("xpl-cmnd\n{\nhop=1\nsource=%s\ntarget=*\n}\nhbeat.request\n{\n"
                   "command=request\n}\n" % LISTENER).encode())
    beat = listener.next("hbeat.app config.app", 20)
    sc.check(beat is not None,
             "the service's heartbeat reaches the listener through the hub", beat)
    if beat:
        ctx["source"] = beat["source"]


def usb_reader(share, ctx):
    sc = Scenario("usb-reader")
    listener = ctx["listener"]
    gadget.create()
    gadget.plug()
    link = wait_for(lambda: os.path.exists(gadget.RULE_LINK), 20)
    sc.check(os.path.exists(gadget.BY_ID), "udev gives the reader its by-id link %s"
             % gadget.BY_ID, sh("ls", "-lR", "/dev/input")[1], units=())
    sc.check(link, "the package's rule links it as %s" % gadget.RULE_LINK,
             sh("ls", "-lR", "/dev/wedgecast", "/dev/input/by-id")[1], units=(), fatal=True)
    node = os.path.realpath(gadget.RULE_LINK)
    props = sh("udevadm", "info", "--query=property", node)[1]
    for prop in ("ID_VENDOR_ID=" + gadget.VENDOR, "WEDGECAST_READER=1",
                 "LIBINPUT_IGNORE_DEVICE=1"):
        sc.check(prop in props.splitlines(), "udev has %s on %s" % (prop, node), props, units=())
    st = os.stat(node)
    sc.check(grp.getgrgid(st.st_gid).gr_name == "input" and st.st_mode & 0o777 == 0o660,
             "%s is group input, mode 0660" % node, sh("ls", "-l", node)[1], units=())
    sc.check(service_reads(sc, gadget.DEVICE_NAME),
             "the service takes the reader as it is plugged in",
             units=("wedgecast",), fatal=True)
    ctx["reader_node"] = node

    listener.drain()
    keyboard.type_hid(RECORD + "\n")
    expect_trigger(sc, listener, RECORD_BARCODE, "a scanned record")
    keyboard.type_hid("73513537\n")
    expect_trigger(sc, listener, "73513537", "a plain barcode")

    # The service holds the reader: another reader of the device sees none
    # of its keys, and cannot grab it.
    fd = os.open(node, os.O_RDONLY | os.O_NONBLOCK)
    try:
        try:
            fcntl.ioctl(fd, EVIOCGRAB, 1)
            grabbed = "the grab succeeded"
            fcntl.ioctl(fd, EVIOCGRAB, 0)
        except OSError as e:
            grabbed = e.errno
        sc.check(grabbed == errno.EBUSY, "a second grab of the reader gets EBUSY", grabbed)
        keyboard.type_hid("96385074\n")
        expect_trigger(sc, listener, "96385074", "a barcode scanned while another reader listens")
        try:
            stolen = os.read(fd, 24 * 64)
        except BlockingIOError:
            stolen = b""
        sc.check(not stolen, "the other reader of %s gets no keys" % node,
                 "%d bytes of events" % len(stolen))
    finally:
        os.close(fd)

    gadget.unplug()
    sc.check(wait_for(lambda: not os.path.exists(gadget.RULE_LINK), 20),
             "unplugged, the reader's link goes", units=())
    sc.check(sc.wait_journal("wedgecast", "reading stopped"),
             "the service logs the unplugged reader", units=("wedgecast",))
    cursor = journal_cursor()
    gadget.plug()
    sc.check(wait_for(lambda: os.path.exists(gadget.RULE_LINK), 20),
             "plugged back, the reader's link returns", units=(), fatal=True)
    sc.cursor = cursor
    sc.check(service_reads(sc, gadget.DEVICE_NAME), "the service takes the reader back",
             units=("wedgecast",), fatal=True)
    keyboard.type_hid("4006381333931\n")
    expect_trigger(sc, listener, "4006381333931", "a barcode scanned after the replug")


def uinput_reader(share, ctx):
    sc = Scenario("uinput-reader")
    listener = ctx["listener"]
    code, out = sh("modprobe", "uinput")
    sc.check(code == 0, "modprobe uinput", out, units=(), fatal=True)
    name = "Virtual Barcode Scanner"
    kbd = keyboard.UinputKeyboard(name)
    try:
        sc.check(service_reads(sc, name), "the service takes a uinput keyboard named like a "
                 "reader (no USB parent, no udev mark)", units=("wedgecast",), fatal=True)
        listener.drain()
        kbd.type("12345670\n")
        expect_trigger(sc, listener, "12345670", "a barcode typed on the uinput keyboard")
    finally:
        kbd.close()


def lost_events(share, ctx):
    """SIGSTOP the service while a long scan overflows its evdev buffer (64
    events; each character is 6 or more): the kernel reports SYN_DROPPED."""
    sc = Scenario("syn-dropped")
    listener = ctx["listener"]
    if "reader_node" not in ctx or not os.path.exists(gadget.RULE_LINK):
        sc.check(False, "the USB reader is there", units=(), fatal=True)
    pid = int(unit_state("wedgecast")["MainPID"])
    listener.drain()
    os.kill(pid, signal.SIGSTOP)
    try:
        keyboard.type_hid("1234567890" * 6 + "\n")
        # The whole scan, its Enter too, is in the kernel's buffer before the
        # service reads again, as when a reader scans while the service stalls.
        time.sleep(1)
    finally:
        os.kill(pid, signal.SIGCONT)
    line = sc.wait_journal("wedgecast", "the kernel lost events")
    sc.check(line, "the service warns that the kernel lost events", units=("wedgecast",))
    if line:
        print("  journal: " + line.strip(), flush=True)
    keyboard.type_hid("73513537\n")
    keyboard.type_hid("96385074\n")
    seen = listener.triggers(20)
    sc.check(seen == ["73513537", "96385074"],
             "the damaged scan is dropped; the two scans after it arrive, whole",
             "triggers: %s" % seen, units=("wedgecast",))


def config_current(listener, source):
    """The running service's own answer to a configuration tool."""
    listener.drain()
    listener.send(("xpl-cmnd\n{\nhop=1\nsource=%s\ntarget=%s\n}\nconfig.current\n{\n"
                   "command=request\n}\n" % (LISTENER, source)).encode())
    reply = listener.next("config.current", 15, "xpl-stat")
    return body(reply)


def configure(share, ctx):
    sc = Scenario("config")
    listener = ctx["listener"]
    source = ctx.get("source")
    sc.check(source, "the service's xPL source is known", units=(), fatal=True)
    before = config_current(listener, source)
    sc.check("server" in before, "the service answers config.current", before,
             units=("wedgecast",), fatal=True)
    wanted = "127.0.0.1:8780" if before["server"] != "127.0.0.1:8780" else "localhost:8780"
    code, out = sh("wedgecast", "config", "--config-dir", "/var/lib/wedgecast", "server", wanted)
    sc.check(code == 0 and "XDG_RUNTIME_DIR" not in out,
             "as root, wedgecast config --config-dir /var/lib/wedgecast server %s exits 0 "
             "without noise" % wanted, "exit %d: %s" % (code, out), units=("wedgecast",))
    now = config_current(listener, source)
    sc.check(now.get("server") == wanted, "the running service has server=%s at once" % wanted,
             now, units=("wedgecast",))
    code, out = sh("wedgecast", "config", "--config-dir", "/var/lib/wedgecast", "server")
    sc.check(code == 0 and out.strip() == wanted, "wedgecast config shows server=%s" % wanted,
             "exit %d: %s" % (code, out), units=("wedgecast",))
    user = pwd.getpwnam("wedgecast") if "wedgecast" in (p.pw_name for p in pwd.getpwall()) else None
    for path in glob.glob("/var/lib/wedgecast/*"):
        st = os.stat(path)
        sc.check(user is not None and st.st_uid == user.pw_uid,
                 "%s belongs to the service's user" % path,
                 "uid %d, mode %o" % (st.st_uid, st.st_mode & 0o7777), units=())
    code, out = sh("systemctl", "restart", "wedgecast")
    sc.check(code == 0, "systemctl restart wedgecast", out)
    wait_for(lambda: unit_state("wedgecast").get("ActiveState") == "active", 10)
    time.sleep(2)
    after = {}
    for _ in range(3):  # the restarted service may still be starting
        after = config_current(listener, source)
        if after:
            break
    sc.check(after.get("server") == wanted, "after a restart the service keeps server=%s"
             % wanted, after, units=("wedgecast",))
    sc.check(not sc.wait_journal("wedgecast", ".corrupt", timeout=1),
             "the service moved no settings file aside", units=("wedgecast",))


def upgrade(share, ctx):
    sc = Scenario("upgrade")
    before = {unit: unit_state(unit) for unit in UNITS}
    code, out = sh("dpkg", "-i", share + "/wedgecast-upgrade.deb", timeout=180)
    sc.check(code == 0, "dpkg -i of a higher version exits 0", out, fatal=True)
    time.sleep(2)
    for unit in UNITS:
        state = unit_state(unit)
        pid = state.get("MainPID", "0")
        exe = ""
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            pass
        sc.check(state.get("ActiveState") == "active" and pid != before[unit].get("MainPID")
                 and state.get("ExecMainStartTimestampMonotonic")
                 != before[unit].get("ExecMainStartTimestampMonotonic")
                 and exe and not exe.endswith("(deleted)"),
                 "%s is restarted on the new files" % unit,
                 "before %s\n after %s, exe %s" % (before[unit], state, exe), units=(unit,))


def processes_of(names):
    found = []
    for exe in glob.glob("/proc/[0-9]*/exe"):
        try:
            target = os.readlink(exe)
        except OSError:
            continue
        if os.path.basename(target.replace(" (deleted)", "")) in names:
            found.append("%s %s" % (exe.split("/")[2], target))
    return found


def purge(share, ctx):
    sc = Scenario("purge")
    files = [f for f in sh("dpkg", "-L", "wedgecast")[1].splitlines() if os.path.isfile(f)]
    # Our users and groups (wedgecast, wedgecast-productdb, ...) and their IDs.
    ids = [(db, entry.name, entry.id) for db, entry in accounts()]
    print("  before the purge: %s" % ", ".join("%s %s %d" % i for i in ids), flush=True)
    code, out = sh("dpkg", "--purge", "wedgecast", timeout=120)
    sc.check(code == 0, "dpkg --purge wedgecast exits 0", out)
    time.sleep(1)
    left = processes_of({"wedgecast", "wedgecast-hub", "wedgecast-productdb",
                         "wedgecast-desktop"})
    sc.check(not left, "no process of ours is left", left)
    left = ["%s %s" % (db, entry.name) for db, entry in accounts()]
    sc.check(not left, "no user or group of ours is left", left, units=())
    for path in ["/var/lib/wedgecast", "/var/lib/wedgecast-productdb",
                 "/var/lib/private/wedgecast-productdb", "/var/lib/private/wedgecast",
                 "/var/lib/private/wedgecast-hub", "/run/wedgecast"] + files:
        sc.check(not os.path.lexists(path), "%s is gone" % path, units=())
    for db, name, number in ids:
        flag = "-uid" if db == "passwd" else "-gid"
        code, out = sh("find", "/etc", "/var", "/run", "/tmp", "/srv", "/home", "/root", flag,
                       str(number), timeout=120)
        sc.check(not out.strip(), "no file owned by the freed %s %d (%s)" % (
            "UID" if db == "passwd" else "GID", number, name), out, units=())


Account = collections.namedtuple("Account", "name id")


def accounts():
    """Users and groups whose names start with wedgecast."""
    found = []
    for db in ("passwd", "group"):
        for line in sh("getent", db)[1].splitlines():
            fields = line.split(":")
            if fields[0].startswith("wedgecast"):
                found.append((db, Account(fields[0], int(fields[2]))))
    return found


SCENARIOS = [("install", install), ("usb-reader", usb_reader), ("uinput-reader", uinput_reader),
             ("syn-dropped", lost_events), ("config", configure), ("upgrade", upgrade),
             ("purge", purge)]


def alarm(signum, frame):
    raise TimedOut()


def main():
    share = sys.argv[1]
    ctx = {}
    signal.signal(signal.SIGALRM, alarm)
    for name, scenario in SCENARIOS:
        started = time.monotonic()
        print("== %s" % name, flush=True)
        timeout = SCENARIO_TIMEOUT.get(name, DEFAULT_TIMEOUT)
        watch = Scenario(name)
        signal.alarm(timeout)
        try:
            scenario(share, ctx)
        except Stop as e:
            print("STOP %s: cannot go on without: %s" % (name, e), flush=True)
            if name == "install":
                print("STOP: nothing else can be checked without the package and the hub")
                break
        except TimedOut:
            failures.append("%s: time-out" % name)
            print("FAIL %s: not done within %d s; the journal meanwhile:\n  %s" % (
                name, timeout, watch.journal(UNITS + ("init.scope",), 30).replace("\n", "\n  ")),
                flush=True)
        except Exception as e:  # a broken step is a failed check, not a lost report
            failures.append("%s: %r" % (name, e))
            print("FAIL %s: %r" % (name, e), flush=True)
        finally:
            signal.alarm(0)
        print("TIMING %s %.1f s" % (name, time.monotonic() - started), flush=True)
    # The whole journal of the boot, for a closer look (WEDGECAST_GUEST_KEEP=1).
    with open(os.path.join(share, "out", "journal.log"), "w") as f:
        f.write(sh("journalctl", "-b", "--no-pager", "-o", "short-monotonic")[1])
    print("== %d checks failed" % len(failures), flush=True)
    for failure in failures:
        print("  FAILED %s" % failure, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
