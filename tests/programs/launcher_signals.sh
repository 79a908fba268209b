#!/bin/sh
# Signals through run-on-cpu: a program's death by a signal reaches the caller as that signal,
# SIGTERM sent to run-on-cpu reaches the program, and a program does not outlive a run-on-cpu
# that was killed. Usage: launcher_signals.sh RUN_ON_CPU
run_on_cpu=$1
failures=0
fail() {
  echo "launcher_signals: FAILED: $*" >&2
  failures=$((failures + 1))
}
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# name | signal the program kills itself with | status a shell sees (128 + number)
for row in "TERM 143" "KILL 137" "SEGV 139" "ABRT 134"; do
  set -- $row
  "$run_on_cpu" sh -c "kill -$1 \$\$" 2>"$work/err"
  status=$?
  [ "$status" -eq "$2" ] || fail "program killed by SIG$1: status $status, expected $2"
  # The shell may name the signal; run-on-cpu itself has nothing to add.
  ! grep -q run-on-cpu "$work/err" || fail "program killed by SIG$1: $(cat "$work/err")"
done

# SIGTERM to run-on-cpu: the program's handler runs and its exit status comes back. The
# program writes a file once its handler is in place, so the signal cannot come too early.
"$run_on_cpu" sh -c "trap 'exit 5' TERM; : >'$work/ready'; while :; do sleep 0.05; done" &
launcher=$!
tries=0
while [ ! -e "$work/ready" ] && [ $tries -lt 200 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
[ -e "$work/ready" ] || fail "the program did not start"
kill -TERM $launcher
wait $launcher
status=$?
[ "$status" -eq 5 ] || fail "SIGTERM forwarded: status $status, expected 5 from the program"

# SIGKILL cannot be passed on: the program gets SIGTERM when run-on-cpu dies.
rm -f "$work/ready"
"$run_on_cpu" sh -c "trap ': >\"$work/terminated\"; exit 0' TERM; : >'$work/ready'; while :; do sleep 0.05; done" &
launcher=$!
tries=0
while [ ! -e "$work/ready" ] && [ $tries -lt 200 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
kill -KILL $launcher
wait $launcher 2>/dev/null
tries=0
while [ ! -e "$work/terminated" ] && [ $tries -lt 200 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
[ -e "$work/terminated" ] || fail "the program outlived a killed run-on-cpu"

[ $failures -eq 0 ] && echo "launcher_signals: every case passed"
exit $((failures != 0))
