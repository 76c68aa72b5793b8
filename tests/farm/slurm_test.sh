#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm slurm: the job array lists the chunks not done, and its task
# body, run by hand with SLURM_ARRAY_TASK_ID set as Slurm would, runs its
# chunk with the same done markers as run.  The farm's path has a space and a
# quote in it.  Arrays split at the cluster's MaxArraySize, and the options
# of one write are kept for the next.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
VANTREL_PROGRAM="$VF_BASIC"
export VANTREL_PROGRAM

SingleRun "$VF_BASIC" "$scratch/single" 3 4001 6 22 2
farm="$scratch/Tom's farm"
"$VF_FARM" split --chunks 5 --filter-primes 2 "$farm" 3 4001 6 22 >/dev/null
"$VF_FARM" task "$farm/chunk-0001" >/dev/null
"$VF_FARM" task "$farm/chunk-0003" >/dev/null

Capture "$VF_FARM" slurm --time 2:00:00 --partition short --max-running 2 "$farm" -- --account=lab --mem=1G
Expect "slurm: status" 0 "$status"
script="$farm/vantrel-farm.sbatch"
Expect "slurm: message" "Wrote $script: one array task for each of the 3 chunks not done, 2 at a time.
Submit it with: sbatch $script" "$out"
[ -x "$script" ] || Fail "the job script is not executable"
Expect "the array's indices are the places in its list, two at a time" "#SBATCH --array=1-3%2" "$(grep '^#SBATCH --array' "$script")"
# No --output: Slurm would split the farm's path at its blank.
# The job name is the farm's own; the signal comes before the time limit.
jobName="$(sed -n 's/^#SBATCH --job-name=//p' "$script")"
case "$jobName" in
  vf-Tom_s_farm_-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]) ;;
  *) Fail "the job name [$jobName] is not the farm's folder name and a hash of its path" ;;
esac
Expect "the other directives" "#SBATCH --job-name=$jobName
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --time=2:00:00
#SBATCH --partition=short
#SBATCH --signal=B:TERM@120
#SBATCH --account=lab
#SBATCH --mem=1G" "$(grep '^#SBATCH' "$script" | grep -v -e '--array')"
sh -n "$script" || Fail "the job script does not parse"

# Slurm would run the script once per array index, in some folder of its own.
cd "$scratch"
for pair in 1:2 2:4 3:5; do
  id="${pair%:*}"; chunk="chunk-000${pair#*:}"
  Capture env SLURM_ARRAY_TASK_ID="$id" sh "$script"
  Expect "array task $id: status" 0 "$status"
  ExpectContains "array task $id runs $chunk" "$chunk: done" "$out"
  [ -f "$farm/$chunk/done" ] || Fail "array task $id left no done marker in $chunk"
done
"$VF_FARM" merge "$farm" >/dev/null
ExpectSameFile "the array's merge = one process over the whole range" "$scratch/single/factors.txt" "$farm/factors.txt"

# A task whose chunk is done ends at once; bad or missing ids are refused.
Capture env SLURM_ARRAY_TASK_ID=2 sh "$script"
Expect "array task of a done chunk" "chunk-0004: done already" "$out"
Expect "a done chunk does not run again" 1 "$(grep -c '^--- vantrel-farm' "$farm/chunk-0004/output.log")"
Capture env SLURM_ARRAY_TASK_ID=01 sh "$script"
Expect "a zero-padded id is the same place" "chunk-0002: done already" "$out"
for id in "" 0 4 x; do
  Capture env SLURM_ARRAY_TASK_ID="$id" sh "$script"
  Expect "array task id [$id]: status" 1 "$status"
done
Capture env SLURM_ARRAY_TASK_ID=4 sh "$script"
Expect "an id past the list" "array task 4 is not one of the 3 of this job" "$out"
Capture env -u SLURM_ARRAY_TASK_ID sh "$script"
ExpectContains "no array task id" "SLURM_ARRAY_TASK_ID is not set" "$out"

# run sees the array's done markers, and a farm with none left needs no array.
Capture "$VF_FARM" run --no-progress "$farm"
ExpectContains "run after the array" "All 5 chunks are done" "$out"
Capture "$VF_FARM" slurm "$farm"
Expect "slurm of a finished farm" "All chunks of $farm are done; no job array is needed." "$out"

# A farm of 7 chunks on a cluster whose MaxArraySize is 4 (indices up to 3):
# three arrays of 3, 3 and 1 chunks, in order, each chunk once.  A bare
# slurm keeps the options of the last write; given ones replace them, and a
# bare -- drops the sbatch options.
plain="$scratch/plain"
"$VF_FARM" split --chunks 7 "$plain" 2 100 6 6 >/dev/null
"$VF_FARM" slurm --time 10 --max-running 5 "$plain" -- --account=lab >/dev/null
Capture "$VF_FARM" slurm --max-array-size 4 --partition long "$plain"
Expect "batches: status" 0 "$status"
Expect "batches: message" "Wrote 3 job arrays for the 7 chunks not done, at most 3 tasks each (MaxArraySize 4), 5 at a time:
  $plain/vantrel-farm-1.sbatch
  $plain/vantrel-farm-2.sbatch
  $plain/vantrel-farm-3.sbatch
Submit each with sbatch, or write and submit them with slurm --submit." "$out"
[ ! -e "$plain/vantrel-farm.sbatch" ] || Fail "a single script was written besides the batches"
for index in 1 2 3; do
  Expect "batch $index: kept options" "#SBATCH --time=10
#SBATCH --partition=long
#SBATCH --account=lab" "$(grep -e '--time' -e '--partition' -e '--account' "$plain/vantrel-farm-$index.sbatch")"
  Expect "batch $index: the log goes to the logs folder" "#SBATCH --output=$plain/logs/slurm-%A_%a.out" \
    "$(grep '^#SBATCH --output' "$plain/vantrel-farm-$index.sbatch")"
done
Expect "batch sizes" "#SBATCH --array=1-3%5 #SBATCH --array=1-3%5 #SBATCH --array=1-1%5" \
  "$(cat "$plain"/vantrel-farm-[123].sbatch | grep '^#SBATCH --array' | tr '\n' ' ' | sed 's/ $//')"
listed="$(for index in 1 2 3; do
  sed -n "/<<'CHUNKS'\$/,/^CHUNKS\$/p" "$plain/vantrel-farm-$index.sbatch" | grep '^chunk-'
done | tr '\n' ' ')"
Expect "the batches hold each chunk once, in order" "chunk-0001 chunk-0002 chunk-0003 chunk-0004 chunk-0005 chunk-0006 chunk-0007 " "$listed"
[ -d "$plain/logs" ] || Fail "slurm made no logs folder"

Capture "$VF_FARM" slurm --max-array-size 1001 "$plain" --
Expect "one batch again" "Wrote $plain/vantrel-farm.sbatch: one array task for each of the 7 chunks not done, 5 at a time.
Submit it with: sbatch $plain/vantrel-farm.sbatch" "$out"
for index in 1 2 3; do
  [ ! -e "$plain/vantrel-farm-$index.sbatch" ] || Fail "the batch $index of the earlier write is still there"
done
Expect "a bare -- drops the sbatch options and keeps the others" "#SBATCH --time=10
#SBATCH --partition=long" "$(grep -e '--time' -e '--partition' -e '--account' "$plain/vantrel-farm.sbatch")"
Capture "$VF_FARM" slurm "$plain" -- "--comment=a
b"
Expect "a line break in an option: status" 2 "$status"

# Two farms of the same folder name at other paths get other job names; a
# name and a signal given are kept for the next write, and none drops it.
other="$scratch/elsewhere/plain"
mkdir -p "$scratch/elsewhere"
"$VF_FARM" split --chunks 2 "$other" 2 100 6 6 >/dev/null
"$VF_FARM" slurm "$other" >/dev/null
mine="$(sed -n 's/^#SBATCH --job-name=//p' "$plain/vantrel-farm.sbatch")"
theirs="$(sed -n 's/^#SBATCH --job-name=//p' "$other/vantrel-farm.sbatch")"
[ "$mine" != "$theirs" ] || Fail "two farms named plain share the job name $mine"
"$VF_FARM" slurm --job-name night-run --signal B:USR1@300 "$other" >/dev/null
"$VF_FARM" slurm "$other" >/dev/null
Expect "a given name and signal are kept" "#SBATCH --job-name=night-run
#SBATCH --signal=B:USR1@300" "$(grep -e '--job-name' -e '--signal' "$other/vantrel-farm.sbatch")"
"$VF_FARM" slurm --signal none "$other" >/dev/null
Expect "--signal none" "" "$(grep -e '--signal' "$other/vantrel-farm.sbatch")"
for bad in "TERM" "B:TERM@" "@120"; do
  Capture "$VF_FARM" slurm --signal "$bad" "$other"
  Expect "--signal $bad: status" 2 "$status"
done
Capture "$VF_FARM" slurm --job-name "a b" "$other"
Expect "a job name with a blank: status" 2 "$status"

Finish
