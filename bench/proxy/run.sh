#!/usr/bin/env bash
# Proxy engine figures against the fixture MCP server from tools/. Called with BUILD=<build dir>
# (a Release build with -DCV_BENCH=ON); extra arguments go to the benchmark (--calls N --notifications N).
set -euo pipefail
BUILD="${BUILD:-build/bench}"
cmake --build "$BUILD" --target cv_proxy_bench >/dev/null
exe="$BUILD/bench/proxy/cv_proxy_bench"
[ -x "$exe" ] || exe="$(find "$BUILD" -name cv_proxy_bench -type f -perm -u+x | head -n1)"
"$exe" "$@"
