#!/usr/bin/env bash
# Builds and runs the protocol benchmark; the last lines are each operation's
# cost over the sum of its primitives.
# Usage: bench/protocol.sh [build dir, default build] [benchmark options]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja -DLANYARD_BENCH=ON >/dev/null
nice ninja -C "$build" -j2 protocol_bench
"$build/protocol_bench" --benchmark_min_time=0.5 "$@"
