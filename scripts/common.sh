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

# Test-only: node and npm run the independent xPL peer (npm package xpl-api)
# that the interoperability test talks to.
test_packages=(nodejs npm)

install_test_packages() {
    # A node installed by other means, with its own npm, is used as it is.
    if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
        return 0
    fi
    "$root/scripts/install-deps" "${test_packages[@]}"
}
