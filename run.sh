#!/usr/bin/env bash
# Builds spi_jitter and the simulated spidev device in build-run/, then runs the program on the
# simulated device in real time until Ctrl-C. trace_jitter.csv is written to the current directory.
# A second ./run.sh started during the first one's build waits for that build, then goes on.
#
# Usage: ./run.sh [--help]
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=shlib/command_line.sh
. "$repo/shlib/command_line.sh"
script_help_if_asked "$0" "$@"
if [ $# -gt 0 ]; then
    echo "run.sh: unknown argument: $1 (usage: ./run.sh [--help])" >&2
    exit 2
fi
# shellcheck source=shlib/deps.sh
. "$repo/shlib/deps.sh"
# shellcheck source=shlib/build_lock.sh
. "$repo/shlib/build_lock.sh"
deps_require cmake g++ make

build="$repo/build-run"
build_lock "$build" run.sh
cmake -S "$repo" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target spi_jitter spidev_sim -j "$(nproc)" >/dev/null
# The run does not hold up another ./run.sh's build.
exec {BUILD_LOCK_FD}>&-
echo "spi_jitter on the simulated /dev/spidev1.0; Ctrl-C ends the run and writes trace_jitter.csv" >&2
exec env LD_PRELOAD="$build/sim/libspidev_sim.so" "$build/src/spi_jitter"
