#!/bin/sh
# SIGQUIT sent to a program whose kernel is stuck reports where its warps are without stopping
# it; the watchdog then ends the run, with the same places, and exit status 71.
# Usage: watchdog_sigquit.sh RUN_ON_CPU LONG_KERNELS
run_on_cpu=$1
program=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

"$run_on_cpu" --watchdog 4 "$program" stuck 2>"$work/err" &
launcher=$!
sleep 1.5
# The program is run-on-cpu's child: a terminal would send SIGQUIT to both.
child=$(pgrep -P "$launcher")
[ -n "$child" ] || { echo "watchdog_sigquit: FAILED: no program under run-on-cpu" >&2; exit 1; }
kill -QUIT "$child"
wait "$launcher"
status=$?
failures=0
[ "$status" -eq 71 ] || { echo "watchdog_sigquit: FAILED: status $status, expected 71" >&2; failures=1; }
# The SIGQUIT report first, then the watchdog's, both naming the barrier and the spinning warp.
quit_line=$(grep -n 'on SIGQUIT: still running (0 of 1 done, 1 running, 0 not started)' "$work/err" | cut -d: -f1)
stuck_line=$(grep -n 'kernel that makes no progress in kernel waitForever' "$work/err" | cut -d: -f1)
barrier_lines=$(grep -c 'warp 0 (32 lanes from thread (0,0,0)) is at `bar.sync 0;`.* waits at barrier 0, where 32 of the block.s 64 threads have arrived' "$work/err")
spin_lines=$(grep -c 'warp 1 (32 lanes from thread (32,0,0)) is at .* runs a loop' "$work/err")
if [ -z "$quit_line" ] || [ -z "$stuck_line" ] || [ "$quit_line" -ge "$stuck_line" ] ||
   [ "$barrier_lines" -ne 2 ] || [ "$spin_lines" -ne 2 ]; then
  echo "watchdog_sigquit: FAILED: reports missing or out of order:" >&2
  cat "$work/err" >&2
  failures=1
fi
exit $failures
