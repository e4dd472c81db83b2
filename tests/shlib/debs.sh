# shellcheck shell=bash
# Sourced: Debian packages that a stage boots or reads, downloaded from the archive into a cache
# and unpacked there, never installed on the host. Needs shlib/deps.sh sourced, and for
# packages of another architecture that architecture added to dpkg (tests/shlib/provision.sh).
#
# A package is named NAME[:ARCH] as apt-get download takes it, ARCH being the host's when left out;
# its file in CACHE/debs is NAME_VERSION_ARCH.deb, or NAME_VERSION_all.deb for a package that is
# the same on every architecture. kernel:FLAVOUR (FLAVOUR arm64, amd64, or rt-arm64 for the
# PREEMPT_RT kernel; its last word is the architecture) is the kernel image that Debian's
# metapackage linux-image-FLAVOUR depends on: bookworm's current 6.1 kernel when it is downloaded,
# whichever one the cache holds when it is looked up. A package is downloaded only when the cache
# holds no version of it.

# debs_files CACHE PACKAGE: prints the cached files of PACKAGE, newest version last.
debs_files() {
    local name=${2%%:*} arch=${2#*:} file
    [ "$arch" != "$2" ] || arch=$(dpkg --print-architecture)
    if [ "$name" = kernel ]; then
        # The ABI number ends in a digit, so that arm64 matches no rt-arm64 kernel.
        name="linux-image-*[0-9]-$arch"
        arch=${arch##*-}
    fi
    # shellcheck disable=SC2231 # NAME is a pattern for a kernel; package names have no spaces
    for file in "$1"/debs/${name}_*_"$arch".deb "$1"/debs/${name}_*_all.deb; do
        if [ -e "$file" ]; then echo "$file"; fi
    done | sort -V
}

# debs_cached CACHE PACKAGE...: succeeds when the cache holds every PACKAGE.
debs_cached() {
    local cache=$1 package
    shift
    for package in "$@"; do
        [ -n "$(debs_files "$cache" "$package")" ] || return 1
    done
}

# debs_fetch CACHE LOG PACKAGE...: downloads into CACHE/debs those of the packages the cache does
# not hold; apt-get's output goes to LOG. As root the package lists are refreshed first (once per
# run); the download itself needs no root.
debs_fetch() {
    local cache=$1 log=$2 package wanted=() i flavour
    shift 2
    for package in "$@"; do
        debs_cached "$cache" "$package" || wanted+=("$package")
    done
    [ ${#wanted[@]} -gt 0 ] || return 0
    [ "$(id -u)" -ne 0 ] || deps_apt_update
    for i in "${!wanted[@]}"; do
        [ "${wanted[i]%%:*}" = kernel ] || continue
        flavour=${wanted[i]#kernel:}
        wanted[i]=$(apt-cache depends "linux-image-$flavour:${flavour##*-}" \
            | awk '/Depends: linux-image-/ { print $2; exit }')
        if [ -z "${wanted[i]}" ]; then
            echo "cannot resolve linux-image-$flavour:${flavour##*-} to a kernel package" >&2
            return 1
        fi
    done
    mkdir -p "$cache/debs"
    echo "downloading ${wanted[*]} into $cache/debs" >&2
    if ! (cd "$cache/debs" && apt-get -o APT::Sandbox::User=root download -q "${wanted[@]}") \
        >"$log" 2>&1; then
        echo "apt-get download failed, see $log" >&2
        return 1
    fi
}

# debs_unpack CACHE PACKAGE: unpacks the newest cached file of PACKAGE under CACHE/unpacked (once,
# kept between runs) and prints the directory.
debs_unpack() {
    local deb dir
    deb=$(debs_files "$1" "$2" | tail -n 1)
    if [ -z "$deb" ]; then
        echo "no $2 in $1/debs" >&2
        return 1
    fi
    dir=$1/unpacked/$(basename "$deb" .deb)
    if [ ! -d "$dir" ]; then
        mkdir -p "$1/unpacked"
        rm -rf "$dir.tmp"
        if ! dpkg-deb -x "$deb" "$dir.tmp" || ! mv "$dir.tmp" "$dir"; then
            echo "cannot unpack $deb" >&2
            return 1
        fi
    fi
    echo "$dir"
}
