#!/usr/bin/env bash
# JSON reader/writer throughput vs nlohmann::json parse/dump. Called with BUILD=<build dir>
# (a Release build with -DCV_BENCH=ON); extra arguments go to the benchmark (--seconds N).
set -euo pipefail
BUILD="${BUILD:-build/bench}"
cmake --build "$BUILD" --target cv_json_bench >/dev/null
exe="$BUILD/bench/json/cv_json_bench"
[ -x "$exe" ] || exe="$(find "$BUILD" -name cv_json_bench -type f -perm -u+x | head -n1)"
"$exe" "$@"
