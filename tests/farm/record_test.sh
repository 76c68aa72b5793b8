#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm merge and verify over the search record: the combined record
# per n is the sum of the chunks' and equals one process's; gaps, overlaps,
# another FilterPrimes, torn lines and divisor lines that disagree with the
# records make the merge fail and are named;
# verify reruns a seeded sample and names a chunk whose fast path was wrong.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
: "${VF_FAST:?}" "${VF_FAULTY:?}"
VANTREL_PROGRAM="$VF_FAST"
export VANTREL_PROGRAM
VANTREL_BASIC="$VF_BASIC"
export VANTREL_BASIC

# The value of a key of a range file.
Key() {  # file key
  sed -n "s/^$2=//p" "$1"
}

# The value of one field of a record line.
Field() {  # name line
  printf '%s\n' "$2" | sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p"
}

SingleRun "$VF_BASIC" "$scratch/single" 3 60001 9 12 300
farm="$scratch/farm"
"$VF_FARM" split --chunks 5 --filter-primes 300 "$farm" 3 60001 9 12 >/dev/null
"$VF_FARM" run --no-progress -j 5 "$farm" >/dev/null
Capture "$VF_FARM" merge "$farm"
Expect "merge: status" 0 "$status"
ExpectContains "merge: the record" "Wrote the combined record of 4 exponents to the farm's results.jsonl." "$out"
Expect "merge: one line per n" 4 "$(LineCount "$farm/results.jsonl")"

# Each n: the chunks' figures summed, the whole range, and (once the sieve
# flags canonical candidates) the figures of one process over it.
single1="$(sed -n 1p "$scratch/single/results.jsonl")"
flags=0
[ "$(Field canonical "$single1")" = "$(Field tested "$single1")" ] || flags=1
n=9
while [ "$n" -le 12 ]; do
  line="$(grep "^{\"n\":$n," "$farm/results.jsonl")"
  one="$(grep "\"n\":$n," "$scratch/single/results.jsonl")"
  Expect "n=$n: range" "4 60001 300 5 true" \
    "$(Field kStart "$line") $(Field kEnd "$line") $(Field FilterPrimes "$line") $(Field chunks "$line") $(Field complete "$line")"
  sum="$(cat "$farm"/chunk-*/results.jsonl | grep "\"n\":$n," | sed 's/.*"canonical":\([0-9]*\).*/\1/' | awk '{ s += $1 } END { print s }')"
  Expect "n=$n: canonical is the chunks' sum" "$sum" "$(Field canonical "$line")"
  Expect "n=$n: divisors" "$(printf '%s\n' "$one" | sed 's/.*"divisors":\(\[[^]]*\]\).*/\1/')" \
    "$(printf '%s\n' "$line" | sed 's/.*"divisors":\(\[[^]]*\]\).*/\1/')"
  if [ "$flags" -eq 1 ]; then
    Expect "n=$n: count as one process" "$(Field canonical "$one")" "$(Field canonical "$line")"
    Expect "n=$n: checksum as one process" "$(Field checksum "$one")" "$(Field checksum "$line")"
  fi
  n=$((n + 1))
done
[ "$flags" -eq 1 ] || echo "note: the sieve does not flag canonical candidates yet; figures against one process not compared"

# Cut by exponent too (one block of n a chunk): the same divisor lines and
# record as one process, and verify's reruns of the chunks agree.
blocked="$scratch/blocked"
"$VF_FARM" split --chunks 8 --exponents-per-chunk 1 --filter-primes 300 "$blocked" 3 60001 9 12 >/dev/null
Expect "blocks: chunks" 8 "$(ChunkCount "$blocked")"
"$VF_FARM" run --no-progress -j 4 "$blocked" >/dev/null
Capture "$VF_FARM" merge "$blocked"
Expect "blocks: merge status" 0 "$status"
ExpectContains "blocks: merge" "Wrote the combined record of 4 exponents to the farm's results.jsonl." "$out"
ExpectSameFile "blocks: divisor lines = one process" "$scratch/single/factors.txt" "$blocked/factors.txt"
ExpectSameRecord "blocks: merged record = one process" "$scratch/single/results.jsonl" "$blocked/results.jsonl"
Expect "blocks: two chunks each n" "2 2 2 2" "$(sed 's/.*"chunks":\([0-9]*\),.*/\1/' "$blocked/results.jsonl" | tr '\n' ' ' | sed 's/ $//')"
Capture "$VF_FARM" verify --sample 1 "$blocked"
Expect "blocks: verify status" 0 "$status"

# The checksums add mod 2^64: three chunks' records whose sum carries.
carry="$scratch/carry"
"$VF_FARM" split --chunks 3 --filter-primes 300 "$carry" 2 3001 9 9 >/dev/null
for i in 1 2 3; do
  start="$(Key "$carry/chunk-000$i/range.ini" kStart)"
  end="$(Key "$carry/chunk-000$i/range.ini" kEnd)"
  sum=ffffffffffffffff
  [ "$i" -ne 3 ] || sum=0000000000000005
  printf '{"program":"vantrel","version":"%s","n":9,"kStart":%s,"kEnd":%s,"FilterPrimes":300,"kRecordStart":%s,"tested":7,"canonical":999999999999999999,"checksum":"%s","divisors":[],"processorSeconds":1.000,"wallSeconds":1.000,"finished":"2026-01-01T00:00:00Z","resumes":0,"oldCheckpoint":false}\n' \
    "$version" "$start" "$end" "$start" "$sum" >"$carry/chunk-000$i/results.jsonl"
done
Capture "$VF_FARM" merge "$carry"
Expect "carry: status" 0 "$status"
line="$(cat "$carry/results.jsonl")"
Expect "carry: checksum mod 2^64" 0000000000000003 "$(Field checksum "$line")"
Expect "carry: exact count" 2999999999999999997 "$(Field canonical "$line")"

# k beyond 2^53, where awk's doubles could not tell neighbours apart.
high="$scratch/high"
"$VF_FARM" split --chunks 3 --filter-primes 300 "$high" 999999999999000001 999999999999030000 61 61 >/dev/null
"$VF_FARM" run --no-progress -j 3 "$high" >/dev/null
Capture "$VF_FARM" merge "$high"
Expect "high k: status" 0 "$status"
ExpectContains "high k: the whole range" '"kStart":999999999999000002,"kEnd":999999999999030000' "$(cat "$high/results.jsonl")"
rm "$high/chunk-0002/results.jsonl"
Capture "$VF_FARM" merge "$high"
Expect "high k gap: status" 1 "$status"
ExpectContains "high k gap: exact bounds" \
  "n=61: no record of k $(Key "$high/chunk-0002/range.ini" kStart)..$(($(Key "$high/chunk-0002/range.ini" kEnd) - 1))" "$out"

# What makes a record incomplete, each named, each failing the merge.
cp -R "$farm" "$scratch/broken"
broken="$scratch/broken"
rm "$broken/chunk-0002/results.jsonl"
second="$(Key "$farm/chunk-0002/range.ini" kStart)"
secondEnd="$(Key "$farm/chunk-0002/range.ini" kEnd)"
Capture "$VF_FARM" merge "$broken"
Expect "gap: status" 1 "$status"
ExpectContains "gap: named" "n=9: no record of k $second..$((secondEnd - 1))" "$out"
ExpectContains "gap: every n" "n=12: no record of k $second..$((secondEnd - 1))" "$out"
ExpectContains "gap: told" "it is incomplete." "$out"
ExpectContains "gap: the combined line says so" '"complete":false' "$(cat "$broken/results.jsonl")"

# chunk-0002's pass at n=10 reaching 100 k into chunk-0003's.
third="$(Key "$farm/chunk-0003/range.ini" kStart)"
thirdEnd="$(Key "$farm/chunk-0003/range.ini" kEnd)"
sed "/\"n\":10,/s/\"kEnd\":$secondEnd,/\"kEnd\":$((secondEnd + 100)),/" "$farm/chunk-0002/results.jsonl" >"$broken/chunk-0002/results.jsonl"
Capture "$VF_FARM" merge "$broken"
Expect "overlap: status" 1 "$status"
ExpectContains "overlap: named" "chunk-0003: the record of n=10, k $third..$thirdEnd overlaps the one before it (up to $((secondEnd + 99)))" "$out"
Expect "overlap: only there" 1 "$(printf '%s\n' "$out" | grep -c overlaps)"
cp "$farm/chunk-0002/results.jsonl" "$broken/chunk-0002/results.jsonl"

# A pass recorded twice (killed after its line) is one record.
sed -n 1p "$farm/chunk-0001/results.jsonl" >>"$broken/chunk-0001/results.jsonl"
Capture "$VF_FARM" merge "$broken"
Expect "repeated record: status" 0 "$status"
# ... unless the two disagree.
sed -n 1p "$farm/chunk-0001/results.jsonl" | sed 's/"checksum":"[0-9a-f]*"/"checksum":"0123456789abcdef"/' >>"$broken/chunk-0001/results.jsonl"
Capture "$VF_FARM" merge "$broken"
Expect "disagreeing repeat: status" 1 "$status"
ExpectContains "disagreeing repeat: named" "chunk-0001 and chunk-0001: the records of n=9, k 4..$((second - 1)) disagree" "$out"
cp "$farm/chunk-0001/results.jsonl" "$broken/chunk-0001/results.jsonl"

sed 's/"FilterPrimes":300/"FilterPrimes":301/' "$farm/chunk-0004/results.jsonl" >"$broken/chunk-0004/results.jsonl"
Capture "$VF_FARM" merge "$broken"
Expect "other table: status" 1 "$status"
ExpectContains "other table: named" "chunk-0004: the record of n=9 was made with FilterPrimes=301, not 300" "$out"
cp "$farm/chunk-0004/results.jsonl" "$broken/chunk-0004/results.jsonl"

printf '{"program":"vantrel","version":"%s","n":9,"kSt' "$version" >>"$broken/chunk-0005/results.jsonl"
Capture "$VF_FARM" merge "$broken"
Expect "torn line: status" 1 "$status"
ExpectContains "torn line: named" "chunk-0005/results.jsonl: left out 1 line that is no whole record" "$out"
cp "$farm/chunk-0005/results.jsonl" "$broken/chunk-0005/results.jsonl"
Capture "$VF_FARM" merge "$broken"
Expect "mended: status" 0 "$status"

# A record of an n the farm does not hold is named and left out of the
# combined record.
sed -n 1p "$farm/chunk-0001/results.jsonl" | sed 's/"n":9,/"n":13,/' >>"$broken/chunk-0001/results.jsonl"
Capture "$VF_FARM" merge "$broken"
Expect "n outside: status" 1 "$status"
ExpectContains "n outside: named" "chunk-0001: a record of n=13, outside the farm" "$out"
Expect "n outside: no combined line of it" 0 "$(grep -c '"n":13,' "$broken/results.jsonl" || true)"
ExpectContains "n outside: the farm's n" "Wrote the combined record of 4 exponents" "$out"
cp "$farm/chunk-0001/results.jsonl" "$broken/chunk-0001/results.jsonl"

# No record at all: every n named, the combined record empty.
rm "$broken"/chunk-000?/results.jsonl
Capture "$VF_FARM" merge "$broken"
Expect "no records: status" 1 "$status"
ExpectContains "no records: every n" "no record at all of 4 exponents: 9 10 11 12" "$out"
ExpectContains "no records: told" "Wrote the combined record of 0 exponents to the farm's results.jsonl; it is incomplete." "$out"
Expect "no records: an empty record" 0 "$(LineCount "$broken/results.jsonl")"
Expect "no records: nothing else told" 0 "$(printf '%s\n' "$out" | grep -c -v -e 'no record' -e 'divisor k=' -e '^Merged' -e 'the divisor lines of' -e 'combined record' || true)"
for i in 1 2 3 4 5; do cp "$farm/chunk-000$i/results.jsonl" "$broken/chunk-000$i/"; done

# A range file as the programs read it (a space before the value, a tab
# after it): its chunk's bounds are still the ones a line is checked against.
fourth="$(Key "$farm/chunk-0004/range.ini" kStart)"
fourthEnd="$(Key "$farm/chunk-0004/range.ini" kEnd)"
sed -i -e "s/^kStart=.*/kStart= +$fourth/" -e "s/^kEnd=.*/kEnd=$fourthEnd	/" "$broken/chunk-0004/range.ini"
printf 'Found factor 2*(2^10-1)+1 of 2^2^10-1\n' >>"$broken/chunk-0004/factors.txt"
Capture "$VF_FARM" merge "$broken"
Expect "spaced range: status" 1 "$status"
ExpectContains "spaced range: the line outside" \
  "chunk-0004/factors.txt: [Found factor 2*(2^10-1)+1 of 2^2^10-1] lies outside the chunk (n 9..12, k $fourth..$fourthEnd)" "$out"
cp "$farm/chunk-0004/range.ini" "$broken/chunk-0004/"
rm "$broken/chunk-0004/factors.txt"
[ ! -f "$farm/chunk-0004/factors.txt" ] || cp "$farm/chunk-0004/factors.txt" "$broken/chunk-0004/"
Capture "$VF_FARM" merge "$broken"
Expect "mended again: status" 0 "$status"

# Divisor lines that disagree with the records: a true one removed from one
# chunk, a made-up one inside another's range and one outside it.  merge and
# verify name each chunk and fail.
lines="$scratch/lines"
cp -R "$farm" "$lines"
true1="$(sed -n 1p "$farm/chunk-0001/factors.txt")"
sed -i 1d "$lines/chunk-0001/factors.txt"
made="Found factor $third*(2^10-1)+1 of 2^2^10-1"
Expect "the made-up line is no divisor" 0 "$(grep -c -F "$made" "$scratch/single/factors.txt" || true)"
printf '%s\n' "$made" >>"$lines/chunk-0003/factors.txt"
outside="Found factor 2*(2^10-1)+1 of 2^2^10-1"
printf '%s\n' "$outside" >>"$lines/chunk-0004/factors.txt"
Capture "$VF_FARM" merge "$lines"
Expect "lines: merge status" 1 "$status"
trueK="$(printf '%s\n' "$true1" | sed 's/Found factor \([0-9]*\)\*(2^\([0-9]*\).*/\1 \2/')"
ExpectContains "lines: the missing one" \
  "chunk-0001/factors.txt: the record of n=${trueK#* } has the divisor k=${trueK% *}, which has no line here" "$out"
ExpectContains "lines: the made-up one" "chunk-0003/factors.txt: [$made] is no divisor of the record of n=10" "$out"
ExpectContains "lines: the one outside" \
  "chunk-0004/factors.txt: [$outside] lies outside the chunk (n 9..12, k $(Key "$farm/chunk-0004/range.ini" kStart)..$(Key "$farm/chunk-0004/range.ini" kEnd))" "$out"
ExpectContains "lines: the chunks named" "the divisor lines of chunk-0001 chunk-0003 chunk-0004 disagree with their records" "$out"
Capture "$VF_FARM" verify "$lines" 1 3
Expect "lines: verify status" 1 "$status"
ExpectContains "lines: verify finds the missing one" "chunk-0001: MISMATCH: vantrel-basic finds [$true1], which the chunk's factors.txt lacks" "$out"
ExpectContains "lines: verify finds the made-up one" "chunk-0003: MISMATCH: the chunk's factors.txt has [$made], which vantrel-basic does not find" "$out"
ExpectContains "lines: verify counts both" "verify: 2 chunks checked, 2 with a mismatch" "$out"

# A checkpoint planted at a chunk's last k: the chunk ends at once with a
# record of that k alone, and the merge says what that record lacks.
planted="$scratch/planted"
"$VF_FARM" split --chunks 2 --filter-primes 300 "$planted" 2 20000 9 9 >/dev/null
printf 'kCurrent=20000\nnCurrent=9\n' >>"$planted/chunk-0002/zemrak.ini"
"$VF_FARM" run --no-progress -j 2 "$planted" >/dev/null
Capture "$VF_FARM" merge "$planted"
Expect "planted: merge status" 1 "$status"
ExpectContains "planted: what the record lacks" \
  "chunk-0002: the record of n=9 covers k from 20000 only: that pass went on from a checkpoint without usable figures of k 10002..19998 (written by hand, by another version, or damaged)" "$out"

# verify: a seeded sample, the same again with the seed; all chunks by name.
# The chunks a verify checked, in its order.
Checked() {
  printf '%s\n' "$1" | sed -n 's/^\(chunk-[0-9]*\): .*/\1/p' | uniq | tr '\n' ' '
}
Capture "$VF_FARM" verify -j 1 --seed 7 "$farm"
Expect "verify: status" 0 "$status"
ExpectContains "verify: the seed" "Seed 7 (repeat with --seed 7): checking finished chunks of 5 in a random order" "$out"
# Chunks this short are rerun at many times their own cost: one is more
# than the sample asks for, and the share says so.
Expect "verify: one chunk" "verify: 1 chunk checked, 0 with a mismatch" "$(printf '%s\n' "$out" | tail -n 1)"
ExpectContains "verify: the share it took" "processor seconds of the farm's finished chunks" "$out"
first="$(Checked "$out")"
Capture "$VF_FARM" verify -j 1 --seed 7 "$farm"
Expect "verify: the same seed, the same sample" "$first" "$(Checked "$out")"
Capture "$VF_FARM" verify -j 3 --sample 1 "$farm"
ExpectContains "verify --sample 1: every chunk" "checking all 5 finished chunks" "$out"
Expect "verify --sample 1: five checked" 5 "$(Checked "$out" | wc -w | tr -d ' ')"
ExpectContains "verify --sample 1: all match" "verify: 5 chunks checked, 0 with a mismatch" "$out"
Capture "$VF_FARM" verify --sample 2 "$farm"
Expect "verify --sample 2: refused" 2 "$status"

# A chunk run by a fast path that gets one residue wrong: verify names the
# chunk and n, though its divisor lines look fine.
faulty="$scratch/faulty"
"$VF_FARM" split --chunks 2 --filter-primes 1000 "$faulty" 2 2000 10 11 >/dev/null
VANTREL_FAULT_K=1040 VANTREL_FAULT_N=10 VANTREL_PROGRAM="$VF_FAULTY" "$VF_FARM" run --no-progress -j 2 "$faulty" >/dev/null
Capture "$VF_FARM" verify "$faulty" chunk-0001 2
Expect "faulty: status" 1 "$status"
ExpectContains "faulty: the chunk and n" "chunk-0002: n=10: MISMATCH" "$out"
ExpectContains "faulty: the other n matches" "chunk-0001: 2 records match" "$out"
ExpectContains "faulty: the count" "verify: 2 chunks checked, 1 with a mismatch" "$out"

Capture "$VF_FARM" verify "$scratch/nothing"
Expect "verify on no farm: status" 1 "$status"

Finish
