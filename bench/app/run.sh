#!/usr/bin/env bash
# The desktop application read from the X screen: start to the real UI against a bare WebKitGTK window,
# idle CPU, start to a catalogue of 10 and of 1,000 servers on screen with the memory it leaves, then
# (through WebKitWebDriver, so it needs the automation build) keystroke to frame, opening a server and
# IPC round trips from the page. Every figure carries the machine's load.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build/bench}
screen=(-s "-screen 0 1280x1024x24")
cmake --build "$BUILD" --target cv_first_paint cv_bare_window cvdev corvallen >/dev/null
probe=$(find "$BUILD/bench" -name cv_first_paint -type f -perm -u+x | head -n1)
bare=$(find "$BUILD/bench" -name cv_bare_window -type f -perm -u+x | head -n1)
cvdev=$(find "$BUILD/tools" -name cvdev -type f -perm -u+x | head -n1)
xvfb-run -a "${screen[@]}" "$probe" start "$bare" "${STARTS:-11}"
xvfb-run -a "${screen[@]}" "$probe" start "$BUILD/bin/corvallen" "${STARTS:-11}"
xvfb-run -a "${screen[@]}" "$probe" keys "${KEYS:-40}" "$bare"
xvfb-run -a "${screen[@]}" "$probe" idle "$BUILD/bin/corvallen" "${IDLE_SECONDS:-60}"
xvfb-run -a "${screen[@]}" "$probe" servers "$BUILD/bin/corvallen" "$cvdev" bench/catalogue/everything_discovery.json \
  "${LISTINGS:-5}" 10 1000
CV_APP=$BUILD/bin/corvallen CV_PROBE=$probe CVDEV=$cvdev xvfb-run -a "${screen[@]}" node bench/app/window.bench.mjs "$@"
