#!/usr/bin/env bash
# Builds spi_jitter and the simulated spidev device, then runs the program on the simulated device
# in real time until Ctrl-C. trace_jitter.csv is written to the current directory.
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/shlib/deps.sh
. "$repo/tests/shlib/deps.sh"
deps_require cmake g++ make

build="$repo/build-run"
cmake -S "$repo" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target spi_jitter spidev_sim -j "$(nproc)" >/dev/null
echo "spi_jitter on the simulated /dev/spidev1.0; Ctrl-C ends the run and writes trace_jitter.csv" >&2
exec env LD_PRELOAD="$build/sim/libspidev_sim.so" "$build/src/spi_jitter"
