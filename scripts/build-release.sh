#!/usr/bin/env bash
# build-release.sh DIR [CMAKE-OPTION...]: the Release build the run command starts: the application and the
# connector placed beside it, with what they need; not the developer tools, tests or benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_TESTS=OFF -DCV_BENCH=OFF "$@" >/dev/null
cmake --build "$dir" --target corvallen cv_connector
