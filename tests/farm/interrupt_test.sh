#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm run stopped by SIGINT to its whole process group, as Ctrl-C
# does, and started again: the rest is finished, an interrupted chunk resumes
# from its own checkpoint, and the merge equals one uninterrupted process.
# Then SIGKILL to the whole group of a run.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
: "${VF_QUICK:?}" "${VF_BUILD:?}"
# The quick build checkpoints after every window past 0.05 processor seconds.
VANTREL_PROGRAM="$VF_QUICK"
export VANTREL_PROGRAM

# FilterPrimes=2: no candidate the sieve strikes can divide (see run_test.sh),
# so restarts cannot change what is found.  Four chunks of 400,000 k, one at a
# time: a pass of a chunk outlasts the checkpoint interval, and when the first
# checkpoint shows, the other chunks have not begun.
SingleRun "$VF_BASIC" "$scratch/single" 2 1600001 60 65 2
Expect "the reference range has divisors to compare" 1 "$([ "$(LineCount "$scratch/single/factors.txt")" -ge 4 ] && echo 1)"

farm="$scratch/farm"
"$VF_FARM" split --chunks 4 --filter-primes 2 "$farm" 2 1600001 60 65 >/dev/null

# setsid makes the run a process group of its own, which the test can signal
# as a terminal would.  A background job starts with SIGINT ignored, which no
# shell can undo, so perl (which GNU parallel needs anyway) restores it first.
# shellcheck disable=SC2016  # perl's own variables
setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die "exec: $!"' \
  "$VF_FARM" run --no-progress -j 1 "$farm" >"$scratch/run1" 2>&1 &
runner=$!

# Bounded waits: the first checkpoint of any chunk (it is chunk-0001), then
# the group's leader, whose id is the group's.
waited=0
until grep -qs '^kCurrent=' "$farm"/chunk-*/zemrak.ini; do
  if ! kill -0 "$runner" 2>/dev/null; then break; fi
  waited=$((waited + 1))
  [ "$waited" -lt 1200 ] || { Fail "no checkpoint within 120 s"; break; }
  sleep 0.1
done
group="$(ps -o pgid= -p "$runner" | tr -d ' ')"
if [ -z "$group" ]; then
  Fail "the run ended before it could be interrupted"
elif [ "$group" != "$runner" ]; then
  Fail "the run is not a process group of its own ($group)"
else
  kill -INT "-$group"
fi
status=0
wait "$runner" || status=$?
Expect "interrupted run: status (128 + SIGINT)" 130 "$status"
ExpectContains "interrupted run: how to go on" "run again to finish the rest" "$(cat "$scratch/run1")"
[ -f "$farm/chunk-0001/interrupted" ] || Fail "chunk-0001 has no interrupted marker"

[ ! -e "$farm/chunk-0001/done" ] || Fail "chunk-0001 finished before the interrupt"
[ ! -e "$farm/chunk-0004/done" ] || Fail "chunk-0004 finished before the interrupt"
for chunk in "$farm"/chunk-*; do
  [ ! -e "$chunk/running" ] || Fail "$chunk kept its lock after the interrupt"
done
checkpoint="$(sed -n 's/^kCurrent=//p' "$farm/chunk-0001/zemrak.ini")"
pass="$(sed -n 's/^nCurrent=//p' "$farm/chunk-0001/zemrak.ini")"
Expect "chunk-0001 kept a checkpoint" 1 "$([ -n "$checkpoint" ] && echo 1)"
Capture "$VF_FARM" status "$farm"
ExpectContains "status of the interrupted chunk" "chunk-0001   k 2..400001  interrupted, resumes at n=$pass k=$checkpoint" "$out"
ExpectContains "status of an untouched chunk" "chunk-0004   k 1200002..1600001  not started" "$out"

Capture "$VF_FARM" run --no-progress -j 1 "$farm"
Expect "second run: status" 0 "$status"
ExpectContains "second run: finished" "All 4 chunks are done" "$out"
ExpectContains "chunk-0001 resumed from its checkpoint" \
  "Restarting range of k from 2 to 400001 at $checkpoint and range of n from 60 to 65 at $pass" \
  "$(cat "$farm/chunk-0001/output.log")"
"$VF_FARM" merge "$farm" >/dev/null
ExpectSameFile "merge after the interrupt = one uninterrupted process" "$scratch/single/factors.txt" "$farm/factors.txt"

# SIGKILL to the whole group of a run, two chunks at a time: GNU parallel
# dies at once, and its jobs, each in a process group of its own, are not
# killed.  The watcher beside each program must stop it at a checkpoint and
# the task give its lock back; then a run finishes the rest.
# FarmProcesses: the processes whose folder or command line lies in the farm.
FarmProcesses() {
  for proc in /proc/[0-9]*; do
    where="$(readlink "$proc/cwd" 2>/dev/null || true)"
    line="$({ tr '\0' ' ' <"$proc/cmdline"; } 2>/dev/null || true)"
    case "$where/ $line" in
      "$farm"/* | *" $farm"/*) printf '%s %s\n' "${proc#/proc/}" "$line" ;;
    esac
  done
}
# Chunks of 1,600,000 k, each a few seconds long, so that the kill comes
# well before their end; the reference is the fast program.
reference="$VF_BUILD/apps/vantrel"
[ -x "$reference" ] || reference="$VF_BASIC"
SingleRun "$reference" "$scratch/single-long" 2 6400001 60 65 2
farm="$scratch/killed"
"$VF_FARM" split --chunks 4 --filter-primes 2 "$farm" 2 6400001 60 65 >/dev/null
# shellcheck disable=SC2016  # perl's own variables
setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die "exec: $!"' \
  "$VF_FARM" run --no-progress -j 2 "$farm" >"$scratch/run3" 2>&1 &
runner=$!
waited=0
until [ "$(grep -ls '^kCurrent=' "$farm"/chunk-*/zemrak.ini | wc -l)" -ge 2 ]; do
  if ! kill -0 "$runner" 2>/dev/null; then break; fi
  waited=$((waited + 1))
  [ "$waited" -lt 1200 ] || { Fail "no two checkpoints within 120 s"; break; }
  sleep 0.1
done
held=""
for chunk in "$farm"/chunk-*; do
  [ ! -d "$chunk/running" ] || held="$held ${chunk##*/}"
done
kill -KILL "-$runner" 2>/dev/null || Fail "the run ended before it could be killed"
wait "$runner" 2>/dev/null || true
waited=0
while [ -n "$(FarmProcesses)" ]; do
  waited=$((waited + 1))
  if [ "$waited" -ge 600 ]; then Fail "processes of the farm still run 60 s after SIGKILL of the run"; FarmProcesses >&2; break; fi
  sleep 0.1
done
Expect "chunks were running at the SIGKILL" 1 "$([ -n "$held" ] && echo 1)"
for name in $held; do
  [ ! -e "$farm/$name/running" ] || Fail "$name kept its lock after SIGKILL of the run"
  # A chunk may have got to its end just as the run was killed.
  [ -f "$farm/$name/interrupted" ] || [ -f "$farm/$name/done" ] || Fail "$name has no interrupted marker after SIGKILL of the run"
  [ ! -e "$farm/$name/zemrak.ini.tmp" ] || Fail "$name left zemrak.ini.tmp after SIGKILL of the run"
done
stopped=""
for name in $held; do
  [ ! -f "$farm/$name/interrupted" ] || stopped="$stopped $name"
done
Expect "the watchers stopped chunks at a checkpoint" 1 "$([ -n "$stopped" ] && echo 1)"
for name in $stopped; do
  ExpectContains "$name was stopped by SIGTERM" "Stopped by signal 15; zemrak.ini resumes the run" "$(cat "$farm/$name/output.log")"
done
Capture "$VF_FARM" run --no-progress -j 2 "$farm"
Expect "run after SIGKILL: status" 0 "$status"
for name in $stopped; do
  ExpectContains "$name resumed after SIGKILL" "Restarting range of k" "$(cat "$farm/$name/output.log")"
done
"$VF_FARM" merge "$farm" >/dev/null
ExpectSameFile "merge after SIGKILL of a run = one uninterrupted process" "$scratch/single-long/factors.txt" "$farm/factors.txt"

Finish
