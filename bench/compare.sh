#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds both programs and runs vantrel and vantrel-basic alternately on the
# same ranges in scratch directories, printing each run's k per second twice:
# the rate line's own figure (the pass's processor seconds alone, without the
# table and the offsets) and the wall-clock figure of the whole run; then the
# medians of the pairs and their ratios.  GMP's speed varies between
# launches, so one pair proves nothing.
# Usage: bench/compare.sh [pairs] [scale] [n...]
#   scale 1: about 10 s per basic run; n: only these entries of the table
#   (an exponent, or "sweep").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
pairs="${1:-3}"
scale="${2:-1}"
shift $(($# < 2 ? $# : 2))
only=" $* "
bash "$root/scripts/build.sh" build >/dev/null
fast="$root/build/apps/vantrel"
basic="$root/build/apps/vantrel-basic"

work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-compare-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# "rate wall" for one run of program over k 2..kEnd and n from nStart to
# nEnd: the rate line's k per second, and the k of the range per second of
# wall-clock time.  For several exponents the rate is their numbers over the
# whole run's wall-clock seconds: the rate lines give seconds to hundredths,
# and passes of a few milliseconds each add up to nothing there.
rate() {
  local program="$1" nStart="$2" nEnd="$3" kEnd="$4" dir start end
  dir="$(mktemp -d "$work/run-XXXXXX")"
  printf 'kStart=2\nkEnd=%s\nnStart=%s\nnEnd=%s\n' "$kEnd" "$nStart" "$nEnd" > "$dir/zemrak.ini"
  start=$(date +%s%N)
  (cd "$dir" && "$program" > console.txt)
  end=$(date +%s%N)
  grep 'Overall rate for' "$dir/console.txt" | awk -v ns="$((end - start))" '{
    for (i = 1; i <= NF; ++i) {
      if ($i == "of") numbers += $(i + 1);
      if ($i == "k" && $(i + 1) == "per") own = $(i - 1);
    }
  } END {
    rate = NR == 1 ? own : numbers / (ns / 1e9);
    # %.0f, not %d: mawk clamps %d at 2^31 - 1, and vantrel passes that at n = 13.
    printf "%.0f %.0f\n", rate, numbers / (ns / 1e9);
  }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.0f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf '%-5s %-6s %14s %14s %14s %14s %7s %7s\n' "n" "pair" "vantrel k/s" "(wall)" \
  "basic k/s" "(wall)" "ratio" "(wall)"
# k ranges sized for about ten seconds of vantrel-basic each on the build
# machine; at n = 13 and 31 every q stays below 2^64 (one limb).  "sweep" is
# every n from 5 to 1000 (scaled) with k from 2 to 10^4, where the set-up of
# each exponent costs more than its pass; a rate shown is over all its passes.
for entry in "13 2000000000" "31 1500000000" "61 650000000" "89 450000000" \
             "107 300000000" "127 220000000" "150 60000000" "200 37000000" "521 9000000" "607 6500000" "1279 400000" \
             "1600 200000" \
             "sweep 10000"; do
  read -r n span <<< "$entry"
  if [ "$only" != "  " ] && [[ "$only" != *" $n "* ]]; then continue; fi
  if [ "$n" = sweep ]; then
    nStart=5
    nEnd=$(awk -v f="$scale" 'BEGIN { e = int(5 + 995 * f); print e < 5 ? 5 : e }')
    kEnd="$span"
  else
    nStart="$n"
    nEnd="$n"
    kEnd=$(awk -v s="$span" -v f="$scale" 'BEGIN { printf "%d", s * f }')
  fi
  : > "$work/fast.txt"
  : > "$work/basic.txt"
  for pair in $(seq 1 "$pairs"); do
    read -r f fw <<< "$(rate "$fast" "$nStart" "$nEnd" "$kEnd")"
    read -r b bw <<< "$(rate "$basic" "$nStart" "$nEnd" "$kEnd")"
    echo "$f $fw" >> "$work/fast.txt"
    echo "$b $bw" >> "$work/basic.txt"
    printf '%-5s %-6s %14s %14s %14s %14s %7s %7s\n' "$n" "$pair" "$f" "$fw" "$b" "$bw" \
      "$(ratio "$f" "$b")" "$(ratio "$fw" "$bw")"
  done
  mf=$(cut -d' ' -f1 "$work/fast.txt" | median)
  mfw=$(cut -d' ' -f2 "$work/fast.txt" | median)
  mb=$(cut -d' ' -f1 "$work/basic.txt" | median)
  mbw=$(cut -d' ' -f2 "$work/basic.txt" | median)
  printf '%-5s %-6s %14s %14s %14s %14s %7s %7s\n' "$n" "median" "$mf" "$mfw" "$mb" "$mbw" \
    "$(ratio "$mf" "$mb")" "$(ratio "$mfw" "$mbw")"
done
