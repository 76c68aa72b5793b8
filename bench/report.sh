#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Regenerates the tables of doc/performance.md from the results file
# doc/performance-results.txt, so that no two tables can disagree.  With
# --measure it first runs bench/compare.sh (pairs and scale as given) and
# writes that file anew, headed by the command, the revision and the machine.
# Usage: bench/report.sh [--measure [pairs [scale]]]
#   Measure on an idle core, e.g. taskset -c 3 bench/report.sh --measure 3 0.2.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
doc="${VANTREL_DOC:-$root/doc}"  # another folder of the two files, for the tests
results="$doc/performance-results.txt"
page="$doc/performance.md"
readme="${VANTREL_README:-$root/README.md}"  # its short table of ratios

if [ "${1:-}" = "--measure" ]; then
  pairs="${2:-3}"
  scale="${3:-0.2}"
  revision="$(git -C "$root" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)"
  if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    revision="$revision with local changes"
  fi
  cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  compiler="$(${CXX:-c++} --version | head -n 1)"
  {
    echo "# command: bench/compare.sh $pairs $scale"
    echo "# revision: $revision"
    echo "# machine: ${cpu:-unknown processor}, $(getconf _NPROCESSORS_ONLN) cores (the runs on $(nproc) of them), $(uname -sm), $compiler, default Release build"
    echo "# date: $(date -u +%Y-%m-%d)"
    bash "$root/bench/compare.sh" "$pairs" "$scale"
  } >"$results.new"
  mv "$results.new" "$results"
fi
[ -f "$results" ] || { echo "no $results: run bench/report.sh --measure" >&2; exit 1; }
grep -q ' median ' "$results" || { echo "$results holds no medians of bench/compare.sh" >&2; exit 1; }

Header() { sed -n "s/^# $1: //p" "$results"; }
# The k-per-second figure in millions, three significant digits.
Millions() { awk -v v="$1" 'BEGIN { m = v / 1e6; printf (m >= 100 ? "%.0f" : m >= 10 ? "%.1f" : m >= 1 ? "%.2f" : "%.3f"), m }'; }

table="$(awk '$2 == "median"' "$results" | while read -r n _ fast fastWall basic basicWall ratio wallRatio; do
  what="$n"
  [ "$n" != sweep ] || what="5.. (sweep)"
  printf '| %s | %s | %s | %s | %s |\n' "$what" "$(Millions "$fast")" "$(Millions "$basic")" "$ratio" "$wallRatio"
done)"

start="<!-- The tables below are made by bench/report.sh; edit that script, not them. -->"
end="<!-- end of the tables made by bench/report.sh -->"
generated="$(
  echo "$start"
  echo
  echo "Whole programs, medians of alternating pairs of runs of \`vantrel\` and"
  echo "\`vantrel-basic\` over the same range (k from 2, one n each, the sweep over"
  echo "many n with k to 10,000), in million k per second of the rate lines, which"
  echo "count the processor seconds of the passes alone (the sweep's, too short for"
  echo "them, the whole runs' wall clock), and the ratio of the two"
  echo "programs, also of the wall-clock time of the whole runs."
  echo
  echo "- command: \`$(Header command)\`, then \`bench/report.sh\`"
  echo "- revision: $(Header revision)"
  echo "- machine: $(Header machine)"
  echo "- date: $(Header date)"
  echo
  echo "| n | \`vantrel\` M k/s | \`vantrel-basic\` M k/s | ratio | ratio, wall clock |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "$table"
  echo
  echo "$end"
)"

# The README's short table: the ratios alone, from the same medians.
ratios="$(awk '$2 == "median" { printf "| %s | %s |\n", ($1 == "sweep" ? "5.. (sweep)" : $1), $7 }' "$results")"
readmeStart="<!-- The table below is made by bench/report.sh from doc/performance-results.txt. -->"
readmeEnd="<!-- end of the table made by bench/report.sh -->"
readmeGenerated="$(
  echo "$readmeStart"
  echo
  echo "| n | \`vantrel\` ÷ \`vantrel-basic\` |"
  echo "|---|---|"
  printf '%s\n' "$ratios"
  echo
  echo "Medians of alternating pairs (\`$(Header command)\`), k per second of the"
  echo "rate lines, revision $(Header revision), $(Header date)."
  echo
  echo "$readmeEnd"
)"

# Puts text in place of the lines from the start marker to the end marker.
Replace() {
  local file="$1" from="$2" to="$3" text="$4"
  [ -f "$file" ] && grep -qxF "$from" "$file" || { echo "$file has no line: $from" >&2; exit 1; }
  printf '%s\n' "$text" >"$file.table"
  awk -v start="$from" -v end="$to" -v file="$file.table" '
    BEGIN { while ((getline line < file) > 0) text = text line "\n" }
    $0 == start { printf "%s", text; skip = 1; next }
    $0 == end { skip = 0; next }
    !skip' "$file" >"$file.new"
  mv "$file.new" "$file"
  rm -f "$file.table"
}
Replace "$page" "$start" "$end" "$generated"
Replace "$readme" "$readmeStart" "$readmeEnd" "$readmeGenerated"
echo "$page, $readme: tables regenerated from $results"
