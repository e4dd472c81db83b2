# shellcheck shell=bash
# Sourced by every script that builds, tests or measures: the one policy for a missing tool.
# As root, a missing Debian package is installed from Debian's archive; as anyone else the caller
# is skipped: it prints "SKIP: <reason>" and exits with status 77, which test.sh and CTest report
# as skipped, never as passed.
#
# SPI_JITTER_SKIP_FILE, when set (test.sh sets it for each stage), receives the reason too, so that
# the summary can name it. SPI_JITTER_APT_UPDATED=1 says the package lists were refreshed already
# in this run.

# What jitter_report's kernel-trace reader builds with: libtracecmd and libtraceevent, found with
# pkg-config (Debian's libtracecmd-dev needs libtracefs-dev beside it and does not say so).
# shellcheck disable=SC2034 # used by the scripts that source this one
deps_kernel_trace_packages=(pkg-config libtracecmd-dev libtraceevent-dev libtracefs-dev)

# skip REASON...: ends the calling script as skipped.
skip() {
    echo "SKIP: $*"
    if [ -n "${SPI_JITTER_SKIP_FILE:-}" ]; then
        # The skip stands even where the reason cannot be kept.
        echo "$*" 2>/dev/null >"$SPI_JITTER_SKIP_FILE" || true
    fi
    exit 77
}

# apt-get as every script calls it: non-interactive, waiting for another installer's lock.
deps_apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# Refreshes the package lists once per run.
deps_apt_update() {
    [ -n "${SPI_JITTER_APT_UPDATED:-}" ] && return 0
    echo "apt-get update" >&2
    deps_apt_get update -qq
    export SPI_JITTER_APT_UPDATED=1
}

# deps_missing PACKAGE...: prints those of the packages that are not installed, one per line.
deps_missing() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -qx 'install ok installed' \
            || echo "$pkg"
    done
}

# deps_install [-t RELEASE] PACKAGE...: installs the packages as root (from RELEASE, when given),
# whether or not some version of them is installed already; skips the caller when not root.
deps_install() {
    local release=()
    if [ "${1:-}" = -t ]; then
        release=(-t "$2")
        shift 2
    fi
    if [ "$(id -u)" -ne 0 ]; then
        skip "missing Debian packages: $* (install them, or run this as root to have them installed)"
    fi
    deps_apt_update
    echo "installing $*${release[*]:+ from ${release[1]}}" >&2
    deps_apt_get install -y -qq --no-install-recommends "${release[@]}" "$@" >/dev/null
}

# deps_require PACKAGE...: every package installed afterwards, or the caller skipped.
deps_require() {
    local missing
    missing=$(deps_missing "$@")
    [ -z "$missing" ] && return 0
    # shellcheck disable=SC2086 # one package name per word
    deps_install $missing
}
