#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm split: the chunks cover the even k of the range with no gap and
# no overlap (odd bounds, fewer even k than chunks, huge k), and bad requests
# are refused without leaving chunks behind.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"

Key() { sed -n "s/^$2=//p" "$1"; }

# CheckCover what farm kFrom kTo nFrom nTo filterPrimes chunks
CheckCover() {
  what="$1"; farm="$2"; kFrom="$3"; kTo="$4"
  Expect "$what: chunk count" "$8" "$(ChunkCount "$farm")"
  first=$((kFrom + kFrom % 2))
  next="$first"  # the kStart the next chunk must have
  least=""; most=0
  for chunk in "$farm"/chunk-*; do
    ks="$(Key "$chunk/zemrak.ini" kStart)"; ke="$(Key "$chunk/zemrak.ini" kEnd)"
    Expect "$what: $chunk starts where the last one ended" "$next" "$ks"
    Expect "$what: $chunk kStart is even" 0 $((ks % 2))
    [ "$ks" -le "$ke" ] || Fail "$what: $chunk holds no k ($ks..$ke)"
    Expect "$what: $chunk n range" "$5 $6" "$(Key "$chunk/zemrak.ini" nStart) $(Key "$chunk/zemrak.ini" nEnd)"
    Expect "$what: $chunk FilterPrimes" "$7" "$(Key "$chunk/zemrak.ini" FilterPrimes)"
    ExpectSameFile "$what: $chunk range.ini" "$chunk/zemrak.ini" "$chunk/range.ini"
    evens=$(((ke - ke % 2 - ks) / 2 + 1))
    if [ -z "$least" ] || [ "$evens" -lt "$least" ]; then least="$evens"; fi
    [ "$most" -ge "$evens" ] || most="$evens"
    next=$((ke + 1))
  done
  Expect "$what: the last chunk ends at KTO" "$kTo" $((next - 1))
  if [ "$9" = balanced ]; then
    [ $((most - least)) -le 1 ] || Fail "$what: chunks of $least to $most even k are not balanced"
  fi
  # Small ranges: every k counted against every chunk.
  if [ "$kTo" -le 5000 ]; then
    for chunk in "$farm"/chunk-*; do
      echo "$(Key "$chunk/zemrak.ini" kStart) $(Key "$chunk/zemrak.ini" kEnd)"
    done >"$scratch/bounds"
    bad="$(awk -v from="$kFrom" -v to="$kTo" '
      { s[NR] = $1; e[NR] = $2 }
      END {
        for (k = from - 2; k <= to + 2; ++k) {
          if (k % 2) continue
          hits = 0
          for (i = 1; i <= NR; ++i) if (s[i] <= k && k <= e[i]) ++hits
          want = (k >= from && k <= to) ? 1 : 0
          if (hits != want) printf "k=%d in %d chunks; ", k, hits
        }
      }' "$scratch/bounds")"
    Expect "$what: every even k of the range in exactly one chunk, no other k" "" "$bad"
  fi
}

# Cases: kFrom kTo option chunks-expected balance
# (sizes: --chunk-size 30 gives 15 even k a chunk; 1 7 has the even k 2, 4, 6.)
index=0
while read -r kFrom kTo option expected balance; do
  index=$((index + 1))
  farm="$scratch/cover-$index"
  Capture "$VF_FARM" split "$option" --filter-primes 7 "$farm" "$kFrom" "$kTo" 5 9
  Expect "split $kFrom $kTo $option: status" 0 "$status"
  [ "$status" -eq 0 ] || { printf '%s\n' "$out" >&2; continue; }
  CheckCover "split $kFrom..$kTo $option" "$farm" "$kFrom" "$kTo" 5 9 7 "$expected" "$balance"
done <<'CASES'
2 1000 --chunks=4 4 balanced
3 1001 --chunks=4 4 balanced
3 1000 --chunks=7 7 balanced
1 2 --chunks=5 1 balanced
3 9 --chunks=8 3 balanced
1 7 --chunks=2 2 balanced
10 10 --chunks=3 1 balanced
11 12 --chunks=3 1 balanced
2 4001 --chunks=1 1 balanced
2 100 --chunk-size=30 4 any
3 100 --chunk-size=31 4 any
2 61 --chunk-size=30 2 balanced
2 999999999999999999 --chunks=7 7 balanced
999999999999999990 999999999999999999 --chunks=100 5 balanced
CASES

# Too few even k: the split says how many chunks it made instead.
Capture "$VF_FARM" split --chunks 8 "$scratch/few" 3 9 5 5
ExpectContains "fewer even k than chunks is told" "only 3 even k: making 3 chunks instead of 8" "$out"

# Without FilterPrimes the chunks leave it to the program's default.
"$VF_FARM" split --chunks 2 "$scratch/default" 2 100 5 5 >/dev/null
Expect "no FilterPrimes line without --filter-primes" "" "$(Key "$scratch/default/chunk-0001/zemrak.ini" FilterPrimes)"

# A folder that holds chunks is refused, and its chunks stay as they were.
farm="$scratch/cover-1"
cp "$farm/chunk-0002/zemrak.ini" "$scratch/before"
Capture "$VF_FARM" split --chunks 2 "$farm" 2 50 5 5
Expect "split into a farm: status" 1 "$status"
ExpectContains "split into a farm: message" "already holds chunks" "$out"
ExpectSameFile "split into a farm leaves its chunks" "$scratch/before" "$farm/chunk-0002/zemrak.ini"
Expect "split into a farm adds no chunk" 4 "$(ChunkCount "$farm")"
mkdir -p "$scratch/stray/chunk-0001"
printf 'kStart=2\n' >"$scratch/stray/chunk-0001/range.ini"
Capture "$VF_FARM" split --chunks 2 "$scratch/stray" 2 50 5 5
ExpectContains "a folder with a chunk but no farm.ini is refused too" "already holds chunks" "$out"

# Chunk sizing from a calibration on this machine: chunks of a minute each
# cover the range, and a minute is far more than the start-up.  Tiny chunks
# are warned of, with the size that would do; no calibration run is left.
VANTREL_PROGRAM="$VF_BASIC"
export VANTREL_PROGRAM
Capture "$VF_FARM" split --chunk-minutes 1 --filter-primes 7 "$scratch/minutes" 2 1000000000000 5 9
Expect "--chunk-minutes: status" 0 "$status"
size="$(printf '%s\n' "$out" | sed -n 's/^Measured here: a chunk starts up in [0-9.]* s, and each 10^6 k over all exponents take [0-9.]* s; chunks of \([0-9]*\) k take about 1 min\.$/\1/p')"
Expect "--chunk-minutes: tells what it measured" 1 "$([ -n "$size" ] && echo 1)"
Expect "--chunk-minutes: no warning for chunks of a minute" "" "$(printf '%s\n' "$out" | grep 'start-up' || true)"
if [ -n "$size" ]; then
  CheckCover "--chunk-minutes 1" "$scratch/minutes" 2 1000000000000 5 9 7 "$(( (500000000000 + size / 2 - 1) / (size / 2) ))" sized
  first="$(Key "$scratch/minutes/chunk-0001/range.ini" kEnd)"
  Expect "--chunk-minutes: the first chunk holds the size measured" "$((size + 1))" "$first"
fi
# A chunk of one exponent of the five holds about five times the k.
Capture "$VF_FARM" split --chunk-minutes 1 --exponents-per-chunk 1 --filter-primes 7 "$scratch/minutes-one" 2 1000000000000 5 9
Expect "--chunk-minutes, one exponent a chunk: status" 0 "$status"
sizeOne="$(printf '%s\n' "$out" | sed -n 's/^Measured here: .*; chunks of \([0-9]*\) k take about 1 min\.$/\1/p')"
if [ -n "$size" ] && [ -n "$sizeOne" ]; then
  Expect "--chunk-minutes: a chunk of one exponent holds more than twice the k of one of five" 1 \
    "$([ "$sizeOne" -gt $((2 * size)) ] && echo 1)"
  Expect "--chunk-minutes, one exponent a chunk: the first chunk is n=5 alone" "5 5 $((sizeOne + 1))" \
    "$(Key "$scratch/minutes-one/chunk-0001/range.ini" nStart) $(Key "$scratch/minutes-one/chunk-0001/range.ini" nEnd) $(Key "$scratch/minutes-one/chunk-0001/range.ini" kEnd)"
else
  Fail "--chunk-minutes, one exponent a chunk: no size told ($out)"
fi
Expect "no calibration folder left" "" "$(find "$scratch" -maxdepth 1 -name '*calibration*')"
Capture "$VF_FARM" split --chunks 50 --filter-primes 7 "$scratch/tiny" 2 1000 5 9
Expect "tiny chunks: status" 0 "$status"
ExpectContains "tiny chunks: the warning" "of its time on start-up" "$out"
ExpectContains "tiny chunks: what would do" "larger chunks waste less: split --chunk-minutes 1 or more keeps it below 5%" "$out"
ExpectContains "tiny chunks: fewer exponents would do too" "split --exponents-per-chunk 1 sets up one exponent a chunk instead of 5" "$out"
Expect "tiny chunks: made all the same" 50 "$(ChunkCount "$scratch/tiny")"
unset VANTREL_PROGRAM
# With the whole default table, each pass of a chunk sets up every filter
# prime below its k: chunks of 4*10^7 k over n = 5..64 spend about a sixth of
# their time so, but measured at k = 2, where no prime strikes, it looked like
# 3 %.  The calibration's runs must start halfway through the range: a program
# in between notes where each run starts.
# shellcheck disable=SC2016  # the $@ of the program written
printf '#!/bin/sh\nsed -n "s/^kStart=//p" zemrak.ini >>"%s"\nexec "%s" "$@"\n' \
  "$scratch/calibration-starts" "$VF_BASIC" >"$scratch/noting-program"
chmod +x "$scratch/noting-program"
VANTREL_PROGRAM="$scratch/noting-program"
export VANTREL_PROGRAM
Capture "$VF_FARM" split --chunks 2 "$scratch/table" 2 80000001 5 64
Expect "the table's set-up: status" 0 "$status"
Expect "the calibration ran" 1 "$([ -s "$scratch/calibration-starts" ] && echo 1)"
Expect "every calibration run starts halfway through the range" "40000002" \
  "$(sort -u "$scratch/calibration-starts" | tr '\n' ' ' | sed 's/ $//')"
unset VANTREL_PROGRAM

# Bad requests: status, a word of the message, and no farm left behind.
index=0
while IFS='|' read -r want word args; do
  index=$((index + 1))
  farm="$scratch/bad-$index"
  # shellcheck disable=SC2086  # the words of a case are the arguments
  set -- $args
  Capture "$VF_FARM" split "$@"
  Expect "split $args: status" "$want" "$status"
  ExpectContains "split $args: message" "$word" "$out"
  [ ! -e "$farm/farm.ini" ] || Fail "split $args left $farm/farm.ini"
done <<CASES
1|holds no even k|$scratch/bad-1 11 11 5 5
1|holds no even k|$scratch/bad-2 5 5 5 5
2|below KFROM|$scratch/bad-3 100 10 5 5
2|below NFROM|$scratch/bad-4 2 100 9 5
2|--chunks must be at least 1|--chunks 0 $scratch/bad-5 2 100 5 5
2|not '12a'|$scratch/bad-6 12a 100 5 5
2|KFROM must be at least 1|$scratch/bad-7 0 100 5 5
2|NFROM must be at least 1|$scratch/bad-8 2 100 0 5
2|NTO must be at most 2147483647|$scratch/bad-9 2 100 5 2147483648
2|below 10^18|$scratch/bad-10 2 1000000000000000000 5 5
2|give one of|--chunks 2 --chunk-size 10 $scratch/bad-11 2 100 5 5
2|give one of|--chunk-minutes 5 --chunks 3 $scratch/bad-15 2 100 5 5
2|--chunk-minutes must be at least 1|--chunk-minutes 0 $scratch/bad-16 2 100 5 5
1|exponents beyond 20000|--chunk-minutes 5 $scratch/bad-17 2 100 30000 30001
2|FilterPrimes must be at most 143165576|--filter-primes 143165577 $scratch/bad-12 2 100 5 5
2|split takes FARM KFROM KTO NFROM NTO|$scratch/bad-13 2 100 5
2|unknown option|--chunk 2 $scratch/bad-14 2 100 5 5
2|--exponents-per-chunk must be at least 1|--exponents-per-chunk 0 $scratch/bad-18 2 100 5 5
2|--exponents-per-chunk needs a number|$scratch/bad-19 2 100 5 5 --exponents-per-chunk
CASES

# Blocks of n: each block of E consecutive exponents (the last one shorter)
# is cut into the same chunks of k, and every (n, even k) of the range lies
# in exactly one chunk.  Cases: option E nFrom nTo kFrom kTo, chunks expected,
# the chunks of k of each block.
while read -r option per nFrom nTo kFrom kTo expected each; do
  farm="$scratch/blocks-$per-$nFrom-$nTo-$option"
  Capture "$VF_FARM" split "$option" --exponents-per-chunk "$per" "$farm" "$kFrom" "$kTo" "$nFrom" "$nTo"
  what="split $option --exponents-per-chunk $per, n $nFrom..$nTo, k $kFrom..$kTo"
  Expect "$what: status" 0 "$status"
  Expect "$what: chunk count" "$expected" "$(ChunkCount "$farm")"
  for chunk in "$farm"/chunk-*; do
    ExpectSameFile "$what: $chunk range.ini" "$chunk/zemrak.ini" "$chunk/range.ini"
    echo "$(Key "$chunk/range.ini" nStart) $(Key "$chunk/range.ini" nEnd) $(Key "$chunk/range.ini" kStart) $(Key "$chunk/range.ini" kEnd)"
  done >"$scratch/blocks"
  bad="$(awk -v per="$per" -v nFrom="$nFrom" -v nTo="$nTo" -v kFrom="$kFrom" -v kTo="$kTo" -v each="$each" '
    { ns[NR] = $1; ne[NR] = $2; ks[NR] = $3; ke[NR] = $4; if (ks[NR] + 0 > ke[NR] + 0) printf "chunk %d holds no k; ", NR }
    END {
      # the blocks in order, E exponents each but the last, with each chunks of k
      want = nFrom; chunks = 0
      for (i = 1; i <= NR; ++i) {
        if (ns[i] != want) { printf "chunk %d starts its block at n=%s, not %d; ", i, ns[i], want; exit }
        last = want + per - 1; if (last > nTo) last = nTo
        if (ne[i] != last) printf "chunk %d ends its block at n=%s, not %d; ", i, ne[i], last
        if (++chunks == each) { want = last + 1; chunks = 0 }
      }
      if (want != nTo + 1 || chunks != 0) printf "the blocks end before n=%d; ", nTo
      if (kTo - kFrom > 5000) exit
      for (n = nFrom - 1; n <= nTo + 1; ++n) for (k = kFrom - 2; k <= kTo + 2; ++k) {
        if (k % 2) continue
        hits = 0
        for (i = 1; i <= NR; ++i) if (ns[i] <= n && n <= ne[i] && ks[i] <= k && k <= ke[i]) ++hits
        inside = n >= nFrom && n <= nTo && k >= kFrom && k <= kTo
        if (hits != inside) printf "n=%d k=%d in %d chunks; ", n, k, hits
      }
    }' "$scratch/blocks")"
  Expect "$what: the blocks and their chunks" "" "$bad"
done <<'CASES'
--chunks=10 2 5 9 3 1001 12 4
--chunks=6 1 5 7 2 100 6 2
--chunks=6 3 5 7 2 100 6 6
--chunks=6 9 5 7 2 100 6 6
--chunks=2 1 5 9 3 9 5 1
--chunks=7 2 61 64 3 5 2 1
--chunk-size=30 2 5 9 2 100 12 4
CASES
Capture "$VF_FARM" split --chunks 10 --exponents-per-chunk 2 "$scratch/told" 3 1001 5 9
ExpectContains "blocks: the count is told" "3 blocks of n with 4 chunks of k each: making 12 chunks instead of 10." "$out"
ExpectContains "blocks: the split is told" "into 12 chunks in $scratch/told: 4 of k for each of 3 blocks of n." "$out"
Capture "$VF_FARM" split --chunks 8 --exponents-per-chunk 1 "$scratch/fewk" 3 5 5 6
ExpectContains "blocks: fewer even k than chunks of k is told" "only 1 even k: making 1 chunk of k for each block of n" "$out"

Finish
