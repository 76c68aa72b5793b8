#!/bin/sh
# vantrel-farm slurm: the job array lists the chunks not done, and its task
# body, run by hand with SLURM_ARRAY_TASK_ID set as Slurm would, runs its
# chunk with the same done markers as run.  The farm's path has a space and a
# quote in it.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
VANTREL_PROGRAM="$VF_BASIC"
export VANTREL_PROGRAM

SingleRun "$VF_BASIC" "$scratch/single" 3 4001 6 22 2
farm="$scratch/Tom's farm"
"$VF_FARM" split --chunks 5 --filter-primes 2 "$farm" 3 4001 6 22 >/dev/null
"$VF_FARM" task "$farm/chunk-0001" >/dev/null
"$VF_FARM" task "$farm/chunk-0003" >/dev/null

Capture "$VF_FARM" slurm --time 2:00:00 --partition short --max-running 2 "$farm"
Expect "slurm: status" 0 "$status"
script="$farm/vantrel-farm.sbatch"
Expect "slurm: message" "Wrote $script for array tasks 2,4-5%2; submit it with: sbatch $script" "$out"
[ -x "$script" ] || Fail "the job script is not executable"
Expect "the array holds the chunks not done, two at a time" "#SBATCH --array=2,4-5%2" "$(grep '^#SBATCH --array' "$script")"
# No --output: Slurm would split the farm's path at its blank.
Expect "the other directives" "#SBATCH --job-name=vantrel-farm
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --time=2:00:00
#SBATCH --partition=short" "$(grep '^#SBATCH' "$script" | grep -v -e '--array')"
sh -n "$script" || Fail "the job script does not parse"

# Slurm would run the script once per array index, in some folder of its own.
cd "$scratch"
for id in 2 4 5; do
  Capture env SLURM_ARRAY_TASK_ID="$id" sh "$script"
  Expect "array task $id: status" 0 "$status"
  ExpectContains "array task $id: message" "chunk-000$id: done" "$out"
  [ -f "$farm/chunk-000$id/done" ] || Fail "array task $id left no done marker"
done
"$VF_FARM" merge "$farm" >/dev/null
ExpectSameFile "the array's merge = one process over the whole range" "$scratch/single/factors.txt" "$farm/factors.txt"

# A task whose chunk is done ends at once; bad or missing ids are refused.
Capture env SLURM_ARRAY_TASK_ID=1 sh "$script"
Expect "array task of a done chunk" "chunk-0001: done already" "$out"
Expect "a done chunk does not run again" 1 "$(grep -c '^--- vantrel-farm' "$farm/chunk-0001/output.log")"
Capture env SLURM_ARRAY_TASK_ID=04 sh "$script"
Expect "a zero-padded id is the same chunk" "chunk-0004: done already" "$out"
for id in "" 9 x; do
  Capture env SLURM_ARRAY_TASK_ID="$id" sh "$script"
  Expect "array task id [$id]: status" 1 "$status"
done
Capture env -u SLURM_ARRAY_TASK_ID sh "$script"
ExpectContains "no array task id" "SLURM_ARRAY_TASK_ID is not set" "$out"

# run sees the array's done markers, and a farm with none left needs no array.
Capture "$VF_FARM" run --no-progress "$farm"
ExpectContains "run after the array" "All 5 chunks are done" "$out"
"$VF_FARM" split --chunks 2 "$scratch/plain" 2 10 6 6 >/dev/null
"$VF_FARM" slurm "$scratch/plain" >/dev/null
Expect "a farm path without blanks gets the log beside the chunks" "#SBATCH --output=$scratch/plain/slurm-%A_%a.out" \
  "$(grep '^#SBATCH --output' "$scratch/plain/vantrel-farm.sbatch")"
Capture "$VF_FARM" slurm "$farm"
Expect "slurm of a finished farm" "All chunks of $farm are done; no job array is needed." "$out"

Finish
