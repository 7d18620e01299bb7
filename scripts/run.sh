#!/usr/bin/env bash
# Sets everything up, builds Release and starts the Corvallen desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_TESTS=OFF -DCV_BENCH=OFF >/dev/null
cmake --build build/release
app=build/release/bin/corvallen
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "run: no display found; starting Corvallen under xvfb-run (a virtual X display nobody sees)." >&2
  exec xvfb-run -a "$app"
fi
exec "$app"
