#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm task and its guards: a dead lock taken over by exactly one of
# many tasks started at once, release by hand, a zemrak.ini that is not the
# chunk's own set aside, done written only for the chunk's own final form,
# a joblog GNU parallel cannot read rebuilt, a signal to the task alone
# passed on to its program, ssh logins with blanks refused.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
VANTREL_PROGRAM="$VF_BASIC"
export VANTREL_PROGRAM
host="$(uname -n)"

# Starts: how many attempts the chunk's console log tells of.
Starts() {
  grep -c '^--- vantrel-farm: .* started on ' "$1/output.log" 2>/dev/null || echo 0
}

# 1. A dead lock, of another host with an old heartbeat or of a process of
# this host that is gone, and eight tasks started at once on it: exactly one
# takes it over and runs the chunk, every other refuses or finds it done.
sh -c 'exit 0' &
gone=$!
wait "$gone"
farm="$scratch/race"
"$VF_FARM" split --chunks 6 --filter-primes 2 "$farm" 2 60001 6 12 >/dev/null
now="$(date +%s)"
round=0
for chunk in "$farm"/chunk-*; do
  round=$((round + 1))
  mkdir "$chunk/running"
  if [ $((round % 2)) -eq 0 ]; then
    echo "node9 4242 $((now - 700)) $((now - 900)) run:old" >"$chunk/running/owner"
    touch -d "@$((now - 700))" "$chunk/running"
  else
    echo "$host $gone $now $now run:old" >"$chunk/running/owner"
  fi
done
Capture "$VF_FARM" status "$farm"
ExpectContains "status of a lock of another host with an old heartbeat" \
  "chunk-0002   k 10002..20001  stale lock of node9 pid 4242, heartbeat 11 min" "$out"
ExpectContains "status of a lock of a process that is gone" \
  "chunk-0001   k 2..10001  stale lock of $host pid $gone, which is gone; starts again" "$out"
ExpectContains "status counts the stale locks" "6 interrupted (6 with a stale lock)" "$out"
for chunk in "$farm"/chunk-*; do
  pids=""
  for task in 1 2 3 4 5 6 7 8; do
    "$VF_FARM" task "$chunk" >"$chunk.task$task" 2>&1 &
    pids="$pids $!"
  done
  ran=0
  for pid in $pids; do
    if wait "$pid"; then ran=$((ran + 1)); fi
  done
  name="${chunk##*/}"
  Expect "$name: the program ran once" 1 "$(Starts "$chunk")"
  # A task that comes while the dead lock is being replaced may take the
  # chunk's lock the plain way; the one replacing it then backs off.
  took="$(cat "$chunk".task* | grep -c "took over the stale lock" || true)"
  Expect "$name: at most one task took the dead lock over ($took)" 1 "$([ "$took" -le 1 ] && echo 1)"
  Expect "$name: one task did the chunk" 1 "$(cat "$chunk".task* | grep -c "^$name: done, ")"
  Expect "$name: the others refused or found it done" 7 \
    "$(cat "$chunk".task* | grep -c -e 'is running already' -e 'is being taken over' -e 'was taken by another task' -e 'done already')"
  [ -f "$chunk/done" ] || Fail "$name is not done after the takeover"
  [ ! -e "$chunk/running" ] || Fail "$name kept a lock"
  Expect "$name: no lock folders left" "" "$(find "$chunk" -maxdepth 1 -name 'running*' -o -maxdepth 1 -name takeover)"
done
"$VF_FARM" merge "$farm" >/dev/null
SingleRun "$VF_BASIC" "$scratch/single" 2 60001 6 12 2
ExpectSameFile "merge after the takeovers = one process" "$scratch/single/factors.txt" "$farm/factors.txt"

# 2. release: a chunk with no lock, a live lock (this shell) refused unless
# forced, a stale lock released.
farm="$scratch/release"
"$VF_FARM" split --chunks 3 "$farm" 2 100 6 6 >/dev/null
mkdir "$farm/chunk-0002/running" "$farm/chunk-0003/running"
echo "$host $$ $(date +%s) $(date +%s) run:test" >"$farm/chunk-0002/running/owner"
echo "$host $gone $(date +%s) $(date +%s) run:test" >"$farm/chunk-0003/running/owner"
Capture "$VF_FARM" release "$farm/chunk-0001"
Expect "release of a chunk with no lock" "0 chunk-0001: holds no lock" "$status $out"
Capture "$VF_FARM" release "$farm/chunk-0002"
Expect "release of a live lock: status" 1 "$status"
ExpectContains "release of a live lock: message" "chunk-0002: its lock ($host $$ " "$out"
ExpectContains "release of a live lock: how to force" "release it with --force" "$out"
[ -d "$farm/chunk-0002/running" ] || Fail "a live lock was released without --force"
Capture "$VF_FARM" release "$farm/chunk-0003"
Expect "release of a stale lock: status" 0 "$status"
ExpectContains "release of a stale lock" "chunk-0003: released the lock ($host $gone " "$out"
[ ! -e "$farm/chunk-0003/running" ] || Fail "the stale lock is still there"
Capture "$VF_FARM" release --force "$farm/chunk-0002"
Expect "forced release: status" 0 "$status"
[ ! -e "$farm/chunk-0002/running" ] || Fail "the forced release left the lock"
Capture "$VF_FARM" release "$farm"
Expect "release of a folder that is no chunk" 1 "$status"

# 3. A zemrak.ini that is not the chunk's own: set aside with a message, and
# the chunk runs its own range from range.ini.  A checkpoint inside the range
# is the chunk's own and resumes.  The chunk: k 2..3001, n 6..12, FilterPrimes=2.
farm="$scratch/aside"
"$VF_FARM" split --chunks 1 --filter-primes 2 "$farm" 2 3001 6 12 >/dev/null
chunk="$farm/chunk-0001"
SingleRun "$VF_BASIC" "$scratch/single-aside" 2 3001 6 12 2
while IFS='|' read -r content reason; do
  rm -f "$chunk"/done "$chunk"/factors.txt "$chunk"/output.log "$chunk"/zemrak.ini.set-aside.*
  printf '%b' "$content" >"$chunk/zemrak.ini"
  cp "$chunk/zemrak.ini" "$scratch/given"
  Capture "$VF_FARM" task "$chunk"
  Expect "[$content]: status" 0 "$status"
  ExpectContains "[$content]: told" "chunk-0001: zemrak.ini is not this chunk's range ($reason); set aside as zemrak.ini.set-aside." "$out"
  ExpectContains "[$content]: told in the log" "zemrak.ini is not this chunk's range ($reason)" "$(cat "$chunk/output.log")"
  # shellcheck disable=SC2012  # one file, made above
  ExpectSameFile "[$content]: the file is kept aside" "$scratch/given" "$(ls "$chunk"/zemrak.ini.set-aside.* | head -n 1)"
  ExpectContains "[$content]: its own range ran" "Processing range of k from 2 to 3001 and range of n from 6 to 12" "$(cat "$chunk/output.log")"
  ExpectSameFile "[$content]: its own divisors" "$scratch/single-aside/factors.txt" "$chunk/factors.txt"
  [ -f "$chunk/done" ] || Fail "[$content]: not done"
done <<'CASES'
kStart=2\nkEnd=9001\nnStart=6\nnEnd=12\nFilterPrimes=2\n|its kEnd is 9001, not 3001
kStart=3002\nkEnd=6001\nnStart=6\nnEnd=12\nFilterPrimes=2\n|its kStart is 3002, not 2
kStart=2\nkEnd=3001\nnStart=5\nnEnd=12\nFilterPrimes=2\n|its nStart is 5, not 6
kStart=2\nkEnd=3001\nnStart=6\nnEnd=12\n|its FilterPrimes is none, not 2
kStart=2\nkEnd=3001\nnStart=6\nnEnd=12\nFilterPrimes=1000\n|its FilterPrimes is 1000, not 2
kStart=2\nkCurrent=5000\nkEnd=3001\nnStart=6\nnCurrent=7\nnEnd=12\nFilterPrimes=2\n|its checkpoint kCurrent=5000 is outside the range of k
kStart=2\nkCurrent=100\nkEnd=3001\nnStart=6\nnCurrent=13\nnEnd=12\nFilterPrimes=2\n|its checkpoint nCurrent=13 is outside the range of n
kStart=2\nkEnd=3001x\nnStart=6\nnEnd=12\nFilterPrimes=2\n|the program refuses it: The ending value for k (kEnd) in zemrak.ini is not a whole decimal number.
|it holds no range
garbage\n\0\0\0|it holds no range
CASES
# The chunk's own checkpoint, kStart given odd as a user may: resumed.
rm -f "$chunk"/done "$chunk"/factors.txt "$chunk"/output.log "$chunk"/zemrak.ini.set-aside.*
printf 'kStart=1\nkCurrent=1000\nkEnd=3001\nnStart=6\nnCurrent=9\nnEnd=12\nFilterPrimes=2\n' >"$chunk/zemrak.ini"
Capture "$VF_FARM" task "$chunk"
Expect "own checkpoint: status" 0 "$status"
ExpectContains "own checkpoint: done" "chunk-0001: done, " "$out"
ExpectContains "own checkpoint: resumed" "Restarting range of k from 2 to 3001 at 1000 and range of n from 6 to 12 at 9" "$(cat "$chunk/output.log")"
Expect "own checkpoint: nothing set aside" "" "$(find "$chunk" -name 'zemrak.ini.set-aside.*')"
# Written as the programs read it, with a tab after a value or a blank and a
# plus before one: the chunk's own, read by the programs' own reader.
for own in 'kStart= +2\nkCurrent=1000\nkEnd=3001\t\nnStart=6\nnCurrent=9\nnEnd=12\nFilterPrimes=2\n' \
    'kStart=2\nkCurrent=1000\r\nkEnd=3001 \nnStart=6\nnCurrent=9\nnEnd=12\nFilterPrimes= 2\n'; do
  rm -f "$chunk"/done "$chunk"/factors.txt "$chunk"/output.log "$chunk"/zemrak.ini.set-aside.*
  printf '%b' "$own" >"$chunk/zemrak.ini"
  Capture "$VF_FARM" task "$chunk"
  Expect "own checkpoint [$own]: status" 0 "$status"
  Expect "own checkpoint [$own]: nothing set aside" "" "$(find "$chunk" -name 'zemrak.ini.set-aside.*')"
  ExpectContains "own checkpoint [$own]: resumed" "Restarting range of k from 2 to 3001 at 1000 and range of n from 6 to 12 at 9" "$(cat "$chunk/output.log")"
done

# 4. done only for the chunk's own final form: programs that end with 0 but
# leave another range, a checkpoint, or no Done line make the chunk failed.
rm -f "$chunk"/done "$chunk"/output.log
cp "$chunk/range.ini" "$chunk/zemrak.ini"
while IFS='|' read -r body reason; do
  printf '#!/bin/sh\n%s\n' "$body" >"$scratch/fake"
  chmod +x "$scratch/fake"
  rm -f "$chunk/done" "$chunk/failed"
  cp "$chunk/range.ini" "$chunk/zemrak.ini"
  Capture env VANTREL_PROGRAM="$scratch/fake" "$VF_FARM" task "$chunk"
  Expect "[$body]: status" 1 "$status"
  ExpectContains "[$body]: why" "$reason" "$out"
  [ ! -e "$chunk/done" ] || Fail "[$body]: marked done"
  ExpectContains "[$body]: failed marker" "$reason" "$(cat "$chunk/failed" 2>/dev/null)"
done <<'CASES'
printf 'kStart=2\nkEnd=9001\nnStart=6\nnEnd=12\nFilterPrimes=2\n' >zemrak.ini; echo Done|its kEnd is 9001, not 3001
printf 'kStart=2\nkCurrent=10\nkEnd=3001\nnStart=6\nnCurrent=6\nnEnd=12\nFilterPrimes=2\n' >zemrak.ini; echo Done|it still holds a checkpoint
echo Testing|the program did not print Done
CASES
printf '#!/bin/sh\necho Done\n' >"$scratch/fake"
rm -f "$chunk/factors.txt"
Capture env VANTREL_PROGRAM="$scratch/fake" "$VF_FARM" task "$chunk"
Expect "the final form is range.ini itself and Done was printed" "0 chunk-0001: done, 0 divisors" "$status $(printf '%s\n' "$out" | tail -n 1)"

# 5. A joblog GNU parallel cannot read (here a line torn by a crash, after
# the line of a failed job) is rebuilt from the done markers, and the run goes
# on with the chunks not done.
farm="$scratch/joblog"
"$VF_FARM" split --chunks 3 --filter-primes 2 "$farm" 2 3001 6 12 >/dev/null
"$VF_FARM" task "$farm/chunk-0002" >/dev/null
printf 'Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n1\t:\t1797000000.000\t     1.000\t0\t0\t1\t0\ttask x\n2\t:\t17970' >"$farm/joblog"
cp "$farm/joblog" "$scratch/torn-joblog"
Capture parallel --joblog "$scratch/torn-joblog" --resume-failed true ::: 1 2 3
ExpectContains "GNU parallel itself refuses the torn joblog" "Format of '$scratch/torn-joblog' is wrong" "$out"
Capture "$VF_FARM" run --no-progress -j 2 "$farm"
Expect "run over an unreadable joblog: status" 0 "$status"
ExpectContains "run over an unreadable joblog: told" "GNU parallel could not read $farm/joblog (kept as joblog.unreadable): rebuilt it from the done markers." "$out"
ExpectContains "run over an unreadable joblog: finished" "All 3 chunks are done" "$out"
Expect "the done chunk did not run again" 1 "$(Starts "$farm/chunk-0002")"
Expect "the rebuilt joblog has parallel skip the done chunk" 0 "$(printf '%s\n' "$out" | grep -c chunk-0002 || true)"
[ -f "$farm/joblog.unreadable" ] || Fail "the unreadable joblog was not kept"

# 6. A SIGTERM to the task alone (not to its process group) reaches the
# program once, from the task: it stops at a checkpoint, and the task marks
# the chunk interrupted and gives its lock back.
: "${VF_QUICK:?}"
farm="$scratch/lone"
"$VF_FARM" split --chunks 1 --filter-primes 2 "$farm" 2 2000000 5 64 >/dev/null
VANTREL_PROGRAM="$VF_QUICK" "$VF_FARM" task "$farm/chunk-0001" >"$scratch/lone.out" 2>&1 &
task=$!
waited=0
until grep -qs '^kCurrent=' "$farm/chunk-0001/zemrak.ini"; do
  kill -0 "$task" 2>/dev/null || break
  waited=$((waited + 1))
  [ "$waited" -lt 1200 ] || { Fail "no checkpoint of the lone task within 120 s"; break; }
  sleep 0.1
done
kill -TERM "$task" 2>/dev/null || Fail "the lone task ended before the signal"
status=0
wait "$task" || status=$?
Expect "lone task: status (128 + SIGTERM)" 143 "$status"
ExpectContains "lone task: told" "chunk-0001: interrupted (status 143)" "$(cat "$scratch/lone.out")"
ExpectContains "lone task: the program stopped at a checkpoint" "Stopped by signal 15; zemrak.ini resumes the run" "$(cat "$farm/chunk-0001/output.log")"
[ -f "$farm/chunk-0001/interrupted" ] || Fail "lone task: no interrupted marker"
[ ! -e "$farm/chunk-0001/running" ] || Fail "lone task: the lock is still there"

# 7. Logins with blanks would break the joblog: refused, with the forms that work.
Capture "$VF_FARM" run --sshlogin '8/ssh -p 2222 node' "$farm"
Expect "a login with blanks: status" 2 "$status"
ExpectContains "a login with blanks: the forms that work" "give ssh options with --ssh 'ssh -p PORT' or in a Host entry of ~/.ssh/config" "$out"

Finish
