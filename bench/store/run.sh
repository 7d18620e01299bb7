#!/usr/bin/env bash
# Store figures on real files in a temp folder. Called with BUILD=<build dir>
# (a Release build with -DCV_BENCH=ON); extra arguments go to the benchmark.
set -euo pipefail
BUILD="${BUILD:-build/bench}"
cmake --build "$BUILD" --target cv_store_bench >/dev/null
exe="$BUILD/bench/store/cv_store_bench"
[ -x "$exe" ] || exe="$(find "$BUILD" -name cv_store_bench -type f -perm -u+x | head -n1)"
"$exe" "$@"
