#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs vantrel on one thread and on N threads alternately over the same
# ranges in scratch directories and prints each run's k per second of wall
# clock (the whole run), then the medians and the speed-up of each N over one
# thread.  On a machine shared with other work, say so beside the figures.
# Usage: bench/threads.sh [rounds] [threads...] [-- entries...]
#   entries: 61, 521 and sweep (n = 5..1000, k 2..10^5); default all three.
#   BASELINE=program adds a one-thread run of another build to each round.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-3}"
shift $(($# > 0 ? 1 : 0))
counts=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do counts+=("$1"); shift; done
[ $# -gt 0 ] && shift
entries=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(4)
[ ${#entries[@]} -gt 0 ] || entries=(61 521 sweep)
bash "$root/scripts/build.sh" build >/dev/null
program="$root/build/apps/vantrel"
work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-threads-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The k of the range per wall second for one run: program, threads ("" for
# none given), nStart, nEnd, kEnd.
rate() {
  local bin="$1" threads="$2" nStart="$3" nEnd="$4" kEnd="$5" dir start end
  dir="$(mktemp -d "$work/run-XXXXXX")"
  printf 'kStart=2\nkEnd=%s\nnStart=%s\nnEnd=%s\n' "$kEnd" "$nStart" "$nEnd" > "$dir/zemrak.ini"
  start=$(date +%s%N)
  if [ -n "$threads" ]; then (cd "$dir" && "$bin" -t "$threads" > console.txt); else (cd "$dir" && "$bin" > console.txt); fi
  end=$(date +%s%N)
  awk -v k="$((kEnd - 1))" -v passes="$((nEnd - nStart + 1))" -v ns="$((end - start))" \
    'BEGIN { printf "%.0f\n", k * passes / (ns / 1e9) }'
  rm -rf "$dir"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for entry in "${entries[@]}"; do
  case "$entry" in
    61) nStart=61; nEnd=61; kEnd=5000000000 ;;     # about 15 s on one thread
    521) nStart=521; nEnd=521; kEnd=100000000 ;;   # about 27 s on one thread
    sweep) nStart=5; nEnd=1000; kEnd=100000 ;;     # about 170 s on one thread
    *) echo "unknown entry $entry" >&2; exit 2 ;;
  esac
  : > "$work/one.txt"; : > "$work/base.txt"
  for t in "${counts[@]}"; do : > "$work/t$t.txt"; done
  for round in $(seq 1 "$rounds"); do
    line="$entry round $round: 1 thread $(rate "$program" "" "$nStart" "$nEnd" "$kEnd" | tee -a "$work/one.txt")"
    if [ -n "${BASELINE:-}" ]; then
      line="$line, baseline $(rate "$BASELINE" "" "$nStart" "$nEnd" "$kEnd" | tee -a "$work/base.txt")"
    fi
    for t in "${counts[@]}"; do
      line="$line, $t threads $(rate "$program" "$t" "$nStart" "$nEnd" "$kEnd" | tee -a "$work/t$t.txt")"
    done
    echo "$line k/s"
  done
  one="$(median < "$work/one.txt")"
  line="$entry median: 1 thread $one"
  if [ -n "${BASELINE:-}" ]; then
    base="$(median < "$work/base.txt")"
    line="$line, baseline $base ($(awk -v a="$one" -v b="$base" 'BEGIN { printf "%+.1f%%", 100 * (a / b - 1) }'))"
  fi
  for t in "${counts[@]}"; do
    m="$(median < "$work/t$t.txt")"
    line="$line, $t threads $m ($(awk -v a="$m" -v b="$one" 'BEGIN { printf "%.2fx", a / b }'))"
  done
  echo "$line k/s"
done
