#!/usr/bin/env bash
# The desktop application: start to first painted UI, IPC round trips (needs the automation build).
set -euo pipefail
cd "$(dirname "$0")/../.."
CV_APP=${BUILD:-build/bench}/bin/corvallen xvfb-run -a node bench/app/window.bench.mjs "$@"
