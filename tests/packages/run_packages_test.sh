#!/usr/bin/env bash
# The Debian packages installed on clean root file systems, as a user installs them: whatever
# their Depends name is all that is there besides them, and jitter_report --kernel-trace must
# explain the kernel-trace fixture's disturbed run (tests/fixtures/kernel_trace/disturbed) there.
#   host (amd64)  a debootstrap chroot of bookworm (minbase), where apt-get install ./PACKAGE.deb
#                 pulls in the dependencies from Debian's archive and configures everything
#   arm64         an empty root where apt-get (Dir=, the arm64 architecture) resolves
#                 ./PACKAGE.deb and downloads what it depends on, unpacked there with it; the
#                 arm64 jitter_report runs from that root under user-mode QEMU (-L ROOT), whose
#                 loader finds nothing but what the package brought
#
# Usage: run_packages_test.sh [BUILD_DIR]
#   BUILD_DIR (default build-packages under the repository) receives the two build trees, the
#   packages, and the cache kept between runs (cache/): the chroot's tarball, made once, from
#   which each run unpacks a fresh root, and the arm64 libraries the cross build links.
# As root, missing tools are installed; without root the test is skipped (exit status 77), as
# chroot, mount and apt-get install in the root need it. Exit status 0 when every check passes,
# 1 when one fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=shlib/deps.sh
. "$repo/shlib/deps.sh"
# shellcheck source=shlib/command_line.sh
. "$repo/shlib/command_line.sh"
# shellcheck source=tests/shlib/arm64_static.sh
. "$repo/tests/shlib/arm64_static.sh"
# shellcheck source=tests/shlib/debs.sh
. "$repo/tests/shlib/debs.sh"
# shellcheck source=tests/shlib/provision.sh
. "$repo/tests/shlib/provision.sh"
# shellcheck source=tests/shlib/arm64_trace_libs.sh
. "$repo/tests/shlib/arm64_trace_libs.sh"
# shellcheck source=tests/shlib/checks.sh
. "$repo/tests/shlib/checks.sh"
script_help_if_asked "$0" "$@"
build=${1:-build-packages}
[[ $build == /* ]] || build=$repo/$build
cache=$build/cache
fixture=$repo/tests/fixtures/kernel_trace/disturbed
# What the explanation of the fixture says of its worst period.
VERDICT='  verdict: preempted by rt_hog:469 [RT 60] for 307.9 us during gap before transfer 2'

say() { echo "packages: $*"; }

[ "$(id -u)" = 0 ] || skip "a chroot and apt-get install in it need root"
deps_require cmake g++ dpkg-dev debootstrap qemu-user-static "${arm64_static_packages[@]}" \
    "${deps_kernel_trace_packages[@]}"
uri=$(provision_bookworm_uri)
[ -n "$uri" ] || { echo "packages: no bookworm source in /etc/apt to install from" >&2; exit 1; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# build_package DIR CMAKE_ARGUMENT...: a Release tree without tests and its package; sets DEB.
build_package() {
    local dir=$1
    shift
    rm -f "$dir"/*.deb
    { "$@" -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DJITTER_REPORT_KERNEL_TRACE=ON && cmake --build "$dir" -j "$(nproc)" \
        && (cd "$dir" && cpack -G DEB); } >"$dir.log" 2>&1 || { cat "$dir.log" >&2; return 1; }
    DEB=$(ls "$dir"/*.deb)
    say "$(basename "$DEB"): Depends: $(dpkg-deb -f "$DEB" Depends)"
}

mkdir -p "$build" "$cache"
say "building the host package"
build_package "$build/host" cmake
host_deb=$DEB

debs_cached "$cache" "${arm64_trace_packages[@]}" "${arm64_runtime_packages[@]}" \
    || provision_arm64_architecture
arm64_trace_root "$cache"
arm64_shlibs_dirs "$cache"
say "building the arm64 package"
# shellcheck disable=SC2046 # the environment's words
build_package "$build/arm64" $(arm64_trace_cmake_env) cmake \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_FIND_ROOT_PATH="$ARM64_TRACE_ROOT" -DSPI_JITTER_DEB_SHLIBS_DIRS="$ARM64_SHLIBS_DIRS"
arm64_deb=$DEB

# The host's clean root: bookworm's minbase, debootstrapped once into the cache's tarball.
tarball=$cache/bookworm-minbase-amd64.tar.gz
if [ ! -f "$tarball" ]; then
    say "debootstrap of bookworm (minbase) into $tarball, once"
    rm -rf "$cache/debootstrap"
    debootstrap --variant=minbase bookworm "$cache/debootstrap" "$uri" >"$cache/debootstrap.log" 2>&1 \
        || { tail -n 20 "$cache/debootstrap.log" >&2; exit 1; }
    tar -C "$cache/debootstrap" -czf "$tarball.tmp" . && mv "$tarball.tmp" "$tarball"
    rm -rf "$cache/debootstrap"
fi
root=$build/host-root
mounted=
clean_up() {
    [ -z "$mounted" ] || umount "$root/proc" || true
}
trap clean_up EXIT
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xzf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mounted=1
cp "$host_deb" "$fixture/trace.dat" "$fixture/trace_jitter.csv" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }
host_install() {
    in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$host_deb")" \
        >>"$build/host-apt.log" 2>&1
}
installed() {
    # shellcheck disable=SC2016 # dpkg-query's own format
    [ "$(in_root dpkg-query -W -f='${Status}\n' "$@" | sort -u)" = "install ok installed" ]
}

echo "host: $(basename "$host_deb") on a clean bookworm root"
check "no jitter_report before the install" test ! -e "$root/usr/bin/jitter_report"
in_root apt-get update -qq >"$build/host-apt.log" 2>&1
check "apt-get install ./$(basename "$host_deb") pulls in its dependencies" host_install
check "libtracecmd1 and libtraceevent1 among them" installed libtracecmd1 libtraceevent1
in_root jitter_report --kernel-trace /tmp/trace.dat /tmp/trace_jitter.csv >"$build/host-explained.txt" \
    2>&1 || true
check "jitter_report --kernel-trace explains the fixture there" \
    grep -qxF "$VERDICT" "$build/host-explained.txt"
check "spi_jitter_system runs there" grep -q '^program-version ' <(in_root spi_jitter_system)
umount "$root/proc"
mounted=

# The arm64 clean root: nothing but what apt-get takes the package to need.
echo "arm64: $(basename "$arm64_deb") on an empty arm64 root"
aroot=$build/arm64-root
rm -rf "$aroot"
mkdir -p "$aroot/etc/apt" "$aroot/var/lib/dpkg" "$aroot/var/lib/apt/lists/partial" \
    "$aroot/var/cache/apt/archives/partial" "$aroot/fs"
: >"$aroot/var/lib/dpkg/status"
echo "deb [arch=arm64 signed-by=$keyring] $uri bookworm main" >"$aroot/etc/apt/sources.list"
apt_arm64=(apt-get -q -o Dir="$aroot" -o Dir::State::status="$aroot/var/lib/dpkg/status"
    -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o Debug::NoLocking=1
    -o APT::Sandbox::User=root)
"${apt_arm64[@]}" update >"$build/arm64-apt.log" 2>&1
arm64_download() {
    "${apt_arm64[@]}" install -y --download-only --no-install-recommends "$arm64_deb" \
        >>"$build/arm64-apt.log" 2>&1
}
check "apt-get resolves ./$(basename "$arm64_deb") and downloads its dependencies" arm64_download
for deb in "$aroot"/var/cache/apt/archives/*.deb "$arm64_deb"; do
    dpkg-deb -x "$deb" "$aroot/fs"
done
say "unpacked: $(find "$aroot/var/cache/apt/archives" -name '*.deb' -printf '%f\n' | sed 's/_.*//' | sort | tr '\n' ' ')"
qemu-aarch64-static -L "$aroot/fs" "$aroot/fs/usr/bin/jitter_report" --kernel-trace \
    "$fixture/trace.dat" "$fixture/trace_jitter.csv" >"$build/arm64-explained.txt" 2>&1 || true
check "the arm64 jitter_report --kernel-trace explains the fixture from that root" \
    grep -qxF "$VERDICT" "$build/arm64-explained.txt"

echo "packages: $PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
