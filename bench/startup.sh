#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What splitting costs: one range run as CHUNKS processes (4 at a time, each
# in a folder of its own, as a farm runs them) against one process, in
# processor seconds (user + system) and wall seconds.  The processes' own
# time only: the time of the shell that starts them is measured alone and
# taken off.  Usage: bench/startup.sh [program] [chunks] [kEnd] [nStart] [nEnd] [FilterPrimes]
# Without FilterPrimes, the programs' default table, as a farm runs by default.
# EXPONENTS_PER_CHUNK=E cuts n into blocks of E exponents as split
# --exponents-per-chunk does, each block into chunks/blocks chunks of k.
# JOBS=J runs J chunks at a time (4 without it); JOBS=1 runs them one after
# another, as alone on the machine as the one process is.  SIDE_BY_SIDE="a b"
# runs the one process on core a while the chunks run one at a time on core
# b, so that both meet the same machine (a shared one drifts by a fifth over
# minutes); run it again as "b a".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath "${1:-$root/build/apps/vantrel}")"
chunks="${2:-300}"
kEnd="${3:-2000000}"
nStart="${4:-5}"
nEnd="${5:-64}"
filterPrimes="${6:-}"
jobs="${JOBS:-4}"
table=""
[ -z "$filterPrimes" ] || table="FilterPrimes=$filterPrimes"
work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-startup-XXXXXX")"
trap 'rm -rf "$work"' EXIT

evens=$(( kEnd / 2 ))
block="${EXPONENTS_PER_CHUNK:-$((nEnd - nStart + 1))}"
(( block >= 1 && block <= nEnd - nStart + 1 )) || block=$((nEnd - nStart + 1))
blocks=$(( (nEnd - nStart + block) / block ))
kChunks=$(( (chunks + blocks - 1) / blocks ))
per=$(( (evens + kChunks - 1) / kChunks ))
made=0
for ((from = nStart; from <= nEnd; from += block)); do
  to=$(( from + block - 1 )); (( to <= nEnd )) || to=$nEnd
  for ((i = 0; i < kChunks; ++i)); do
    start=$(( 2 + 2 * i * per )); end=$(( start + 2 * per - 1 ))
    (( end <= kEnd )) || end=$kEnd
    (( start <= kEnd )) || break
    mkdir -p "$work/chunks/$made"
    printf 'kStart=%s\nkEnd=%s\nnStart=%s\nnEnd=%s\n%s\n' "$start" "$end" "$from" "$to" "$table" \
      >"$work/chunks/$made/range.ini"
    made=$((made + 1))
  done
done
chunks=$made

# Seconds "wall user+system" of a command and its children, by bash's time.
# An optional first argument names the file of the times, for two at once.
Measure() {
  local TIMEFORMAT='%R %U %S' out="$work/time"
  if [ "$1" = --to ]; then out="$2"; shift 2; fi
  { time "$@" >/dev/null 2>&1; } 2>"$out.raw"
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$out.raw" >"$out"
  [ "$out" != "$work/time" ] || cat "$out"
}
RunChunks() {
  # shellcheck disable=SC2016  # the script of each chunk, its words as arguments
  find "$work/chunks" -mindepth 1 -maxdepth 1 -type d -print0 | xargs -0 -P "$jobs" -I{} sh -c \
    'cd "$1" && cp range.ini zemrak.ini && rm -f results.jsonl factors.txt progress.ini && exec "$2" >console' _ {} "$1"
}
mkdir "$work/one"
printf 'kStart=2\nkEnd=%s\nnStart=%s\nnEnd=%s\n%s\n' "$kEnd" "$nStart" "$nEnd" "$table" >"$work/one/zemrak.ini"
read -r _ shellCpu < <(Measure RunChunks /bin/true)
if [ -n "${SIDE_BY_SIDE:-}" ]; then
  read -r oneCore chunkCore <<<"$SIDE_BY_SIDE"
  jobs=1
  Measure --to "$work/one.time" taskset -c "$oneCore" sh -c "cd '$work/one' && exec '$program' >console" &
  Measure --to "$work/chunks.time" taskset -c "$chunkCore" bash -c "$(declare -f RunChunks); work='$work' jobs=1; RunChunks '$program'" &
  wait
  read -r oneWall oneCpu <"$work/one.time"
  read -r chunkWall chunkCpu <"$work/chunks.time"
else
  read -r oneWall oneCpu < <(Measure sh -c "cd '$work/one' && exec '$program' >console")
  read -r chunkWall chunkCpu < <(Measure RunChunks "$program")
fi
awk -v c="$chunks" -v ow="$oneWall" -v oc="$oneCpu" -v sc="$shellCpu" -v cw="$chunkWall" -v cc="$chunkCpu" \
     -v j="$jobs" -v name="$(basename "$program")" -v k="$kEnd" -v n="$nStart..$nEnd" 'BEGIN {
  printf "%s k=2..%s n=%s: one process %.2f processor s (%.2f s wall); %d chunks %.2f processor s (%.2f s wall, %d at a time): %.2fx\n",
    name, k, n, oc, ow, c, cc - sc, cw, j, (cc - sc) / oc }'
