# Shared by the run, test and bench scripts: packages and the build.
# shellcheck shell=bash

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${WEDGECAST_BUILD_DIR:-$root/build}

# Running the window needs the labels' font (DejaVu Sans Condensed), and the
# run script asks the display with xdpyinfo whether it answers. Reader capture:
# libevdev reads and grabs the readers, libxkbcommon turns keys into text with
# the keyboard layouts of xkb-data and the compose tables (dead keys) of
# libx11-data; libudev finds readers as they are plugged in. libmosquitto is
# the MQTT output's client.
build_packages=(cmake make g++ pkg-config qt6-base-dev libbenchmark-dev fonts-dejavu-extra
    x11-utils libevdev-dev libxkbcommon-dev xkb-data libx11-data libudev-dev
    libmosquitto-dev)
# The product database server: Qt HttpServer (which needs Qt WebSockets to be
# found by CMake), Qt SQL's SQLite driver, libsodium for password hashes, and
# libpq for catalogues kept in PostgreSQL.
build_packages+=(qt6-httpserver-dev qt6-websockets-dev libqt6sql6-sqlite libsodium-dev libpq-dev)
# The Debian package (scripts/package): CPack's DEB generator finds the
# package's shared library dependencies with dpkg-shlibdeps (dpkg-dev), which
# needs file to tell programs from other files.
package_packages=(dpkg-dev file)
# The end-to-end tests run the real window under a virtual X server with a
# tray and a window manager, and an independent xPL listener in Python; clang
# with its runtime builds the xPL parser fuzzer; iproute2 makes the network
# namespaces of the test on a real segment; the MQTT tests start their own
# mosquitto broker, subscribe with mosquitto-clients and make a TLS
# certificate with openssl; the admin page's browser test drives chromium.
# The package test builds the package, checks it with lintian and its units
# with systemd-analyze (systemd) and installs and purges it in a scratch root
# (passwd's userdel removes its users there). The system test builds a Debian
# guest with mmdebstrap (e2fsprogs' mkfs.ext4 makes its disk) and boots it
# with QEMU. The product database's tests on PostgreSQL start a server of
# their own from Debian's postgresql (initdb, pg_ctl, psql).
test_packages=(python3 xvfb xauth xdotool trayer x11-utils imagemagick openbox
    clang libclang-rt-14-dev iproute2 mosquitto mosquitto-clients openssl
    "${package_packages[@]}" systemd passwd lintian chromium qemu-system-x86 mmdebstrap
    e2fsprogs postgresql)

# Benchmarks only: wrk drives the product database server's lookup figures.
bench_packages=(wrk)

build_project() {
    "$root/scripts/install-deps" "${build_packages[@]}"
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build_dir" --parallel "$(nproc)"
}

# Test-only: node and npm run the independent xPL peer (npm package xpl-api)
# that the interoperability test talks to, and puppeteer-core, which drives
# chromium in the admin page's browser test.
node_packages=(nodejs npm)

install_node_packages() {
    # A node installed by other means, with its own npm, is used as it is.
    if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
        return 0
    fi
    "$root/scripts/install-deps" "${node_packages[@]}"
}
