#!/usr/bin/env bash
# Builds one C++ benchmark target in $BUILD (a Release build with -DCV_BENCH=ON) and runs it with the
# given arguments:  bench/native.sh TARGET [ARGS...]
set -euo pipefail
target=$1; shift
BUILD="${BUILD:-build/bench}"
cmake --build "$BUILD" --target "$target" >/dev/null
exe="$(find "$BUILD/bench" -name "$target" -type f -perm -u+x | head -n1)"
"$exe" "$@"
