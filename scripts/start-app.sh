#!/usr/bin/env bash
# start-app.sh APP [ARG...]: starts the desktop application as the run command does. Where there is no
# display, it runs on a virtual X display of its own (Xvfb) that ends with it. SIGTERM, SIGINT and SIGHUP
# then end the application as closing its window does, then the display; the exit status is the
# application's, and a signal that ended it ends this script too.
set -euo pipefail
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then exec "$@"; fi

signal=   # the last one received
pending=  # received before the application was there to receive it
app_pid=
forward() {
  signal=$1
  if [[ -n $app_pid ]]; then kill -s "$1" "$app_pid" 2>/dev/null || true; else pending=$1; fi
}
trap 'forward TERM' TERM
trap 'forward INT' INT
trap 'forward HUP' HUP

# Waits for a child and sets `status`. A signal passed on meanwhile interrupts `wait` (status above 128, no
# process named), which is not the child's end.
await() {
  local ended
  while :; do
    unset ended
    wait -n -p ended "$1" && status=0 || status=$?
    if [[ -n ${ended:-} ]] || ((status <= 128)); then return 0; fi
  done
}

echo "run: no display found; starting Corvallen on a virtual X display nobody sees (Xvfb)." >&2
dir=$(mktemp -d)
xvfb=
cleanup() {
  local status  # Xvfb's, kept apart from the application's
  if [[ -n $xvfb ]]; then
    kill -TERM "$xvfb" 2>/dev/null || true
    await "$xvfb"
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# Only clients with the cookie may use the display, as under xvfb-run. The server takes every record in its
# file, whichever display it names; the display's own, which clients look for, follows once Xvfb has
# chosen a free number.
cookie=$(mcookie)
: >"$dir/auth"
xauth -q -f "$dir/auth" add :0 . "$cookie"
mkfifo "$dir/display"
# In a session of its own, so that Ctrl-C or a hangup sent to the terminal's jobs does not end or reset
# the display under the application before it has closed.
setsid Xvfb -displayfd 3 -nolisten tcp -auth "$dir/auth" -screen 0 1280x1024x24 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
read -r -t 60 display <"$dir/display" || display=
if [[ -n $signal ]]; then
  # Asked to end before there was anything to end.
  status=$((128 + $(kill -l "$signal")))
else
  [[ -n $display ]] || { echo "run: Xvfb did not start:" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
  xauth -q -f "$dir/auth" add ":$display" . "$cookie"
  # In a session of its own as well, so that it receives each signal once, from here. Started in the
  # background it would inherit SIGINT ignored, and the application leaves an ignored signal ignored.
  DISPLAY=:$display XAUTHORITY=$dir/auth setsid env --default-signal=INT "$@" &
  app_pid=$!
  [[ -z $pending ]] || forward "$pending"
  await "$app_pid"
fi
trap - EXIT
cleanup
# Ended by a signal: so is this script, for its caller to see.
if ((status > 128)); then
  ended_by=$(kill -l $((status - 128)))
  case $ended_by in
    TERM | INT | HUP) trap - "$ended_by" && kill -s "$ended_by" "$$" ;;
  esac
fi
exit "$status"
