#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The witnesses of the search record: vantrel-check and verify --witnesses
# accept a true record, name the chunk of a run that guessed half its
# residues, and reject every kind of made-up witness; merge adds the lists up.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
: "${VF_FAST:?}" "${VF_FAULTY:?}" "${VF_CHECK:?}"
VANTREL_BASIC="$VF_BASIC"
VANTREL_CHECK="$VF_CHECK"
export VANTREL_BASIC VANTREL_CHECK

# The witness list of a record line, without its brackets.
Witnesses() {
  printf '%s\n' "$1" | sed -n 's/.*"witnesses":\[\([^]]*\)\].*/\1/p'
}

# Two chunks of 3*10^7 k at n = 20 hold about two witnesses each; one process
# over the whole range lists what the chunks list together.
SingleRun "$VF_FAST" "$scratch/single" 2 60000000 20 20 1000
single="$(cat "$scratch/single/results.jsonl")"
Capture "$VF_CHECK" "$scratch/single/results.jsonl"
Expect "one process: status" 0 "$status"
ExpectContains "one process: the count" "witnesses of $(printf '%s\n' "$single" | sed 's/.*"canonical":\([0-9]*\).*/\1/') canonical candidates" "$out"
ExpectContains "one process: the verdict" "1 records checked: all true" "$out"
[ -n "$(Witnesses "$single")" ] || Fail "the range holds no witness to check"

farm="$scratch/farm"
"$VF_FARM" split --chunks 2 --filter-primes 1000 "$farm" 2 60000000 20 20 >/dev/null
VANTREL_PROGRAM="$VF_FAST" "$VF_FARM" run --no-progress -j 2 "$farm" >/dev/null
"$VF_FARM" merge "$farm" >/dev/null
Expect "merge: the lists add up" "$(Witnesses "$single")" "$(Witnesses "$(cat "$farm/results.jsonl")")"
Capture "$VF_CHECK" "$farm/results.jsonl"
Expect "the farm's record checks: status" 0 "$status"
Capture "$VF_FARM" verify --witnesses "$farm"
Expect "verify --witnesses: status" 0 "$status"
ExpectContains "verify --witnesses: chunk-0002" "chunk-0002: n=20 k 30000002..60000000:" "$out"
ExpectContains "verify --witnesses: the count" "verify: 2 chunks checked, 0 with a mismatch" "$out"

# A build that works out residues for the lower half of the range only and
# makes up the low limbs of the rest: its checksum is any number, but the
# witnesses it lists above 4.5*10^7 are no witnesses.
faulty="$scratch/faulty"
"$VF_FARM" split --chunks 2 --filter-primes 1000 "$faulty" 2 60000000 20 20 >/dev/null
VANTREL_GUESS_FROM=45000000 VANTREL_PROGRAM="$VF_FAULTY" "$VF_FARM" run --no-progress -j 2 "$faulty" >/dev/null
Capture "$VF_FARM" verify --witnesses "$faulty"
Expect "half guessed: status" 1 "$status"
ExpectContains "half guessed: the chunk" "chunk-0002: n=20 k 30000002..60000000: WRONG:" "$out"
ExpectContains "half guessed: is no witness" "is no witness: its term" "$out"
ExpectContains "half guessed: the other chunk holds" "chunk-0001: n=20 k 2..30000001:" "$out"
Expect "half guessed: only one chunk is wrong" 1 "$(printf '%s\n' "$out" | grep -c WRONG)"
ExpectContains "half guessed: the count" "verify: 2 chunks checked, 1 with a mismatch" "$out"
"$VF_FARM" merge "$faulty" >/dev/null
Capture "$VF_CHECK" "$faulty/results.jsonl"
Expect "half guessed: the farm's record fails" 1 "$status"

# Records made up by hand from the true one, each a table row:
# what | sed expression | what vantrel-check must say.
w1="$(printf '%s\n' "$single" | sed 's/.*"witnesses":\[{"k":\([0-9]*\),"r":"\([0-9a-f]*\)".*/\1 \2/')"
k1="${w1% *}"
r1="${w1#* }"
q1k=$((k1 + 8))
while read -r what expression needle; do
  printf '%s\n' "$single" | sed "$expression" >"$scratch/made.jsonl"
  Capture "$VF_CHECK" "$scratch/made.jsonl"
  Expect "$what: status" 1 "$status"
  ExpectContains "$what: told" "$needle" "$out"
done <<TABLE
wrong-residue s/"r":"$r1"/"r":"${r1}0"/ witness k=$k1: its residue is
moved-witness s/{"k":$k1,/{"k":$q1k,/ witness k=$q1k: its residue is
outside s/"kEnd":60000000/"kEnd":$((k1 - 2))/ lies outside the range
no-candidate s/{"k":$k1,/{"k":$((k1 + 1)),/ is no candidate
implausible s/"canonical":[0-9]*/"canonical":1000000000000/ witnesses are implausible for 1000000000000 canonical
no-list s/"witnesses":/"witness":/ WRONG: no search record with witnesses
TABLE

# A k whose true term is below the limit but whose q = 39056348522401 the
# third filter prime, 7, divides: a witness with FilterPrimes = 2, none with 3.
for case in "2 0 all true" "3 1 is not canonical: a filter prime divides its q"; do
  fp="${case%% *}"
  rest="${case#* }"
  want="${rest%% *}"
  printf '{"program":"vantrel","n":20,"kStart":37247072,"kEnd":37247072,"FilterPrimes":%s,"kRecordStart":37247072,"tested":1,"canonical":1,"checksum":"0000000000000000","divisors":[],"witnesses":[{"k":37247072,"r":"aede7fbdab4"}]}\n' \
    "$fp" >"$scratch/struck.jsonl"
  Capture "$VF_CHECK" "$scratch/struck.jsonl"
  Expect "q with the factor 7, FilterPrimes=$fp: status" "$want" "$status"
  ExpectContains "q with the factor 7, FilterPrimes=$fp: told" "${rest#* }" "$out"
done

# Passes too small to hold a witness are checked by a rerun.
small="$scratch/small"
"$VF_FARM" split --chunks 2 --filter-primes 1000 "$small" 2 20000 9 10 >/dev/null
VANTREL_PROGRAM="$VF_FAST" "$VF_FARM" run --no-progress -j 2 "$small" >/dev/null
Capture "$VF_FARM" verify --witnesses "$small"
Expect "small passes: status" 0 "$status"
ExpectContains "small passes: told" "too few candidates to show the work: check it by a rerun" "$out"
ExpectContains "small passes: rerun" "chunk-0002: n=10: rerun with vantrel-basic: the record matches" "$out"
sed -i 's/"checksum":"[0-9a-f]*"/"checksum":"0123456789abcdef"/' "$small/chunk-0001/results.jsonl"
Capture "$VF_FARM" verify --witnesses "$small"
Expect "small pass with a wrong checksum: status" 1 "$status"
ExpectContains "small pass with a wrong checksum: found by the rerun" "chunk-0001: n=9: rerun with vantrel-basic: MISMATCH" "$out"

Capture "$VF_FARM" verify --witnesses --sample 0.5 "$farm"
Expect "--witnesses with --sample: refused" 2 "$status"

Finish
