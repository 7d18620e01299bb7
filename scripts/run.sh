#!/usr/bin/env bash
# Sets everything up, builds Release and starts the Corvallen desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build-release.sh build/release
app=build/release/bin/corvallen
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "run: no display found; starting Corvallen under xvfb-run (a virtual X display nobody sees)." >&2
  exec xvfb-run -a "$app"
fi
exec "$app"
