#!/usr/bin/env bash
# JSON reader/writer throughput vs nlohmann::json parse/dump. Called with BUILD=<build dir>
# (a Release build with -DCV_BENCH=ON); extra arguments go to the benchmark (--seconds N).
set -euo pipefail
exec "$(dirname "$0")/../native.sh" cv_json_bench "$@"
