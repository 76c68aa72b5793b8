#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# doc/performance.md and the README hold the tables bench/report.sh makes from
# doc/performance-results.txt, and nothing edited by hand: regenerated in a
# scratch copy they come out the same, and a changed figure in the results
# changes the table.
# ctest passes VF_SOURCE (the tree) beside the farm's VF_*.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm/farm_lib.sh"
: "${VF_SOURCE:?}"

mkdir "$scratch/doc"
cp "$VF_SOURCE/doc/performance.md" "$VF_SOURCE/doc/performance-results.txt" "$scratch/doc/"
cp "$VF_SOURCE/README.md" "$scratch/README.md"
Capture env VANTREL_DOC="$scratch/doc" VANTREL_README="$scratch/README.md" bash "$VF_SOURCE/bench/report.sh"
Expect "bench/report.sh: status" 0 "$status"
ExpectSameFile "the tables are bench/report.sh's" "$VF_SOURCE/doc/performance.md" "$scratch/doc/performance.md"
ExpectSameFile "the README's table is bench/report.sh's" "$VF_SOURCE/README.md" "$scratch/README.md"
for field in command revision machine; do
  ExpectContains "the tables name the $field" "- $field: " "$(cat "$scratch/doc/performance.md")"
done

# The n = 61 median, made ten times as fast for vantrel, shows in its rows.
awk '$1 == "61" && $2 == "median" { $3 = $3 * 10; $7 = $7 * 10 } { print }' "$VF_SOURCE/doc/performance-results.txt" \
  >"$scratch/doc/performance-results.txt"
Capture env VANTREL_DOC="$scratch/doc" VANTREL_README="$scratch/README.md" bash "$VF_SOURCE/bench/report.sh"
Expect "bench/report.sh on changed figures: status" 0 "$status"
before="$(grep '^| 61 |' "$VF_SOURCE/doc/performance.md")"
after="$(grep '^| 61 |' "$scratch/doc/performance.md")"
checks=$((checks + 1))
[ -n "$after" ] && [ "$before" != "$after" ] || Fail "the n = 61 row did not follow the results: [$before] [$after]"
before="$(grep '^| 61 |' "$VF_SOURCE/README.md")"
after="$(grep '^| 61 |' "$scratch/README.md")"
checks=$((checks + 1))
[ -n "$after" ] && [ "$before" != "$after" ] || Fail "the README's n = 61 ratio did not follow the results: [$before] [$after]"

Finish
