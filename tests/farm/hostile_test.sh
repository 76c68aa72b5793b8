#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Chunk folders with links, FIFOs and folders where the task and the program
# expect their files, a FIFO as a lock's owner line: status reads none of them, each task names its chunk
# and sets the file aside, every chunk finishes and nothing outside the farm
# changes.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
VANTREL_PROGRAM="$VF_BASIC"
export VANTREL_PROGRAM

farm="$scratch/farm"
"$VF_FARM" split --chunks 7 --filter-primes 1000 "$farm" 2 28000 8 9 >/dev/null
SingleRun "$VF_BASIC" "$scratch/single" 2 28000 8 9 1000
outside="$scratch/outside.log"
echo "a file outside the farm" >"$outside"
cp "$outside" "$scratch/outside.before"

# chunk | what is put there | the task's words
while read -r chunk file kind; do
  rm -f "$farm/$chunk/$file"
  case "$kind" in
    link) ln -s "$outside" "$farm/$chunk/$file" ;;
    dangling) ln -s "$scratch/nowhere/zemrak.ini" "$farm/$chunk/$file" ;;
    fifo) mkfifo "$farm/$chunk/$file" ;;
    folder) mkdir "$farm/$chunk/$file" ;;
  esac
done <<'TABLE'
chunk-0001 output.log link
chunk-0002 zemrak.ini fifo
chunk-0003 zemrak.ini folder
chunk-0004 output.log fifo
chunk-0005 zemrak.ini dangling
chunk-0006 zemrak.ini link
chunk-0007 zemrak.ini.tmp folder
TABLE
# Reading chunk-0006's zemrak.ini through the link would be harmless; its
# checkpoint would replace the link, so it is set aside as well.
cp "$farm/chunk-0006/range.ini" "$outside.ini"
ln -sf "$outside.ini" "$farm/chunk-0006/zemrak.ini"
cp "$outside.ini" "$scratch/outside.ini.before"

# A lock left behind by a task killed long ago, whose owner line is a FIFO:
# status and run must not read it, and the run takes the stale lock over.
mkdir "$farm/chunk-0005/running"
mkfifo "$farm/chunk-0005/running/owner"
touch -d '20 minutes ago' "$farm/chunk-0005/running"

# A FIFO read would block: status and run are stopped after a generous time.
Capture timeout 120 "$VF_FARM" status "$farm"
Expect "status: status" 0 "$status"
ExpectContains "status: the total" "total: 7 chunks, 0 done" "$out"
ExpectContains "status: the FIFO named" "chunk-0002   k 4002..8001  not started, zemrak.ini is no regular file (the next run sets it aside)" "$out"
ExpectContains "status: the link named" "output.log is no regular file" "$(printf '%s\n' "$out" | grep chunk-0001)"

Capture timeout 240 "$VF_FARM" run --no-progress -j 3 "$farm"
Expect "run: status" 0 "$status"
ExpectContains "run: all done" "All 7 chunks are done" "$out"
while read -r chunk words; do
  ExpectContains "run: $chunk named" "$chunk: $words; set aside as " "$out"
done <<'TABLE'
chunk-0001 output.log is a symbolic link
chunk-0002 zemrak.ini is a FIFO
chunk-0003 zemrak.ini is a folder
chunk-0004 output.log is a FIFO
chunk-0005 zemrak.ini is a dangling symbolic link
chunk-0006 zemrak.ini is a symbolic link
chunk-0007 zemrak.ini.tmp is a folder
TABLE
for chunk in "$farm"/chunk-*; do
  [ ! -e "$chunk/running" ] || Fail "$chunk kept its lock"
  [ -f "$chunk/done" ] || Fail "$chunk is not done"
done
ExpectSameFile "the file outside is untouched" "$scratch/outside.before" "$outside"
ExpectSameFile "the range file outside is untouched" "$scratch/outside.ini.before" "$outside.ini"
ExpectContains "the chunk's log tells" "--- vantrel-farm: chunk-0003: zemrak.ini is a folder; set aside as" "$(cat "$farm/chunk-0003/output.log")"
Capture "$VF_FARM" merge "$farm"
Expect "merge: status" 0 "$status"
ExpectSameFile "merge: the divisors of one process" "$scratch/single/factors.txt" "$farm/factors.txt"
Capture timeout 120 "$VF_FARM" status "$farm"
ExpectContains "status after: all done" "total: 7 chunks, 7 done" "$out"

Finish
