#!/bin/bash
# A stage that cannot run is reported as skipped, with its reason, never as passed: test.sh run
# by a user who may not install the missing packages (dpkg-query here reports none installed).
# The scripts run from a scratch copy of the tree's scripts that this user may write to.
# Exit status 0 pass, 1 fail.
set -u

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*"
    [ -f "$work/out" ] && sed 's/^/    /' "$work/out"
    exit 1
}

mkdir -p "$work/bin" "$work/tree"
cp "$repo/test.sh" "$work/tree/"
for dir in shlib tests tests/shlib tests/fuzz tests/arm64 tests/system tests/powerloss tests/ktrace; do
    mkdir -p "$work/tree/$dir"
    cp "$repo/$dir"/*.sh "$work/tree/$dir/"
done
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
chmod -R a+rwX "$work"
chmod a+rx "$work/bin/dpkg-query"

as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
status=0
env PATH="$work/bin:$PATH" HOME="$work" "${as_user[@]}" bash "$work/tree/test.sh" \
    unit fuzz arm64 system ktrace powerloss >"$work/out" 2>&1 || status=$?

[ "$status" -eq 0 ] || fail "test.sh exit status $status, expected 0 (nothing failed)"
for stage in unit fuzz arm64 system ktrace powerloss; do
    grep -q "^stage $stage: skipped: missing .*run this as root" "$work/out" \
        || grep -q "^stage $stage: skipped: missing on this host: .*run as root" "$work/out" \
        || fail "no 'stage $stage: skipped: <reason>' line"
    grep -q "^skipped $stage: missing" "$work/out" || fail "the summary does not name $stage's reason"
done
grep -q ': passed' "$work/out" && fail "a stage that did not run is reported as passed"
[ "$(tail -n 1 "$work/out")" = "0 passed, 0 failed, 6 skipped" ] \
    || fail "closing line '$(tail -n 1 "$work/out")', expected '0 passed, 0 failed, 6 skipped'"
sed "s/^/    /" "$work/out"
echo "PASS: unit, fuzz, arm64, system, ktrace and powerloss reported as skipped with their reasons"
