#!/usr/bin/env bash
# The desktop application: start to first painted UI as a user sees it (no WebDriver), then IPC round
# trips from the page (through WebKitWebDriver, so it needs the automation build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build/bench}
screen=(-s "-screen 0 1280x1024x24")
xvfb-run -a "${screen[@]}" bash bench/native.sh cv_first_paint "$BUILD/bin/corvallen" "${STARTS:-11}"
CV_APP=$BUILD/bin/corvallen xvfb-run -a "${screen[@]}" node bench/app/window.bench.mjs "$@"
