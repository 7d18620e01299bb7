#!/usr/bin/env bash
# check-start.sh APP [TERM|INT|HUP]: starts the application as the run command does where there is no
# display (scripts/start-app.sh), in a network namespace of its own (port 11111 is fixed; an unprivileged
# namespace, so no root is needed) and with a fresh home directory. Once /health answers and the window is
# mapped, it sends the run command the signal (TERM by default; INT goes to its whole process group, as
# Ctrl-C in a terminal does) and checks that the run command ends with that signal, that none of its
# processes is left and that the port is free. Exit status 0 when all of this held.
set -euo pipefail
limit=120      # seconds for each wait while starting; a loaded 2-core machine takes a few
end_limit=30   # seconds for everything to end once the signal is sent

if [[ ${1:-} != --inside ]]; then
  app=$(realpath "$1")
  # No display or compositor of the caller's: the application must come up on the virtual one alone.
  exec unshare -rn sh -c 'ip link set lo up && exec env -u DISPLAY -u WAYLAND_DISPLAY "$0" --inside "$@"' \
    "$0" "$app" "${2:-TERM}"
fi
app=$2
signal=$3
[[ $signal == @(TERM|INT|HUP) ]] || { echo "check-start: TERM, INT or HUP expected, not $signal" >&2; exit 2; }

home=$(mktemp -d)
log=$home/corvallen.log
pid=

# Every process started from here shares this network namespace, whoever its parent is by now.
ours() {
  local p
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    if [[ $p != "$$" && $p != "$BASHPID" && /proc/$p/ns/net -ef /proc/$$/ns/net ]]; then echo "$p"; fi
  done
}
describe() { ps -o pid=,args= -p "${1//$'\n'/,}" | sed 's/^/  /'; }

# Sends the run command the signal and waits at most $end_limit s for it to end; sets `status`. Returns 1
# when it did not end (what is left is killed on the way out).
end_run() {
  if [[ $1 == INT ]]; then kill -s INT -- "-$pid"; else kill -s "$1" "$pid"; fi
  sleep "$end_limit" &
  local timer=$! ended=
  # (quiet: the shell would report the run command ending by a signal)
  wait -n -p ended "$pid" "$timer" 2>/dev/null && status=0 || status=$?
  pid=
  [[ ${ended:-} != "$timer" ]] || return 1
  kill "$timer"
  wait "$timer" 2>/dev/null || true
}

finish() {
  local code=$?
  if [[ -n $pid ]]; then
    end_run TERM || echo "check-start: the run command did not end within $end_limit s of SIGTERM; killed" >&2
  fi
  local left
  left=$(ours)
  # shellcheck disable=SC2086  # one process id a line
  [[ -z $left ]] || kill -KILL $left 2>/dev/null || true
  ((code == 0)) || { echo "check-start: the run command's output:" >&2; cat "$log" >&2; }
  rm -rf "$home"
  exit "$code"
}
trap finish EXIT
fail() { echo "check-start: $*" >&2; exit 1; }

start=$(dirname "$(realpath "$0")")/start-app.sh
# A process group of its own, as a terminal gives its foreground job, with SIGINT not ignored as it would be
# in a background job here.
setsid env --default-signal=INT -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
  HOME="$home" "$start" "$app" >"$log" 2>&1 &
pid=$!

deadline=$((SECONDS + limit))
until curl -fsS -o /dev/null --max-time 5 http://127.0.0.1:11111/health 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { wait "$pid" && s=0 || s=$?; pid=; fail "the run command ended (status $s) before /health answered"; }
  ((SECONDS < deadline)) || fail "/health did not answer within $limit s"
  sleep 0.2
done
echo "check-start: /health answers"

# The display is the application's, made by the run command: its address and cookie are in its environment.
name=$(basename "$app")
app_pid=$(pgrep -P "$pid" -x "${name:0:15}") || fail "the run command has no child named $name"
while IFS= read -r -d '' var; do
  case $var in DISPLAY=* | XAUTHORITY=*) export "${var?}" ;; esac
done <"/proc/$app_pid/environ"
timeout "$limit" xdotool search --sync --onlyvisible --name '^corvallen$' >/dev/null ||
  fail "no window named corvallen was mapped within $limit s"
echo "check-start: the window is mapped; sending SIG$signal to the run command"

deadline=$((SECONDS + end_limit))
end_run "$signal" || fail "the run command did not end within $end_limit s of SIG$signal; killed"
want=$((128 + $(kill -l "$signal")))
((status == want)) || fail "the run command ended with status $status after SIG$signal, not $want"

# The application's own children (WebKit's) see it go and end a moment after it. They are not this shell's
# children, so `wait` cannot wait for them.
while left=$(ours) && [[ -n $left ]]; do
  ((SECONDS < deadline)) || fail "still running $end_limit s after SIG$signal:"$'\n'"$(describe "$left")"
  sleep 0.2
done
[[ -z $(ss -Hltn 'sport = :11111') ]] || fail "port 11111 is still taken after SIG$signal"
echo "check-start: the run command ended with status $status; nothing of it is left and port 11111 is free"
