# Shared by the run, test and bench scripts: packages and the build.
# shellcheck shell=bash

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${WEDGECAST_BUILD_DIR:-$root/build}

build_packages=(cmake make g++ pkg-config qt6-base-dev libbenchmark-dev)

build_project() {
    "$root/scripts/install-deps" "${build_packages[@]}"
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build_dir" --parallel "$(nproc)"
}
