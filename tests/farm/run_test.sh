#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm run and merge: a farm's merged divisor lines are exactly those
# of one process over the whole range; a second run does nothing; a failed chunk
# is reported and retried alone; status tells the states of a real run.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
VANTREL_PROGRAM="$VF_BASIC"
export VANTREL_PROGRAM

# 3 and 5 never divide 2^(2^n - 1) - 1 (2 has order 2 and 4 modulo them), so
# with FilterPrimes=2 no candidate struck by the sieve can be a divisor, and
# where a chunk starts cannot change what is found.  Odd bounds on both ends.
SingleRun "$VF_BASIC" "$scratch/single" 3 4001 6 22 2
Expect "the reference range has divisors to compare" 15 "$(LineCount "$scratch/single/factors.txt")"

farm="$scratch/farm"
"$VF_FARM" split --chunks 7 --filter-primes 2 "$farm" 3 4001 6 22 >/dev/null
Capture "$VF_FARM" status "$farm"
Expect "status before the run" "chunk-0001   k 4..575  not started
chunk-0002   k 576..1147  not started
chunk-0003   k 1148..1719  not started
chunk-0004   k 1720..2291  not started
chunk-0005   k 2292..2861  not started
chunk-0006   k 2862..3431  not started
chunk-0007   k 3432..4001  not started
total: 7 chunks, 0 done, 0 running, 0 interrupted, 0 failed, 7 not started; 0.0% of the range done, 0 divisors" "$out"

Capture "$VF_FARM" run --no-progress -j 3 "$farm"
Expect "run: status" 0 "$status"
ExpectContains "run: the chunks to run" "Running 7 of 7 chunks, 3 at a time." "$out"
ExpectContains "run: one line per chunk" "chunk-0001: done, 9 divisors" "$out"
ExpectContains "run: the end" "All 7 chunks are done" "$out"
for chunk in "$farm"/chunk-*; do
  [ -f "$chunk/done" ] || Fail "$chunk has no done marker"
  [ ! -e "$chunk/running" ] || Fail "$chunk kept its lock"
done
Capture "$VF_FARM" merge "$farm"
Expect "merge: status" 0 "$status"
Expect "merge: message" "Merged 15 divisor lines of 7 chunks into $farm/factors.txt.
Wrote the combined record of 17 exponents to the farm's results.jsonl." "$out"
# Text order would put n=10 before n=6: the merge sorts numerically.
ExpectSameFile "merged lines = one process over the whole range" "$scratch/single/factors.txt" "$farm/factors.txt"

Capture "$VF_FARM" status "$farm"
Expect "status after the run" "chunk-0001   k 4..575  done, 9 divisors
chunk-0002   k 576..1147  done, 1 divisor
chunk-0003   k 1148..1719  done, 2 divisors
chunk-0004   k 1720..2291  done, 1 divisor
chunk-0005   k 2292..2861  done, 0 divisors
chunk-0006   k 2862..3431  done, 0 divisors
chunk-0007   k 3432..4001  done, 2 divisors
total: 7 chunks, 7 done, 0 running, 0 interrupted, 0 failed, 0 not started; 100.0% of the range done, 15 divisors" "$out"

# A run of a finished farm starts nothing.
Capture "$VF_FARM" run --no-progress "$farm"
Expect "second run: status" 0 "$status"
ExpectContains "second run: nothing to do" "All 7 chunks are done" "$out"
Expect "second run: chunk-0001 ran once" 1 "$(grep -c '^--- vantrel-farm' "$farm/chunk-0001/output.log")"

# A resumed chunk appends the divisor of its last tested k again, and a crash
# can tear a line: the merge keeps each divisor once and leaves out the torn one.
chunk1="$farm/chunk-0001/factors.txt"
sed -n 3p "$chunk1" >"$scratch/line"
cat "$scratch/line" >>"$chunk1"
printf 'Found factor 2*(2^7' >>"$chunk1"
Capture "$VF_FARM" merge "$farm" "$scratch/merged.txt"
ExpectSameFile "merge drops repeats and torn lines" "$scratch/single/factors.txt" "$scratch/merged.txt"
ExpectContains "merge tells of the torn line" "chunk-0001/factors.txt: left out 1 line that is no divisor line" "$out"

# With a real sieve a chunk's first k escape the strikes of small primes, as
# after a restart: the farm may find composite divisors one run does not, but
# never misses one (here n=12, k=3592 is such a composite, past 3432).
SingleRun "$VF_BASIC" "$scratch/single-sieved" 3 4001 6 22 1000
"$VF_FARM" split --chunks 7 --filter-primes 1000 "$scratch/sieved" 3 4001 6 22 >/dev/null
"$VF_FARM" run --no-progress -j 3 "$scratch/sieved" >/dev/null
"$VF_FARM" merge "$scratch/sieved" >/dev/null
sort "$scratch/sieved/factors.txt" >"$scratch/farm-sorted"
Expect "every divisor of one run is in the farm's merge" "" \
  "$(sort "$scratch/single-sieved/factors.txt" | comm -23 - "$scratch/farm-sorted")"
extra="Found factor 3592*(2^12-1)+1 of 2^2^12-1"
ExpectContains "the farm's extra composite divisor" "$extra" "$(cat "$scratch/sieved/factors.txt")"
Expect "one run leaves it out" 0 "$(grep -c -F "$extra" "$scratch/single-sieved/factors.txt" || true)"

# A chunk whose program fails is reported and retried by the next run alone.
farm="$scratch/failing"
"$VF_FARM" split --chunks 3 --filter-primes 2 "$farm" 2 900 19 19 >/dev/null
# A FilterPrimes the program refuses, in the chunk's own range.
cp "$farm/chunk-0002/range.ini" "$scratch/range-0002"
printf 'FilterPrimes=143165577\n' >>"$farm/chunk-0002/range.ini"
cp "$farm/chunk-0002/range.ini" "$farm/chunk-0002/zemrak.ini"
Capture "$VF_FARM" run --no-progress -j 2 "$farm"
Expect "run with a failing chunk: status" 1 "$status"
ExpectContains "run with a failing chunk: the chunk" "chunk-0002: failed with status 1" "$out"
ExpectContains "run with a failing chunk: the end" "2 of 3 chunks are done, 1 failed" "$out"
Capture "$VF_FARM" status "$farm"
ExpectContains "status of a failed chunk" "chunk-0002   k 302..601  failed (status 1 on $(uname -n) at" "$out"
ExpectContains "status of a failed chunk: total" "total: 3 chunks, 2 done, 0 running, 0 interrupted, 1 failed, 0 not started; 66.6% of the range done, 1 divisor" "$out"
ExpectContains "the program told why" "The value FilterPrimes in zemrak.ini is outside of the range 1 to 143165576." "$(cat "$farm/chunk-0002/output.log")"
cp "$scratch/range-0002" "$farm/chunk-0002/range.ini"
cp "$farm/chunk-0002/range.ini" "$farm/chunk-0002/zemrak.ini"
Capture "$VF_FARM" run --no-progress -j 2 "$farm"
Expect "rerun after the fix: status" 0 "$status"
ExpectContains "rerun after the fix: the failed chunk ran" "chunk-0002: done" "$out"
Expect "rerun after the fix: chunk-0001 did not run again" 1 "$(grep -c '^--- vantrel-farm' "$farm/chunk-0001/output.log")"
[ ! -e "$farm/chunk-0002/failed" ] || Fail "the failed marker outlived a good run"
"$VF_FARM" merge "$farm" >/dev/null 2>&1
Expect "the retried farm found n=19, k=120" "Found factor 120*(2^19-1)+1 of 2^2^19-1" "$(cat "$farm/factors.txt")"

# Removing a chunk's done marker redoes that chunk alone, though GNU
# parallel's joblog of the last run says it ended with 0.
rm "$farm/chunk-0003/done"
Capture "$VF_FARM" run --no-progress -j 2 "$farm"
Expect "redo after removing done: status" 0 "$status"
ExpectContains "redo after removing done: one to run" "Running 1 of 3 chunks" "$out"
ExpectContains "redo after removing done: the chunk ran" "chunk-0003: done" "$out"
Expect "redo after removing done: it ran a second time" 2 "$(grep -c '^--- vantrel-farm' "$farm/chunk-0003/output.log")"
Expect "redo after removing done: chunk-0001 did not" 1 "$(grep -c '^--- vantrel-farm' "$farm/chunk-0001/output.log")"

# Commands on a folder that is no farm.
for command in run status merge slurm; do
  Capture "$VF_FARM" "$command" "$scratch/nothing"
  Expect "$command on no farm: status" 1 "$status"
  ExpectContains "$command on no farm: message" "holds no chunks" "$out"
done

# Counts of one read in the singular: one chunk, one exponent, one record.
one="$scratch/one"
Capture "$VF_FARM" split --chunks 1 --filter-primes 1000 "$one" 2 2000 10 10
ExpectContains "one chunk: split" "into 1 chunk in" "$out"
Capture "$VF_FARM" run --no-progress -j 1 "$one"
Expect "one chunk: run status" 0 "$status"
ExpectContains "one chunk: run" "Running 1 of 1 chunk, 1 at a time." "$out"
ExpectContains "one chunk: all done" "The 1 chunk is done" "$out"
Capture "$VF_FARM" status "$one"
ExpectContains "one chunk: status total" "total: 1 chunk, 1 done," "$out"
Capture "$VF_FARM" merge "$one"
Expect "one chunk: merge status" 0 "$status"
ExpectContains "one chunk: merge" "Merged 2 divisor lines of 1 chunk into" "$out"
ExpectContains "one chunk: the record" "Wrote the combined record of 1 exponent to" "$out"

Finish
