#!/bin/sh
# Builds the Debian 12 guest: a root file system image, its kernel and its
# initramfs, in OUT_DIR (root.img, vmlinuz, initrd.img).
#   build_image.sh OUT_DIR DEPENDS_DEB [SOURCES]
# DEPENDS_DEB is an empty package whose Depends are those of the package
# under test, so apt installs exactly what the package asks for (Recommends
# excluded). SOURCES is an apt sources file (default: Debian's mirror). The
# guest runs the test it finds on the 9p share "share" at boot, then powers
# off (guest-run and guest-run.service, beside this file).
set -eu
out=$1
depends_deb=$2
sources=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wedgecast-guest-image.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The initramfs only needs what mounts the root: virtio disk, ext4, and 9p
# for the share. Set before the kernel is installed, so its first
# initramfs is the small one.
essential_hook='conf="$1/etc/initramfs-tools/conf.d"
modules="$1/usr/share/initramfs-tools/modules.d"
mkdir -p "$conf" "$modules"
echo MODULES=list > "$conf/wedgecast-guest"
printf "virtio_pci\nvirtio_blk\next4\n9p\n9pnet_virtio\n" > "$modules/wedgecast-guest"'

# The test runner unit; a quiet serial console (no login prompt) and no
# timers that would wake up during the test. The empty dependency package
# goes: the dependencies stay, as a user's machine has them.
customize_hook='install -m 0755 "'"$here"'/guest-run" "$1/usr/local/sbin/wedgecast-guest-run"
install -m 0644 "'"$here"'/guest-run.service" "$1/etc/systemd/system/wedgecast-guest-run.service"
systemctl --root="$1" enable wedgecast-guest-run.service
systemctl --root="$1" mask serial-getty@ttyS0.service getty@tty1.service apt-daily.timer \
    apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer man-db.timer dpkg-db-backup.timer
echo guest > "$1/etc/hostname"
chroot "$1" dpkg --purge wedgecast-guest-depends'

set -- --variant=minbase --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    --include=systemd,systemd-sysv,udev,kmod,linux-image-amd64,python3 \
    --include="$depends_deb" \
    --essential-hook="$essential_hook" --customize-hook="$customize_hook" \
    bookworm "$work/root"
[ -n "$sources" ] && set -- "$@" "$sources"
mmdebstrap --quiet "$@"

cp "$work"/root/boot/vmlinuz-* "$out/vmlinuz"
cp "$work"/root/boot/initrd.img-* "$out/initrd.img"
rm -rf "$work"/root/var/cache/apt/archives/*.deb
mkfs.ext4 -q -L guest -d "$work/root" "$out/root.img" 3G
