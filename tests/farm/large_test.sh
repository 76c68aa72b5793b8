#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm on a farm of 10,000 chunks: status reads every chunk in one
# pass and adds them up right, and slurm splits the chunks left into arrays
# within Slurm's default MaxArraySize (1001) whose indices are places in a
# list, so that the last chunk of the farm is array task 1000 of the last;
# merge of all 10,000 equals one process.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
VANTREL_PROGRAM="$VF_BASIC"
export VANTREL_PROGRAM
# No cluster to ask (an scontrol that fails as without one): the default
# MaxArraySize.
mkdir "$scratch/bin"
printf '#!/bin/sh\necho "scontrol: error: no cluster here" >&2\nexit 1\n' >"$scratch/bin/scontrol"
chmod +x "$scratch/bin/scontrol"
PATH="$scratch/bin:$PATH"

# 10,000 chunks of 2 even k each for n = 5..6.
farm="$scratch/farm"
Capture "$VF_FARM" split --chunks 10000 --filter-primes 2 "$farm" 2 40001 5 6
Expect "split of 10,000 chunks" "0 Split k from 2 to 40001 (20000 even k) and n from 5 to 6 into 10000 chunks in $farm." \
  "$status $(printf '%s\n' "$out" | grep -v -e '^vantrel-farm: each chunk spends about' -e '^vantrel-farm: chunks of fewer exponents')"
ExpectContains "split of 10,000 chunks of 4 k: start-up is most of their time" "% of its time on start-up" "$out"
Expect "chunk folders" 10000 "$(ChunkCount "$farm")"
Expect "the last chunk ends at KTO" "kStart=39998 kEnd=40001" "$(grep '^k' "$farm/chunk-10000/range.ini" | tr '\n' ' ' | sed 's/ $//')"

# A few chunks done or part done by hand; the rest not started.
"$VF_FARM" task "$farm/chunk-00001" >/dev/null
"$VF_FARM" task "$farm/chunk-10000" >/dev/null
printf 'kStart=18\nkCurrent=20\nkEnd=21\nnStart=5\nnCurrent=6\nnEnd=6\nFilterPrimes=2\n' >"$farm/chunk-00005/zemrak.ini"
echo "status 143" >"$farm/chunk-00005/interrupted"
# The long output goes to a file: matching it in the shell would take long.
ExpectLine() {
  checks=$((checks + 1))
  grep -q -F -e "$2" "$3" || Fail "$1: no [$2] in $3"
}
report="$scratch/status"
status=0
"$VF_FARM" status "$farm" >"$report" 2>&1 || status=$?
Expect "status: status" 0 "$status"
Expect "status: one line per chunk and a total" 10001 "$(LineCount "$report")"
ExpectLine "status: a done chunk" "chunk-00001  k 2..5  done, " "$report"
ExpectLine "status: the last chunk" "chunk-10000  k 39998..40001  done, " "$report"
# (2 + 2) / 8 of one chunk of 10,000 at n=6, k=20 of 18..21 (4 k a pass).
ExpectLine "status: a chunk part done" "chunk-00005  k 18..21  interrupted, resumes at n=6 k=20 (75.0% done)" "$report"
ExpectLine "status: a chunk not started" "chunk-09999  k 39994..39997  not started" "$report"
ExpectLine "status: the total" "total: 10000 chunks, 2 done, 0 running, 1 interrupted, 0 failed, 9997 not started; 0.0% of the range done" "$report"

# The 9,998 chunks not done: ten arrays, nine of 1000 and one of 998.
Capture "$VF_FARM" slurm "$farm"
Expect "slurm: status" 0 "$status"
ExpectContains "slurm: batches" "Wrote 10 job arrays for the 9998 chunks not done, at most 1000 tasks each (MaxArraySize 1001):" "$out"
Expect "slurm: array sizes" "1-1000 1-1000 1-1000 1-1000 1-1000 1-1000 1-1000 1-1000 1-1000 1-998" \
  "$(for index in 1 2 3 4 5 6 7 8 9 10; do sed -n 's/^#SBATCH --array=//p' "$farm/vantrel-farm-$index.sbatch"; done | tr '\n' ' ' | sed 's/ $//')"
listed="$scratch/listed"
for index in 1 2 3 4 5 6 7 8 9 10; do
  sed -n "/<<'CHUNKS'\$/,/^CHUNKS\$/p" "$farm/vantrel-farm-$index.sbatch" | grep '^chunk-'
done >"$listed"
ChunkNames() { for chunk in "$farm"/chunk-*; do echo "${chunk##*/}"; done; }
ChunkNames | grep -v -x -e chunk-00001 -e chunk-10000 >"$scratch/expected"
ExpectSameFile "the arrays list every chunk not done once, in order" "$scratch/expected" "$listed"

# Array task 998 of the last array is chunk-09999, run as Slurm would.
cd "$scratch"
Capture env SLURM_ARRAY_TASK_ID=998 sh "$farm/vantrel-farm-10.sbatch"
Expect "the last array's last task" 0 "$status"
ExpectContains "the last array's last task runs chunk-09999" "chunk-09999: done" "$out"

# Every chunk run (the program straight in its folder, as a task would) and
# merged: the divisor lines and the record of one process over the range.
# shellcheck disable=SC2016  # the script of each chunk, its words as arguments
find "$farm" -mindepth 1 -maxdepth 1 -name 'chunk-*' -print0 | xargs -0 -P 4 -I{} sh -c \
  'cd "$1" && [ -e done ] && exit 0; cp range.ini zemrak.ini && rm -f results.jsonl factors.txt && "$2" >output.log && echo "status 0" >done' _ {} "$VF_BASIC"
Expect "every chunk done" 10000 "$(find "$farm" -mindepth 2 -maxdepth 2 -name 'done' | wc -l | tr -d ' ')"
SingleRun "$VF_BASIC" "$scratch/single" 2 40001 5 6 2
Capture "$VF_FARM" merge "$farm"
Expect "merge of 10,000 chunks: status" 0 "$status"
ExpectContains "merge of 10,000 chunks: the record" "Wrote the combined record of 2 exponents to the farm's results.jsonl." "$out"
ExpectSameFile "merge of 10,000 chunks = one process" "$scratch/single/factors.txt" "$farm/factors.txt"
ExpectSameRecord "merged record of 10,000 chunks = one process" "$scratch/single/results.jsonl" "$farm/results.jsonl"
Expect "merged record: 10,000 chunks each n" "10000 10000" "$(sed 's/.*"chunks":\([0-9]*\),.*/\1/' "$farm/results.jsonl" | tr '\n' ' ' | sed 's/ $//')"

Finish
