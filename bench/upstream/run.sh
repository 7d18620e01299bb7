#!/usr/bin/env bash
# Upstream client figures against real node servers from node_modules. Called with BUILD=<build dir>
# (a Release build with -DCV_BENCH=ON); extra arguments go to the benchmark (--calls N --discoveries N).
set -euo pipefail
exec "$(dirname "$0")/../native.sh" cv_upstream_bench "$@"
