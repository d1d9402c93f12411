"""The Debian package installed and run on a real Debian 12 guest.

Takes the package that scripts/package makes and builds a second one with a
higher version, boots a Debian 12 guest under QEMU's software emulation with no
network and a 9p share carrying both packages and the guest's scenarios
(guest/scenarios.py), and reports what the guest found. The guest image is
made by mmdebstrap with the package's Depends (never its Recommends) and
kept in a cache folder, keyed by what went into it, between runs.

Needs root (mmdebstrap's root mode, the image's files); skipped with 77 only
where qemu-system-x86_64 or mmdebstrap is missing.
  guest_test.py SOURCE_DIR BUILD_DIR
Environment: WEDGECAST_GUEST_DEB (a package file to test instead of making
one), WEDGECAST_GUEST_CACHE (cache folder),
WEDGECAST_GUEST_KEEP=1 keeps the share (packages, serial log, the guest's
journal) in BUILD_DIR/guest-test."""
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGE_TIMEOUT = 900  # mmdebstrap downloads ~200 MB of packages
GUEST_TIMEOUT = 1200  # the scenarios, inside the guest
BOOT_TIMEOUT = 120   # kernel and systemd up to the scenarios, and power-off
SKIP = 77


def stage(name, started):
    print("TIMING %s %.1f s" % (name, time.monotonic() - started), flush=True)


def run(args, timeout, **kw):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    if result.returncode != 0:
        sys.exit("%s: exit %s\n%s%s" % (" ".join(args), result.returncode, result.stdout,
                                        result.stderr))
    return result.stdout


def build_packages(source_dir, share):
    """The package as scripts/package makes it (in build-package/, shared with
    the package test), and the same files as a higher version (an upgrade
    that replaces every file)."""
    made = os.environ.get("WEDGECAST_GUEST_DEB") or \
        run([os.path.join(source_dir, "scripts", "package")], timeout=3000).split()[-1]
    deb = os.path.join(share, "wedgecast.deb")
    shutil.copy(made, deb)

    tree = os.path.join(share, "upgrade-tree")
    run(["dpkg-deb", "--raw-extract", deb, tree], timeout=120)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        fields = f.read()
    version = run(["dpkg-deb", "--field", deb, "Version"], timeout=30).strip()
    fields = fields.replace("Version: %s\n" % version, "Version: %s+guest1\n" % version)
    with open(control, "w") as f:
        f.write(fields)
    run(["dpkg-deb", "--root-owner-group", "--build", tree,
         os.path.join(share, "wedgecast-upgrade.deb")], timeout=300)
    shutil.rmtree(tree)
    return deb


def depends_package(deb, folder):
    """An empty package that depends on what the package under test depends
    on, word for word: apt resolves it as it would the package itself."""
    depends = run(["dpkg-deb", "--field", deb, "Depends"], timeout=30).strip()
    arch = run(["dpkg-deb", "--field", deb, "Architecture"], timeout=30).strip()
    tree = os.path.join(folder, "depends-tree")
    os.makedirs(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write("Package: wedgecast-guest-depends\nVersion: 1\nArchitecture: %s\n"
                "Maintainer: wedgecast tests <root@localhost>\nDepends: %s\n"
                "Description: the Depends of wedgecast, for its guest test\n" % (arch, depends))
    path = os.path.join(folder, "wedgecast-guest-depends.deb")
    run(["dpkg-deb", "--root-owner-group", "--build", tree, path], timeout=60)
    shutil.rmtree(tree)
    return path, depends


def apt_sources():
    """This machine's own Debian sources (its mirror, updates, security), so
    the guest gets the versions the package was built against; Debian's
    mirror where there are none."""
    for path in ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"):
        if os.path.exists(path):
            with open(path) as f:
                if any(line.split()[:1] in (["deb"], ["Types:"]) for line in f):
                    return path
    return ""


def cache_root():
    if os.environ.get("WEDGECAST_GUEST_CACHE"):
        return os.environ["WEDGECAST_GUEST_CACHE"]
    if os.geteuid() == 0:
        return "/var/cache/wedgecast-guest"
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return os.path.join(base, "wedgecast-guest")


def guest_image(deb, work):
    """The cached image for this package list and recipe, built when missing.
    Only the newest image is kept."""
    depends_deb, depends = depends_package(deb, work)
    sources = apt_sources()
    key = hashlib.sha256()
    key.update(depends.encode())
    key.update(sources.encode())
    if sources:
        with open(sources, "rb") as f:
            key.update(f.read())
    for name in ("build_image.sh", "guest-run", "guest-run.service"):
        with open(os.path.join(HERE, name), "rb") as f:
            key.update(f.read())
    root = cache_root()
    os.makedirs(root, exist_ok=True)
    image = os.path.join(root, key.hexdigest()[:16])
    with open(os.path.join(root, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(image, "root.img")):
            print("guest image from the cache: %s" % image, flush=True)
            return image
        started = time.monotonic()
        partial = image + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(partial)
        result = subprocess.run(
            ["sh", os.path.join(HERE, "build_image.sh"), partial, depends_deb, sources],
            capture_output=True, text=True, timeout=IMAGE_TIMEOUT)
        if result.returncode != 0:
            shutil.rmtree(partial, ignore_errors=True)
            sys.exit("building the guest image failed (exit %s); Depends: %s\n%s%s"
                     % (result.returncode, depends, result.stdout[-4000:], result.stderr[-8000:]))
        for old in os.listdir(root):
            if old not in ("lock", os.path.basename(partial)):
                shutil.rmtree(os.path.join(root, old), ignore_errors=True)
        os.rename(partial, image)
        stage("image-build", started)
        return image


def boot(image, share):
    log_path = os.path.join(share, "out", "serial.log")
    # -nic none: the guest has no network at all; everything it needs is in
    # the image or on the 9p share.
    args = ["qemu-system-x86_64", "-accel", "tcg", "-cpu", "max", "-m", "1024", "-smp", "2",
            "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none",
            "-serial", "file:" + log_path,
            "-kernel", os.path.join(image, "vmlinuz"),
            "-initrd", os.path.join(image, "initrd.img"),
            "-append", "console=ttyS0 root=/dev/vda rw panic=-1 quiet "
                       "systemd.show_status=error",
            "-drive", "file=%s,format=raw,if=virtio,snapshot=on"
                      % os.path.join(image, "root.img"),
            "-virtfs", "local,path=%s,mount_tag=share,security_model=none" % share]
    started = time.monotonic()
    try:
        result = subprocess.run(args, capture_output=True, text=True,
                                timeout=GUEST_TIMEOUT + BOOT_TIMEOUT)
        failure = "" if result.returncode == 0 else \
            "qemu exit %s: %s" % (result.returncode, result.stderr)
    except subprocess.TimeoutExpired:
        failure = "the guest did not power off within %d s" % (GUEST_TIMEOUT + BOOT_TIMEOUT)
    stage("guest-total", started)
    with open(log_path, errors="replace") as f:
        return failure, f.read()


def main():
    source_dir, build_dir = sys.argv[1:3]
    missing = [tool for tool in ("qemu-system-x86_64", "mmdebstrap") if not shutil.which(tool)]
    if missing:
        print("SKIP: %s not installed (Debian packages qemu-system-x86, mmdebstrap; "
              "./scripts/test installs them)" % ", ".join(missing))
        return SKIP
    if os.geteuid() != 0:
        print("SKIP: the guest image is built as root (mmdebstrap, its files' owners)")
        return SKIP

    share = os.path.join(build_dir, "guest-test")
    shutil.rmtree(share, ignore_errors=True)
    os.makedirs(os.path.join(share, "out"))
    started = time.monotonic()
    deb = build_packages(source_dir, share)
    stage("packages", started)
    image = guest_image(deb, share)

    shutil.copytree(os.path.join(HERE, "guest"), os.path.join(share, "guest"))
    shutil.copy(os.path.join(source_dir, "tests", "tools", "xpl_listener.py"),
                os.path.join(share, "guest"))
    with open(os.path.join(share, "timeout"), "w") as f:
        f.write("%d\n" % GUEST_TIMEOUT)
    failure, serial = boot(image, share)
    print(serial)
    status_path = os.path.join(share, "out", "status")
    status = open(status_path).read().strip() if os.path.exists(status_path) else None
    if not os.environ.get("WEDGECAST_GUEST_KEEP"):
        shutil.rmtree(share, ignore_errors=True)
    if failure:
        print("FAIL: " + failure)
        return 1
    if status is None:
        print("FAIL: the guest's scenarios did not finish (no exit status on the share)")
        return 1
    if status != "0":
        print("FAIL: the guest's scenarios failed (exit status %s); see FAIL lines above"
              % status)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
