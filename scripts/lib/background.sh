# Sourced by scripts/test-all and scripts/test-windows: one job at a time in
# the background at the lowest priority (nice 19), for a build that runs
# beside tests. Most of the test time is waiting on lines and timers, so the
# build takes the time the tests leave idle, and the tests see no more load
# than their own. Its output goes to a log that is shown when it fails.
#
#   in_background [--idle] NAME LOG COMMAND [ARGS...]
#                      starts COMMAND (a function too); with --idle in the
#                      idle scheduling class instead, below even nice 19, for
#                      work off the critical path that should yield to a
#                      nice 19 build of another script
#   wait_background    waits for it; exits 1 if it failed

background_pid=
background_name=
background_log=
background_started=0

in_background() {
  local lower=(renice -n 19 -p)
  if [ "$1" = --idle ]; then
    lower=(chrt --idle -p 0)
    shift
  fi
  background_name=$1
  background_log=$2
  shift 2
  background_started=$SECONDS
  mkdir -p "$(dirname "$background_log")"
  # A process group of its own (job control on for the start), so that the
  # whole job stops when the script does.
  set -m
  (
    "${lower[@]}" "$BASHPID" >/dev/null
    "$@"
  ) >"$background_log" 2>&1 &
  background_pid=$!
  set +m
  printf '(meanwhile, at low priority: %s)\n' "$background_name"
}

wait_background() {
  [ -n "$background_pid" ] || return 0
  local status=0
  wait "$background_pid" || status=$?
  background_pid=
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$background_log" >&2
    echo "$background_name failed (log: $background_log)" >&2
    exit 1
  fi
  printf '(%s, at low priority: done %d s after its start)\n' "$background_name" $((SECONDS - background_started))
}

trap '[ -z "$background_pid" ] || kill -TERM -- "-$background_pid" 2>/dev/null || true' EXIT
