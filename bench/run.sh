#!/usr/bin/env bash
# Builds Release with the benchmarks and runs every bench/*/run.sh; prints figures and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_TESTS=OFF -DCV_BENCH=ON -DCV_AUTOMATION=ON >/dev/null
cmake --build build/bench
for s in bench/*/run.sh; do
  echo "== ${s%/run.sh}"
  BUILD=build/bench bash "$s" "$@"
done
