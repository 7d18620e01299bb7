#!/usr/bin/env bash
# check-start.sh APP: starts the application as the run command does where there is no display (under
# xvfb-run), in a network namespace of its own (port 11111 is fixed) and with a fresh home directory; waits
# until /health answers and the window is mapped, then ends it. Exit status 0 when both happened.
set -euo pipefail
limit=120  # seconds for each wait; a loaded 2-core machine takes a few

if [[ ${1:-} != --inside ]]; then
  app=$(realpath "$1")
  # No display or compositor of the caller's: the application must come up on the virtual one alone.
  exec unshare -n sh -c 'ip link set lo up && exec env -u DISPLAY -u WAYLAND_DISPLAY xvfb-run -a "$0" --inside "$1"' \
    "$0" "$app"
fi
app=$2

home=$(mktemp -d)
log=$home/corvallen.log
pid=
finish() {
  local status=$?
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  ((status == 0)) || { echo "check-start: the application's output:" >&2; cat "$log" >&2; }
  rm -rf "$home"
  exit "$status"
}
trap finish EXIT
fail() { echo "check-start: $*" >&2; exit 1; }

env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME HOME="$home" "$app" >"$log" 2>&1 &
pid=$!

deadline=$((SECONDS + limit))
until curl -fsS -o /dev/null --max-time 5 http://127.0.0.1:11111/health 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { wait "$pid" && s=0 || s=$?; pid=; fail "the application ended (status $s) before /health answered"; }
  ((SECONDS < deadline)) || fail "/health did not answer within $limit s"
  sleep 0.2
done
echo "check-start: /health answers"
timeout "$limit" xdotool search --sync --onlyvisible --name '^corvallen$' >/dev/null ||
  fail "no window named corvallen was mapped within $limit s"
echo "check-start: the window is mapped; ending the application"
