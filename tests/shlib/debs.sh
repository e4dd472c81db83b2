# shellcheck shell=bash
# Sourced: Debian packages that a stage boots or reads, downloaded from the archive into a cache
# and unpacked there, never installed on the host. Needs shlib/deps.sh sourced, and for
# packages of another architecture that architecture added to dpkg (tests/shlib/provision.sh).
#
# A package is named NAME[:ARCH][/SUITE] as apt-get download takes it, ARCH being the host's when
# left out, SUITE (bookworm-backports, say) the suite to download it from where apt's own choice
# would be another version; its file in CACHE/debs is NAME_VERSION_ARCH.deb, or NAME_VERSION_all.deb
# for a package that is the same on every architecture. kernel:FLAVOUR is the kernel image that
# Debian's metapackage linux-image-FLAVOUR depends on when it is downloaded, whichever one of that
# flavour the cache holds when it is looked up. FLAVOUR is arm64, amd64, or rt-arm64 for the
# PREEMPT_RT kernel (its last word is the architecture): bookworm's own 6.1 kernel, whose packages
# Debian names by its ABI (linux-image-6.1.0-61-rt-arm64); or VERSION-FLAVOUR (6.12-rt-arm64) for
# the newer kernel of that version from bookworm-security or bookworm-backports, whose packages it
# names by the version (linux-image-6.12.122+deb12-rt-arm64). A package is downloaded only when the
# cache holds no version of it.

# debs_files CACHE PACKAGE: prints the cached files of PACKAGE, newest version last.
debs_files() {
    local package=${2%%/*}
    local name=${package%%:*} arch=${package#*:} file
    [ "$arch" != "$package" ] || arch=$(dpkg --print-architecture)
    if [ "$name" = kernel ]; then
        # The ABI number or the version ends in a digit, so that arm64 matches no rt-arm64 kernel;
        # bookworm's own ABI has ".0-" (6.1.0-61), which no newer kernel's version has.
        case $arch in
        [0-9]*) name="linux-image-${arch%%-*}.*[0-9]-${arch#*-}" ;;
        *) name="linux-image-*.0-*[0-9]-$arch" ;;
        esac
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
