#!/usr/bin/env bash
# Proxy engine figures against the fixture MCP server from tools/. Called with BUILD=<build dir>
# (a Release build with -DCV_BENCH=ON); extra arguments go to the benchmark (--calls N --notifications N).
set -euo pipefail
exec "$(dirname "$0")/../native.sh" cv_proxy_bench "$@"
