#!/usr/bin/env bash
# Catalogue command figures on real files in a temp folder. Called with BUILD=<build dir>
# (a Release build with -DCV_BENCH=ON); "scan" or "servers" runs one part only.
set -euo pipefail
exec "$(dirname "$0")/../native.sh" cv_catalogue_bench "$@"
