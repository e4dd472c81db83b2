# shellcheck shell=bash
# Sourced by the stages that run the program on an arm64 machine without its C and C++ libraries
# (tests/arm64/run_arm64_test.sh and every stage that boots the emulated board): the one place the static
# arm64 spi_jitter and jitter_report are configured and built, and the one check that a program is
# a static arm64 executable. Needs `repo` (the repository root) and shlib/deps.sh sourced.
#
# Where the tree goes: $SPI_JITTER_ARM64_STATIC_DIR (test.sh sets build-test/arm64-static for all
# its stages), else the directory the caller names. A second call finds the tree configured and
# built, and only rebuilds what changed.

# shellcheck source=shlib/build_lock.sh disable=SC2154 # repo: the caller's, see above
. "$repo/shlib/build_lock.sh"

arm64_static_packages=(cmake make g++-aarch64-linux-gnu binutils-aarch64-linux-gnu)

# arm64_static_is_static FILE: succeeds when FILE is an AArch64 executable that names no program
# interpreter (dynamic loader), so that nothing is loaded at its start.
arm64_static_is_static() {
    local headers
    headers=$(aarch64-linux-gnu-readelf -h -l -W "$1" 2>&1) || {
        echo "$1: not an ELF file: $headers" >&2
        return 1
    }
    if ! grep -q 'Machine: *AArch64' <<<"$headers"; then
        echo "$1: not an AArch64 program" >&2
        return 1
    fi
    if grep -q 'program interpreter' <<<"$headers"; then
        echo "$1: dynamically linked (names a program interpreter)" >&2
        return 1
    fi
}

# arm64_static_build DEFAULT_DIR: builds the static spi_jitter and jitter_report and sets
# STATIC_SPI_JITTER and STATIC_JITTER_REPORT to them. The configure and build output goes to
# static-build.log in the tree and is shown only when a step fails.
arm64_static_build() {
    local dir=${SPI_JITTER_ARM64_STATIC_DIR:-$1}
    deps_require "${arm64_static_packages[@]}"
    # The arm64, system and lava stages of two test.sh at once share the tree.
    build_lock "$dir" "static arm64 build"
    local lock_fd=$BUILD_LOCK_FD
    local log=$dir/static-build.log
    echo "static arm64 spi_jitter and jitter_report in $dir" >&2
    # SPI_JITTER_STATIC links spi_jitter static; the linker flag does the same for every other
    # executable of the tree, jitter_report among them (no tests or benchmarks are built here).
    # Configured once; the build step itself configures again when a CMakeLists.txt has changed.
    if ! { { [ -f "$dir/CMakeCache.txt" ] \
        || cmake -S "$repo" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DSPI_JITTER_STATIC=ON -DCMAKE_EXE_LINKER_FLAGS=-static \
            -DBUILD_TESTING=OFF -DSPI_JITTER_WERROR=ON; } \
        && cmake --build "$dir" --target spi_jitter jitter_report -j "$(nproc)"; } >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "the static arm64 build failed, see $log" >&2
        exec {lock_fd}>&-
        return 1
    fi
    exec {lock_fd}>&-
    STATIC_SPI_JITTER=$dir/src/spi_jitter
    STATIC_JITTER_REPORT=$dir/tools/jitter_report/jitter_report
    arm64_static_is_static "$STATIC_SPI_JITTER"
    arm64_static_is_static "$STATIC_JITTER_REPORT"
}
