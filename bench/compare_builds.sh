#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds vantrel at an earlier revision beside this tree's build and runs the
# two alternately on the same ranges (n = 61 and 127), printing each run's k
# per second, the medians and the best runs with their ratios: the cost of a
# change to the search.  On a loaded machine the best runs say more.
# Usage: bench/compare_builds.sh REVISION [pairs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
revision="${1:?usage: bench/compare_builds.sh REVISION [pairs]}"
pairs="${2:-11}"
jobs="$(nproc)"
[ "$jobs" -le 8 ] || jobs=8
work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-builds-XXXXXX")"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$jobs" --target vantrel >/dev/null
mkdir "$work/base"
git -C "$root" archive "$revision" | tar -x -C "$work/base"
cmake -S "$work/base" -B "$work/base/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/base/build" -j "$jobs" --target vantrel >/dev/null
base="$work/base/build/apps/vantrel"
new="$root/build/apps/vantrel"

rate() {
  local program="$1" n="$2" kEnd="$3" dir
  dir="$(mktemp -d "$work/run-XXXXXX")"
  printf 'kStart=2\nkEnd=%s\nnStart=%s\nnEnd=%s\n' "$kEnd" "$n" "$n" >"$dir/zemrak.ini"
  (cd "$dir" && "$program" >console.txt)
  grep -o 'at [0-9]* k per second' "$dir/console.txt" | tail -n 1 | cut -d' ' -f2
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-5s %-6s %16s %16s\n' "n" "pair" "$revision k/s" "this tree k/s"
for entry in "61 1000000000" "127 200000000"; do
  read -r n kEnd <<<"$entry"
  : >"$work/base.txt"
  : >"$work/new.txt"
  for pair in $(seq 1 "$pairs"); do
    # Which one goes first alternates too.
    if [ $((pair % 2)) -eq 1 ]; then
      b=$(rate "$base" "$n" "$kEnd"); m=$(rate "$new" "$n" "$kEnd")
    else
      m=$(rate "$new" "$n" "$kEnd"); b=$(rate "$base" "$n" "$kEnd")
    fi
    echo "$b" >>"$work/base.txt"
    echo "$m" >>"$work/new.txt"
    printf '%-5s %-6s %16s %16s\n' "$n" "$pair" "$b" "$m"
  done
  mb=$(median <"$work/base.txt")
  mn=$(median <"$work/new.txt")
  printf '%-5s %-6s %16s %16s  ratio %.4f\n' "$n" "median" "$mb" "$mn" "$(awk -v a="$mn" -v b="$mb" 'BEGIN { print a / b }')"
  bb=$(sort -n "$work/base.txt" | tail -n 1)
  bn=$(sort -n "$work/new.txt" | tail -n 1)
  printf '%-5s %-6s %16s %16s  ratio %.4f\n' "$n" "best" "$bb" "$bn" "$(awk -v a="$bn" -v b="$bb" 'BEGIN { print a / b }')"
done
