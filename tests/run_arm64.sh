#!/bin/bash
# Builds the project for 64-bit Arm (aarch64-linux-gnu) and runs the whole test suite on the
# arm64 binaries under user-mode QEMU; then builds a fully static spi_jitter and checks it on what
# it can show without the simulator (label arm64-static); then stages an install and builds the
# arm64 Debian package.
#
# Usage: tests/run_arm64.sh [BUILD_DIR]
#   BUILD_DIR (default build-arm64, relative to the repository) receives the dynamic tree that the
#   suite runs in, with GoogleTest for arm64 (googletest/, googletest-install/) and the static
#   tree (static/) inside it.
# Missing tools are installed from Debian's archive when run as root; otherwise the script prints
# a SKIP line and exits 0.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-arm64}
[[ $build == /* ]] || build=$repo/$build
toolchain=$repo/cmake/aarch64-linux-gnu.cmake
jobs=$(nproc)

say() { echo "run_arm64: $*"; }

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64-static >/dev/null || missing+=(qemu-user-static)
command -v readelf >/dev/null || missing+=(binutils)
command -v dpkg-deb >/dev/null || missing+=(dpkg)
[[ -f /usr/src/googletest/CMakeLists.txt ]] || missing+=(googletest)
if ((${#missing[@]} > 0)); then
    if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null; then
        echo "SKIP: arm64 suite not run: missing Debian packages ${missing[*]}" \
            "(install them, or run this script as root to have them installed)"
        exit 0
    fi
    say "installing ${missing[*]}"
    # A calling script that has already refreshed the package lists says so.
    [[ -n ${SPI_JITTER_APT_UPDATED:-} ]] || apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# GoogleTest from Debian's sources, built with the same toolchain; its tree is reused when it is
# already installed.
gtest_prefix=$build/googletest-install
gtest_dir=$gtest_prefix/lib/cmake/GTest
if [[ ! -f $gtest_dir/GTestConfig.cmake ]]; then
    say "building GoogleTest for arm64 from /usr/src/googletest"
    cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >/dev/null
    cmake --build "$build/googletest" -j "$jobs" >/dev/null
    cmake --install "$build/googletest" >/dev/null
fi

configure() {
    local dir=$1
    shift
    # Warnings are errors here: the cross compiler may warn where the host's does not.
    cmake -S "$repo" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$gtest_dir" \
        -DSPI_JITTER_WERROR=ON "$@" >/dev/null
}

say "building the arm64 tree in $build"
configure "$build" -DSPI_JITTER_STATIC=OFF
cmake --build "$build" -j "$jobs"

say "building the static spi_jitter in $build/static"
configure "$build/static" -DSPI_JITTER_STATIC=ON
cmake --build "$build/static" -j "$jobs" --target spi_jitter

say "staged install and Debian package of the arm64 tree"
stage=$build/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
if ! readelf -h "$stage/usr/bin/spi_jitter" | grep -q 'Machine:.*AArch64'; then
    echo "run_arm64: staged $stage/usr/bin/spi_jitter is missing or not an AArch64 program" >&2
    exit 1
fi
(cd "$build" && cpack -G DEB >/dev/null)
for deb in "$build"/*_arm64.deb; do
    say "package $deb:"
    dpkg-deb --contents "$deb" | awk '{ print "  " $NF }'
done

say "static spi_jitter under QEMU"
ctest --test-dir "$build/static" -L arm64-static --no-tests=error --output-on-failure

say "whole suite on arm64 under QEMU"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$jobs" --timeout 300
