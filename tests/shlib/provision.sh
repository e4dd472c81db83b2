# shellcheck shell=bash
# Sourced: the one step that changes this host for the emulated arm64 board, for every stage that
# boots it. Needs shlib/deps.sh and tests/shlib/arm64_static.sh sourced.
#
# As root, and only where something is missing, it changes the host in these ways and says so:
#   - adds the apt source /etc/apt/sources.list.d/spi-jitter-backports.sources for
#     bookworm-backports, from the archive and key of the machine's own bookworm source: the
#     imx8mp-evk machine needs QEMU 9.0 or later, which bookworm itself does not have;
#   - adds the arm64 architecture to dpkg (dpkg --add-architecture arm64), so that apt-get download
#     can fetch the guest's arm64 packages (they are downloaded, never installed);
#   - refreshes the package lists and installs qemu-system-arm from bookworm-backports,
#     device-tree-compiler, cpio, xz-utils and the cross toolchain.
# Not root and something missing: the caller is skipped (exit status 77) with the list.

BOARD_QEMU=qemu-system-aarch64
board_host_packages=(device-tree-compiler cpio xz-utils "${arm64_static_packages[@]}")
BOARD_BACKPORTS_SOURCE=/etc/apt/sources.list.d/spi-jitter-backports.sources

board_qemu_ready() {
    # grep reads all of the list: quitting at the first match could break the emulator's pipe.
    command -v "$BOARD_QEMU" >/dev/null && "$BOARD_QEMU" -M help | grep '^imx8mp-evk ' >/dev/null
}

board_arm64_architecture_ready() {
    dpkg --print-foreign-architectures | grep -qx arm64
}

# provision_bookworm_uri: prints the archive the machine's own bookworm source names, or nothing.
provision_bookworm_uri() {
    local uri
    uri=$(awk '/^URIs:/ { u = $2 } /^Suites:/ && / bookworm( |$)/ { print u; exit }' \
        /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)
    fi
    echo "$uri"
}

# bookworm-backports from the same archive and key the machine's main Debian suite uses.
provision_add_backports_source() {
    if grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return 0
    fi
    local uri
    uri=$(provision_bookworm_uri)
    if [ -z "$uri" ]; then
        echo "no bookworm source found in /etc/apt to derive bookworm-backports from" >&2
        return 1
    fi
    echo "changing the host: adding the apt source $BOARD_BACKPORTS_SOURCE (bookworm-backports from $uri)" >&2
    cat >"$BOARD_BACKPORTS_SOURCE" <<SOURCE
Types: deb
URIs: $uri
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCE
    # The lists must be read again to see the new suite.
    unset SPI_JITTER_APT_UPDATED
}

# provision_arm64_architecture: adds the arm64 architecture to dpkg where it is missing, so that
# apt-get download fetches arm64 packages; not root, the caller is skipped.
provision_arm64_architecture() {
    board_arm64_architecture_ready && return 0
    [ "$(id -u)" -eq 0 ] \
        || skip "missing on this host: the arm64 dpkg architecture (run as root to have it added)"
    echo "changing the host: adding the arm64 architecture to dpkg" >&2
    dpkg --add-architecture arm64
    unset SPI_JITTER_APT_UPDATED
}

# provision_board_host WILL_DOWNLOAD: makes the host ready to build and boot the board's image;
# WILL_DOWNLOAD is 1 when the guest's packages are still to be downloaded, 0 when they are cached.
provision_board_host() {
    local will_download=$1 missing=()
    board_qemu_ready || missing+=("qemu-system-arm (9.0 or later, with the imx8mp-evk machine)")
    # shellcheck disable=SC2207 # package names are single words
    missing+=($(deps_missing "${board_host_packages[@]}"))
    if [ "$will_download" = 1 ] && ! board_arm64_architecture_ready; then
        missing+=("the arm64 dpkg architecture (to download the guest's kernel and busybox)")
    fi
    if [ ${#missing[@]} -eq 0 ] && [ "$will_download" = 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        # Downloading needs no root once the architecture is there.
        [ ${#missing[@]} -eq 0 ] && return 0
        skip "missing on this host: ${missing[*]} (run as root to have them installed)"
    fi
    board_qemu_ready || provision_add_backports_source
    [ "$will_download" = 0 ] || provision_arm64_architecture
    deps_apt_update
    board_qemu_ready || deps_install -t bookworm-backports qemu-system-arm
    deps_require "${board_host_packages[@]}"
    if ! board_qemu_ready; then
        echo "$BOARD_QEMU has no imx8mp-evk machine after installing qemu-system-arm" >&2
        return 1
    fi
}
