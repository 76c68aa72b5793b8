#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm with threaded chunks: run --threads-per-chunk and slurm
# --cpus-per-task run each chunk's program on that many threads, the merge is
# still that of one process over the whole range, slurm keeps the count for
# the next write, and status shows a running chunk's threads and its rate.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
: "${VF_QUICK:?}"
VANTREL_PROGRAM="$VF_BASIC"
export VANTREL_PROGRAM

SingleRun "$VF_BASIC" "$scratch/single" 3 40001 6 22 2

farm="$scratch/farm"
"$VF_FARM" split --chunks 3 --filter-primes 2 "$farm" 3 40001 6 22 >/dev/null
Capture "$VF_FARM" run --no-progress -j 2 --threads-per-chunk 3 "$farm"
Expect "run: status" 0 "$status"
ExpectContains "run: the chunks to run" "Running 3 of 3 chunks, 2 at a time, 3 threads each." "$out"
for chunk in "$farm"/chunk-*; do
  ExpectContains "$chunk ran on 3 threads" " on 3 threads at " "$(grep '^--- vantrel-farm' "$chunk/output.log")"
done
"$VF_FARM" merge "$farm" >/dev/null
ExpectSameFile "threaded chunks: merge = one process" "$scratch/single/factors.txt" "$farm/factors.txt"

# Without -j, as many chunks at a time as the cores hold their threads.
cores="$(nproc)"
at=$((cores / 2)); [ "$at" -ge 1 ] || at=1
again="$scratch/again"
"$VF_FARM" split --chunks 2 --filter-primes 2 "$again" 3 40001 6 8 >/dev/null
Capture "$VF_FARM" run --no-progress --threads-per-chunk=2 "$again"
ExpectContains "run: chunks at a time from the cores" "Running 2 of 2 chunks, $at at a time, 2 threads each." "$out"
Capture "$VF_FARM" run --no-progress --threads-per-chunk 0 "$again"
Expect "run: 0 threads per chunk is refused" 2 "$status"

# The Slurm array: every task a chunk on 4 processors and 4 threads.
array="$scratch/array"
"$VF_FARM" split --chunks 2 --filter-primes 2 "$array" 3 40001 6 22 >/dev/null
Capture "$VF_FARM" slurm --cpus-per-task 4 "$array"
Expect "slurm: status" 0 "$status"
script="$array/vantrel-farm.sbatch"
Expect "slurm: processors per task" "#SBATCH --cpus-per-task=4" "$(grep '^#SBATCH --cpus-per-task' "$script")"
ExpectContains "slurm: the task runs 4 threads" "task --threads 4 " "$(grep '^exec ' "$script")"
for id in 1 2; do
  Capture env SLURM_ARRAY_TASK_ID="$id" sh "$script"
  Expect "array task $id: status" 0 "$status"
done
ExpectContains "array task ran on 4 threads" " on 4 threads at " "$(grep '^--- vantrel-farm' "$array/chunk-0001/output.log")"
"$VF_FARM" merge "$array" >/dev/null
ExpectSameFile "array of threaded chunks: merge = one process" "$scratch/single/factors.txt" "$array/factors.txt"
# A bare write keeps the count; a new one replaces it.
rm -f "$array"/chunk-0002/done
"$VF_FARM" slurm "$array" >/dev/null
Expect "slurm: the count is kept" "#SBATCH --cpus-per-task=4" "$(grep '^#SBATCH --cpus-per-task' "$script")"
"$VF_FARM" slurm --cpus-per-task 16 "$array" >/dev/null
Expect "slurm: a new count" "#SBATCH --cpus-per-task=16" "$(grep '^#SBATCH --cpus-per-task' "$script")"
ExpectContains "slurm: a new count for the task" "task --threads 16 " "$(grep '^exec ' "$script")"

# status of a chunk running on 2 threads: its threads and its rate, from the
# progress lines of the quick build (a checkpoint every 0.05 s of wall time).
VANTREL_PROGRAM="$VF_QUICK"
long="$scratch/long"
"$VF_FARM" split --chunks 1 "$long" 2 1000000000000 61 61 >/dev/null
"$VF_FARM" task --threads 2 "$long/chunk-0001" >/dev/null 2>&1 &
task=$!
seen=""
for _ in $(seq 1 600); do
  sleep 0.1
  Capture "$VF_FARM" status "$long"
  case "$out" in *"on 2 threads"*"k/s"*) seen=yes; break ;; esac
done
ExpectContains "status: the threads and the rate of a running chunk" "running at n=61 k=" "$out"
ExpectContains "status: the threads and the rate of a running chunk" "done) on 2 threads, 0 divisors so far, " "$out"
Expect "status: a rate came" yes "$seen"
kill -TERM "$task"
wait "$task" || true
Capture "$VF_FARM" status "$long"
ExpectContains "status after the stop" "interrupted, resumes at n=61 k=" "$out"
Finish
