#!/usr/bin/env bash
# Sets everything up, builds the sanitized debug build and runs every test; also builds what the run
# command builds and starts it with no display. Warnings are errors in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The run command's Release build (in a tree of its own, so the user's build/release keeps warnings as
# warnings), then the application it builds must come up (/health answers and the window is mapped) and
# end with the run command on each signal that ends it, leaving nothing behind.
./scripts/build-release.sh build/release-check -DCV_WERROR=ON
for signal in TERM INT HUP; do ./scripts/check-start.sh build/release-check/bin/corvallen "$signal"; done
# Line tables are all a sanitizer report or a backtrace needs; full debug info costs a sixth of the build.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCV_SANITIZE=ON -DCV_BENCH=OFF \
  -DCV_AUTOMATION=ON -DCV_WERROR=ON >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)" "$@"
