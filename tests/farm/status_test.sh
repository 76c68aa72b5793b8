#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm status over chunks in every state, made by hand so that each
# line is known: running (from the console log, with its rate), running on
# another host, a stale lock over a checkpoint, interrupted before one; then
# task on them.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
VANTREL_PROGRAM="$VF_BASIC"
export VANTREL_PROGRAM

# Four chunks of 999 even k (1998 k) for n from 6 to 9: a share is
# ((n - 6) * 1998 + (k - kStart)) / (4 * 1998).
farm="$scratch/farm"
"$VF_FARM" split --chunks 4 --filter-primes 2 "$farm" 2 7993 6 9 >/dev/null
host="$(uname -n)"
sh -c 'exit 0' &
gone=$!
wait "$gone"

# chunk-0001 runs here (this shell's process id): resumed at n=7, k=1000, its
# last progress line at 1500.  Share (1998 + 1498) / 7992 = 43.7%.  It began
# 100 s ago and wrote that line 50 s later: 500 k in 50 s is 10 k/s, and the
# 7992 - 3496 k left take 450 s; the farm's 4 * 7992 - 3496 - 4996 k left take
# 2348 s at that rate.
now="$(date +%s)"
mkdir "$farm/chunk-0001/running"
echo "$host $$ $now $((now - 100)) run:test" >"$farm/chunk-0001/running/owner"
printf '%s\n' "Vantrel version $version" "" \
  "Restarting range of k from 2 to 1999 at 1000 and range of n from 6 to 9 at 7" "" \
  "Testing for n = 7" >"$farm/chunk-0001/output.log"
printf '\rTested to 1500 (tested  3.00 pct candidates) at 9 per second   ' >>"$farm/chunk-0001/output.log"
touch -d "@$((now - 50))" "$farm/chunk-0001/output.log"

# chunk-0002 runs on another host, which status cannot look into, with a
# heartbeat a minute old.
mkdir "$farm/chunk-0002/running"
echo "elsewhere 1 $((now - 60))" >"$farm/chunk-0002/running/owner"
touch -d "@$((now - 60))" "$farm/chunk-0002/running"

# chunk-0003 was killed: its lock is stale, its checkpoint at n=8, k=4998, and
# its divisor was appended twice.  Share (2 * 1998 + 1000) / 7992 = 62.5%.
mkdir "$farm/chunk-0003/running"
echo "$host $gone $now" >"$farm/chunk-0003/running/owner"
printf 'kStart=3998\nkCurrent=4998\nkEnd=5995\nnStart=6\nnCurrent=8\nnEnd=9\nFilterPrimes=2\n' >"$farm/chunk-0003/zemrak.ini"
printf 'Found factor 4000*(2^6-1)+1 of 2^2^6-1\nFound factor 4000*(2^6-1)+1 of 2^2^6-1\n' >"$farm/chunk-0003/factors.txt"

# chunk-0004 was stopped before its first checkpoint.
printf 'Vantrel version %s\n' "$version" >"$farm/chunk-0004/output.log"
echo "status 143" >"$farm/chunk-0004/interrupted"

Capture "$VF_FARM" status "$farm"
Expect "status: status" 0 "$status"
Expect "status of chunks in every state" "chunk-0001   k 2..1999  running at n=7 k=1500 (43.7% done), 0 divisors so far, 10 k/s, 7 min 30 s left
chunk-0002   k 2000..3997  running at n=6 k=2000 (0.0% done), 0 divisors so far
chunk-0003   k 3998..5995  stale lock of $host pid $gone, which is gone; resumes at n=8 k=4998 (62.5% done), 1 divisor so far
chunk-0004   k 5996..7993  interrupted before its first checkpoint, starts again
total: 4 chunks, 0 done, 2 running, 2 interrupted (1 with a stale lock), 0 failed, 0 not started; 26.6% of the range done, 1 divisor; 10 k/s, 39 min 8 s left" "$out"

# chunk-0001 goes on: the rate line ends a pass; the last pass's progress
# line stands at its window's end, past kEnd; the last rate line ends it all.
while IFS='|' read -r line expected; do
  printf '%b' "$line" >>"$farm/chunk-0001/output.log"
  Capture "$VF_FARM" status "$farm"
  ExpectContains "running after [$line]" "chunk-0001   k 2..1999  running at $expected" "$out"
done <<'STEPS'
\nOverall rate for n=7:  tested 9 of 1998 numbers ( 0.45 pct) in     0.00 seconds at 0 k per second\n|n=8 k=2 (50.0% done)
\nTesting for n = 8\n\nOverall rate for n=8:  tested 9 of 1998 numbers ( 0.45 pct) in     0.00 seconds at 0 k per second\n\nTesting for n = 9\n|n=9 k=2 (75.0% done)
\rTested to 1000002 (tested  3.00 pct candidates) at 9 per second   |n=9 k=1999 (100.0% done)
\nOverall rate for n=9:  tested 9 of 1998 numbers ( 0.45 pct) in     0.00 seconds at 0 k per second\n|n=9 k=1999 (100.0% done)
STEPS

# The heartbeat by the file system's clock, not the hosts': a lock of a host
# whose clock runs an hour ahead, written 4 minutes ago, is stale (its host
# is gone); one of a host an hour behind, written just now, is alive.  A
# running chunk's progress file tells where it stands, its rate and the time
# left, long before its first checkpoint: 40 % in 80 s more, and the farm's
# 2.6 chunks left at 0.6 chunk per 80 s take 347 s.
clocks="$scratch/clocks"
"$VF_FARM" split --chunks 3 --filter-primes 2 "$clocks" 2 5995 6 9 >/dev/null
mkdir "$clocks/chunk-0001/running" "$clocks/chunk-0002/running" "$clocks/chunk-0003/running"
echo "ahead 7 $((now + 3600)) $((now + 3000)) run:a" >"$clocks/chunk-0001/running/owner"
touch -d "@$((now - 240))" "$clocks/chunk-0001/running"
echo "behind 8 $((now - 3600)) $((now - 4000)) run:b" >"$clocks/chunk-0002/running/owner"
echo "behind 9 $((now - 3600)) $((now - 4000)) run:b" >"$clocks/chunk-0003/running/owner"
printf 'phase=running\npid=99\nn=7\nk=1000\nnStart=6\nnEnd=9\nkStart=3998\nkEnd=5995\ntested=12\ndone=0.400000\nrate=25.0\nleft=80\nwallSeconds=53.0\nprocessorSeconds=50.0\n' \
  >"$clocks/chunk-0003/progress.ini"
Capture "$VF_FARM" status "$clocks"
# The seconds of the age go by while the test runs.
out="$(printf '%s\n' "$out" | sed 's/heartbeat 4 min [0-9]* s ago/heartbeat 4 min ago/')"
Expect "status by the file system's clock and the progress file" "chunk-0001   k 2..1999  stale lock of ahead pid 7, heartbeat 4 min ago; starts again
chunk-0002   k 2000..3997  running at n=6 k=2000 (0.0% done), 0 divisors so far
chunk-0003   k 3998..5995  running at n=7 k=1000 (40.0% done), 0 divisors so far, 25 k/s, 1 min 20 s left
total: 3 chunks, 0 done, 2 running, 1 interrupted (1 with a stale lock), 0 failed, 0 not started; 13.3% of the range done, 0 divisors; 25 k/s, 5 min 47 s left" "$out"
# The progress file of an attempt that has stopped is not this attempt's.
sed -i 's/^phase=running/phase=stopped/' "$clocks/chunk-0003/progress.ini"
Capture "$VF_FARM" status "$clocks"
ExpectContains "a stopped attempt's progress file is passed over" "chunk-0003   k 3998..5995  running at n=6 k=3998 (0.0% done)" "$out"
# task on the stale lock takes it over: its host's clock does not count.
Capture "$VF_FARM" task "$clocks/chunk-0001"
Expect "task over the lock of a host gone, by the file system's clock: status" 0 "$status"
ExpectContains "task over the lock of a host gone: taken over" "took over the stale lock (ahead 7 " "$out"
Capture "$VF_FARM" task "$clocks/chunk-0002"
Expect "task on a live lock of a host whose clock is behind: status" 1 "$status"

# task refuses a chunk that runs elsewhere, takes over a stale lock and resumes
# from the checkpoint, and does nothing for a chunk that is done.
Capture "$VF_FARM" task "$farm/chunk-0002"
Expect "task on a chunk running elsewhere: status" 1 "$status"
ExpectContains "task on a chunk running elsewhere: message" "chunk-0002 is running already (elsewhere 1 $((now - 60)))" "$out"
Capture "$VF_FARM" task "$farm/chunk-0003"
Expect "task over a stale lock: status" 0 "$status"
ExpectContains "task over a stale lock: resumed" \
  "Restarting range of k from 3998 to 5995 at 4998 and range of n from 6 to 9 at 8" "$(cat "$farm/chunk-0003/output.log")"
[ ! -e "$farm/chunk-0003/running" ] || Fail "task left its lock behind"
Capture "$VF_FARM" task "$farm/chunk-0003"
Expect "task on a done chunk: status" 0 "$status"
Expect "task on a done chunk: message" "chunk-0003: done already" "$out"
Capture "$VF_FARM" status "$farm"
ExpectContains "status of the resumed chunk" "chunk-0003   k 3998..5995  done, 1 divisor" "$out"

# Chunks of blocks of n name their exponents; the farm's share counts each
# chunk over its own n: one of four equal chunks done is a quarter.
blocks="$scratch/blocks"
"$VF_FARM" split --chunks 4 --exponents-per-chunk 2 --filter-primes 2 "$blocks" 2 2001 8 11 >/dev/null
"$VF_FARM" task "$blocks/chunk-0003" >/dev/null
Capture "$VF_FARM" status "$blocks"
Expect "status of blocks: status" 0 "$status"
ExpectContains "status of blocks: a chunk of two exponents" "chunk-0002   n 8..9, k 1002..2001  not started" "$out"
ExpectContains "status of blocks: the done chunk" "chunk-0003   n 10..11, k 2..1001  done" "$out"
ExpectContains "status of blocks: the share" "25.0% of the range done" "$out"

Finish
