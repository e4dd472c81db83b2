# Sourced by the scripts that build and test: installs Debian packages that are missing, when run
# as root; otherwise names them and fails.

install_missing_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages: ${missing[*]} (install them, or run this as root)" >&2
        return 1
    fi
    echo "installing ${missing[*]}" >&2
    if [ -z "${SPI_JITTER_APT_UPDATED:-}" ]; then
        apt-get update -qq
        export SPI_JITTER_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
