#!/usr/bin/env bash
# Sets everything up, builds Release and starts Corvallen.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_TESTS=OFF -DCV_BENCH=OFF >/dev/null
cmake --build build/release
data=${CORVALLEN_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/corvallen}
exec build/release/tools/cvdev/cvdev serve --data-dir "$data" --listen 127.0.0.1:11111
