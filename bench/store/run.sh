#!/usr/bin/env bash
# Store figures on real files in a temp folder. Called with BUILD=<build dir>
# (a Release build with -DCV_BENCH=ON); extra arguments go to the benchmark.
set -euo pipefail
exec "$(dirname "$0")/../native.sh" cv_store_bench "$@"
