#!/usr/bin/env bash
# Upstream client figures against real node servers from node_modules. Called with BUILD=<build dir>
# (a Release build with -DCV_BENCH=ON); extra arguments go to the benchmark (--calls N --discoveries N).
set -euo pipefail
BUILD="${BUILD:-build/bench}"
cmake --build "$BUILD" --target cv_upstream_bench >/dev/null
exe="$BUILD/bench/upstream/cv_upstream_bench"
[ -x "$exe" ] || exe="$(find "$BUILD" -name cv_upstream_bench -type f -perm -u+x | head -n1)"
"$exe" "$@"
