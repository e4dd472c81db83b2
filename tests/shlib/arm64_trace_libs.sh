# shellcheck shell=bash
# Sourced: Debian's arm64 libtracecmd, libtraceevent and libtracefs for the cross build of
# jitter_report with kernel-trace support. Bookworm's libtracecmd1 and libtracecmd-dev are not
# Multi-Arch: same, so their arm64 packages cannot be installed beside the host's own (which
# trace-cmd needs): the arm64 packages are downloaded into a cache (tests/shlib/debs.sh) and each
# unpacked there, and one tree of all of them is what the cross build reads. Needs
# shlib/deps.sh, tests/shlib/debs.sh and, for the download, the arm64 dpkg architecture
# (provision_arm64_architecture in tests/shlib/provision.sh).

# What jitter_report links (the -dev packages), what those libraries need at run time, and the
# packages of the libraries they need in turn beyond the C library.
arm64_trace_packages=(libtracecmd1:arm64 libtracecmd-dev:arm64 libtraceevent1:arm64
    libtraceevent-dev:arm64 libtracefs1:arm64 libtracefs-dev:arm64 libzstd1:arm64)

# arm64_trace_root CACHE: downloads the packages the cache lacks (apt-get's output in
# CACHE/apt-download.log) and merges their unpacked trees into CACHE/arm64-trace-root, made again
# when a package's version changes. Sets ARM64_TRACE_ROOT, and ARM64_TRACE_UNPACKED to the
# unpacked folders, one per package (dpkg-shlibdeps reads their control files).
arm64_trace_root() {
    local cache=$1 package dir stamp=""
    debs_fetch "$cache" "$cache/apt-download.log" "${arm64_trace_packages[@]}"
    ARM64_TRACE_UNPACKED=()
    for package in "${arm64_trace_packages[@]}"; do
        dir=$(debs_unpack "$cache" "$package")
        ARM64_TRACE_UNPACKED+=("$dir")
        stamp+="$(basename "$dir") "
    done
    ARM64_TRACE_ROOT=$(cd "$cache" && pwd)/arm64-trace-root
    if [ "$(cat "$ARM64_TRACE_ROOT.stamp" 2>/dev/null)" != "$stamp" ]; then
        rm -rf "$ARM64_TRACE_ROOT"
        mkdir -p "$ARM64_TRACE_ROOT"
        for dir in "${ARM64_TRACE_UNPACKED[@]}"; do
            cp -a "$dir/." "$ARM64_TRACE_ROOT/"
        done
        echo "$stamp" >"$ARM64_TRACE_ROOT.stamp"
    fi
}

# The packages of every library the arm64 package's executables link, for dpkg-shlibdeps.
arm64_runtime_packages=(libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 libtracecmd1:arm64
    libtraceevent1:arm64 libtracefs1:arm64 libzstd1:arm64)

# arm64_shlibs_dirs CACHE: downloads those the cache lacks and unpacks each with its control files
# (dpkg-deb -R: DEBIAN/shlibs, DEBIAN/symbols) under CACHE/control, once. Sets ARM64_SHLIBS_DIRS
# to their folders as a CMake list, for SPI_JITTER_DEB_SHLIBS_DIRS.
arm64_shlibs_dirs() {
    local cache=$1 package deb dir
    debs_fetch "$cache" "$cache/apt-download.log" "${arm64_runtime_packages[@]}"
    ARM64_SHLIBS_DIRS=
    for package in "${arm64_runtime_packages[@]}"; do
        deb=$(debs_files "$cache" "$package" | tail -n 1)
        dir=$(cd "$cache" && pwd)/control/$(basename "$deb" .deb)
        if [ ! -d "$dir" ]; then
            mkdir -p "$(dirname "$dir")"
            rm -rf "$dir.tmp"
            dpkg-deb -R "$deb" "$dir.tmp" && mv "$dir.tmp" "$dir" || return 1
        fi
        ARM64_SHLIBS_DIRS+="${ARM64_SHLIBS_DIRS:+;}$dir"
    done
}

# arm64_trace_cmake_env: the environment under which cmake configures the cross build so that
# pkg-config finds the arm64 libraries of ARM64_TRACE_ROOT and none of the host's, as
# "env VARIABLE=VALUE..." words.
arm64_trace_cmake_env() {
    echo env PKG_CONFIG_LIBDIR="$ARM64_TRACE_ROOT/usr/lib/aarch64-linux-gnu/pkgconfig" \
        PKG_CONFIG_SYSROOT_DIR="$ARM64_TRACE_ROOT"
}
