#!/bin/bash
# Builds the project for 64-bit Arm (aarch64-linux-gnu) and runs the whole test suite on the
# arm64 binaries under user-mode QEMU; then runs the static spi_jitter (tests/shlib/arm64_static.sh)
# on what it can show without the simulator; then stages an install, builds the arm64 Debian
# package and checks it with lintian: an error or a warning fails the script.
#
# The dynamic tree's jitter_report has kernel-trace support: it links Debian's arm64 libtracecmd,
# libtraceevent and libtracefs, downloaded and unpacked, never installed (tests/shlib/arm64_trace_libs.sh),
# so the kernel-trace tests run on arm64 too.
#
# Usage: tests/arm64/run_arm64_test.sh [BUILD_DIR]
#   BUILD_DIR (default build-arm64, relative to the repository) receives the dynamic tree that the
#   suite runs in, with GoogleTest for arm64 (googletest/, googletest-install/) and the arm64
#   packages' cache (debs/) inside it. The static tree goes to $SPI_JITTER_ARM64_STATIC_DIR, else
#   static/ inside BUILD_DIR.
# Missing tools are installed from Debian's archive when run as root; otherwise the script prints
# a SKIP line and exits 77 (shlib/deps.sh).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=shlib/deps.sh
. "$repo/shlib/deps.sh"
# shellcheck source=shlib/command_line.sh
. "$repo/shlib/command_line.sh"
# shellcheck source=tests/shlib/arm64_static.sh
. "$repo/tests/shlib/arm64_static.sh"
# shellcheck source=tests/shlib/ctest_skips.sh
. "$repo/tests/shlib/ctest_skips.sh"
# shellcheck source=tests/shlib/debs.sh
. "$repo/tests/shlib/debs.sh"
# shellcheck source=tests/shlib/provision.sh
. "$repo/tests/shlib/provision.sh"
# shellcheck source=tests/shlib/arm64_trace_libs.sh
. "$repo/tests/shlib/arm64_trace_libs.sh"
script_help_if_asked "$0" "$@"
build=${1:-build-arm64}
[[ $build == /* ]] || build=$repo/$build
toolchain=$repo/cmake/aarch64-linux-gnu.cmake
jobs=$(nproc)

say() { echo "run_arm64: $*"; }

deps_require "${arm64_static_packages[@]}" qemu-user-static dpkg dpkg-dev googletest lintian trace-cmd \
    "${deps_kernel_trace_packages[@]}"
debs_cached "$build/debs" "${arm64_trace_packages[@]}" "${arm64_runtime_packages[@]}" \
    || provision_arm64_architecture
say "Debian's arm64 libtracecmd, libtraceevent and libtracefs in $build/debs"
arm64_trace_root "$build/debs"
arm64_shlibs_dirs "$build/debs"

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

say "building the arm64 tree in $build"
# Warnings are errors here: the cross compiler may warn where the host's does not.
# shellcheck disable=SC2046 # the environment's words
$(arm64_trace_cmake_env) cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DGTest_DIR="$gtest_dir" -DSPI_JITTER_WERROR=ON -DSPI_JITTER_STATIC=OFF \
    -DJITTER_REPORT_KERNEL_TRACE=ON -DCMAKE_FIND_ROOT_PATH="$ARM64_TRACE_ROOT" \
    -DSPI_JITTER_DEB_SHLIBS_DIRS="$ARM64_SHLIBS_DIRS" >/dev/null
cmake --build "$build" -j "$jobs"

say "building the static spi_jitter and jitter_report"
arm64_static_build "$build/static"

say "staged install and Debian package of the arm64 tree"
stage=$build/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
if ! readelf -h "$stage/usr/bin/spi_jitter" | grep -q 'Machine:.*AArch64'; then
    echo "run_arm64: staged $stage/usr/bin/spi_jitter is missing or not an AArch64 program" >&2
    exit 1
fi
rm -f "$build"/*_arm64.deb
(cd "$build" && cpack -G DEB >/dev/null)
for deb in "$build"/*_arm64.deb; do
    say "package $deb, Depends: $(dpkg-deb -f "$deb" Depends)"
    dpkg-deb --contents "$deb" | awk '{ print "  " $NF }'
done

# Every error or warning lintian finds fails the stage.
say "lintian"
lintian --fail-on error,warning "$build"/*_arm64.deb

say "static spi_jitter under QEMU"
static_status=0
sh "$repo/tests/arm64/check_static_binary.sh" "$STATIC_SPI_JITTER" "$STATIC_JITTER_REPORT" \
    qemu-aarch64-static || static_status=$?
case $static_status in
0) ;;
77) say "static spi_jitter run skipped (reason above)" ;;
*) exit "$static_status" ;;
esac

say "whole suite on arm64 under QEMU"
# The tests skipped under the emulator are listed by reason; test.sh counts them on the stage's line.
status=0
rm -f "$build/ctest-junit.xml"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$jobs" --timeout 300 \
    --output-junit "$build/ctest-junit.xml" || status=$?
if [ -f "$build/ctest-junit.xml" ]; then
    ctest_skips "$build/ctest-junit.xml" | tee "${SPI_JITTER_TESTS_SKIPPED_FILE:-/dev/null}"
fi
exit "$status"
