#!/usr/bin/env bash
# Gateway path figures (added latency, throughput, head-of-line, first message, memory per connection)
# against the stdio fixture MCP server. Called with BUILD=<build dir>; extra arguments go to the
# benchmark (--calls N --seconds S).
set -euo pipefail
BUILD="${BUILD:-build/bench}"
cmake --build "$BUILD" --target cvdev cv_connector >/dev/null
exec node "$(dirname "$0")/bench.mjs" --build "$BUILD" "$@"
