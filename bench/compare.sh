#!/usr/bin/env bash
# Builds both programs and runs vantrel and vantrel-basic alternately on the
# same ranges in scratch directories, printing each run's k per second (the
# rate line's own figure), the medians of the pairs and their ratio.  GMP's
# speed varies between launches, so one pair proves nothing.
# Usage: bench/compare.sh [pairs] [scale]   (scale 1: about 10 s per basic run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
pairs="${1:-3}"
scale="${2:-1}"
bash "$root/scripts/build.sh" build >/dev/null
fast="$root/build/apps/vantrel"
basic="$root/build/apps/vantrel-basic"

work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-compare-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# k per second of one run of program over k 2..kEnd at exponent n.
rate() {
  local program="$1" n="$2" kEnd="$3" dir
  dir="$(mktemp -d "$work/run-XXXXXX")"
  printf 'kStart=2\nkEnd=%s\nnStart=%s\nnEnd=%s\n' "$kEnd" "$n" "$n" > "$dir/zemrak.ini"
  (cd "$dir" && "$program" > console.txt)
  grep -o 'at [0-9]* k per second' "$dir/console.txt" | tail -n 1 | cut -d' ' -f2
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-5s %-6s %16s %16s %8s\n' "n" "pair" "vantrel k/s" "basic k/s" "ratio"
# k ranges sized for about ten seconds of vantrel-basic each on the build machine.
for entry in "61 650000000" "89 450000000" "127 220000000"; do
  read -r n span <<< "$entry"
  kEnd=$(awk -v s="$span" -v f="$scale" 'BEGIN { printf "%d", s * f }')
  : > "$work/fast.txt"
  : > "$work/basic.txt"
  for pair in $(seq 1 "$pairs"); do
    f=$(rate "$fast" "$n" "$kEnd")
    b=$(rate "$basic" "$n" "$kEnd")
    echo "$f" >> "$work/fast.txt"
    echo "$b" >> "$work/basic.txt"
    printf '%-5s %-6s %16s %16s %8.2f\n' "$n" "$pair" "$f" "$b" "$(awk -v a="$f" -v b="$b" 'BEGIN { print a / b }')"
  done
  mf=$(median < "$work/fast.txt")
  mb=$(median < "$work/basic.txt")
  printf '%-5s %-6s %16s %16s %8.2f\n' "$n" "median" "$mf" "$mb" "$(awk -v a="$mf" -v b="$mb" 'BEGIN { print a / b }')"
done
