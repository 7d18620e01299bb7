#!/usr/bin/env bash
# Catalogue command figures on real files in a temp folder. Called with BUILD=<build dir>
# (a Release build with -DCV_BENCH=ON); "scan" or "servers" runs one part only.
set -euo pipefail
BUILD="${BUILD:-build/bench}"
cmake --build "$BUILD" --target cv_catalogue_bench >/dev/null
exe="$BUILD/bench/catalogue/cv_catalogue_bench"
[ -x "$exe" ] || exe="$(find "$BUILD" -name cv_catalogue_bench -type f -perm -u+x | head -n1)"
"$exe" "$@"
