#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds vantrel twice, as the default build (kernels chosen at start) and
# with -march=native throughout, and runs the two alternately on the same
# ranges, printing each run's k per second, the medians and their ratio.
# Usage: scripts/compare_kernels.sh [pairs] [scale]   (scale 1: a few seconds a run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
pairs="${1:-5}"
scale="${2:-1}"
bash "$root/scripts/build.sh" build-dispatch -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF >/dev/null
bash "$root/scripts/build.sh" build-native -DVANTREL_NATIVE=ON -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF >/dev/null
dispatch="$root/build-dispatch/apps/vantrel"
native="$root/build-native/apps/vantrel"
echo "dispatching: $("$dispatch" --version)"
echo "native:      $("$native" --version)"

work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-kernels-XXXXXX")"
trap 'rm -rf "$work"' EXIT

rate() {
  local program="$1" n="$2" kEnd="$3" dir
  dir="$(mktemp -d "$work/run-XXXXXX")"
  printf 'kStart=2\nkEnd=%s\nnStart=%s\nnEnd=%s\n' "$kEnd" "$n" "$n" > "$dir/zemrak.ini"
  (cd "$dir" && "$program" > console.txt)
  grep -o 'at [0-9]* k per second' "$dir/console.txt" | tail -n 1 | cut -d' ' -f2
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-5s %-6s %16s %16s %8s\n' "n" "pair" "dispatch k/s" "native k/s" "ratio"
for entry in "61 1000000000" "89 700000000" "127 350000000"; do
  read -r n span <<< "$entry"
  kEnd=$(awk -v s="$span" -v f="$scale" 'BEGIN { printf "%d", s * f }')
  : > "$work/dispatch.txt"
  : > "$work/native.txt"
  for pair in $(seq 1 "$pairs"); do
    # Alternate which goes first, so that a drift in the machine's speed
    # does not favour one build.
    if [ $((pair % 2)) -eq 1 ]; then
      d=$(rate "$dispatch" "$n" "$kEnd"); m=$(rate "$native" "$n" "$kEnd")
    else
      m=$(rate "$native" "$n" "$kEnd"); d=$(rate "$dispatch" "$n" "$kEnd")
    fi
    echo "$d" >> "$work/dispatch.txt"
    echo "$m" >> "$work/native.txt"
    printf '%-5s %-6s %16s %16s %8.3f\n' "$n" "$pair" "$d" "$m" "$(awk -v a="$d" -v b="$m" 'BEGIN { print a / b }')"
  done
  md=$(median < "$work/dispatch.txt")
  mm=$(median < "$work/native.txt")
  printf '%-5s %-6s %16s %16s %8.3f\n' "$n" "median" "$md" "$mm" "$(awk -v a="$md" -v b="$mm" 'BEGIN { print a / b }')"
done
