# shellcheck shell=bash
# Sourced by every stage that boots the emulated imx8mp-evk board: the whole board library, each
# piece after the ones it needs. Needs `repo` (the repository root).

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
# shellcheck source=tests/shlib/image.sh
. "$repo/tests/shlib/image.sh"
# shellcheck source=tests/shlib/console.sh
. "$repo/tests/shlib/console.sh"
# shellcheck source=tests/shlib/checks.sh
. "$repo/tests/shlib/checks.sh"

board_stop_on_signals
