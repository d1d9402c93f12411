# Shared by the run, test and bench scripts: packages and the build.
# shellcheck shell=bash

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${WEDGECAST_BUILD_DIR:-$root/build}

build_packages=(cmake make g++ pkg-config qt6-base-dev libbenchmark-dev)
# The end-to-end tests run the real window under a virtual X server with a
# tray and a window manager, and an independent xPL listener in Python.
test_packages=(python3 xvfb xauth xdotool trayer x11-utils imagemagick openbox)

build_project() {
    "$root/scripts/install-deps" "${build_packages[@]}"
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build_dir" --parallel "$(nproc)"
}
