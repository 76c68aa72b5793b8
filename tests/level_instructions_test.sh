#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# A level's processor check and its instructions must agree, both ways: the
# code of a level (or of a sieve piece compiled apart) may use no extension
# that its entry in sieve/cpu_levels.h does not ask for, or it faults on a
# processor that passes the check; and the entry may ask for no extension
# that no instruction of the level uses, or a processor lacking it is given a
# slower level for nothing.
#
# Usage: level_instructions_test.sh OBJDUMP LEVEL_NEEDS LEVEL [+FEATURE|-FEATURE]... OBJECT...
#   LEVEL_NEEDS prints what the check of LEVEL asks (tests/level_needs.cpp);
#   +FEATURE / -FEATURE add to or take from that list, to show the test fails.
#
# Each instruction is classified by the extension it needs, from its encoding
# (the first opcode byte after the prefixes: 62 is EVEX, c4/c5 VEX), its
# mnemonic and its registers:
#   adx: adcx adox   bmi1: andn bextr blsi blsmsk blsr tzcnt   lzcnt   popcnt
#   bmi2: mulx shlx shrx sarx rorx pdep pext bzhi
#   sse4: the SSE3, SSSE3, SSE4.1 and SSE4.2 instructions in legacy encoding
#   avx2: any VEX form on xmm or ymm registers.  The probe has no bit for AVX
#         alone (every AVX2 processor has AVX), so AVX and AVX2 are one class.
#   avx512f: any EVEX form, a zmm or opmask register, the opmask instructions
#   avx512vl: EVEX on xmm or ymm registers alone (scalar forms excepted)
#   avx512bw, avx512dq: their byte/word and quadword/floating instructions
#         and opmask widths (kmovd/q are BW, kmovb DQ)
#   avx512ifma: vpmadd52luq vpmadd52huq   avx512vbmi2: vpcompress/expand b/w,
#         vpshld*, vpshrd*
#   osavx, osavx512: the register state a use of avx2 or avx512f needs saved
#   and, never asked by any check: fma, f16c, aes, pclmul, avx512vbmi,
#   avx512cd, avx512vnni, avx512popcnt and the like.
# Implied extensions, handled so that neither direction fails for them alone:
#   - a use of vl, bw, dq, ifma or vbmi2 is also a use of avx512f (they are
#     defined on top of it), and of osavx512; a use of avx2 one of osavx, and
#     an AVX-512 use one of osavx (the ZMM state extends it);
#   - a check that asks avx2 covers sse4 (every AVX processor has it), and
#     one that asks osavx512 covers osavx (the probe sets it only then);
#   - tzcnt shares its bytes with rep bsf, which compilers emit for a count
#     of trailing zeros anywhere and which runs as bsf without BMI1: it counts
#     as a use of bmi1 where the check asks bmi1, but alone never makes a
#     level without the check fail.
set -eu
objdump="$1"
needsProgram="$2"
level="$3"
shift 3
asked="$("$needsProgram" "$level")"
while [ $# -gt 0 ]; do
  case "$1" in
    +*) asked="$asked ${1#+}" ;;
    -*) asked="$(printf '%s\n' $asked | grep -vx "${1#-}" | tr '\n' ' ')" ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "level $level: no objects given"; exit 2; }

listing="$(mktemp)"
trap 'rm -f "$listing"' EXIT
for object in "$@"; do
  "$objdump" -d -C --insn-width=15 "$object" >>"$listing"
done

awk -v level="$level" -v asked="$asked" '
function use(feature, text) {
  count[feature]++
  if (count[feature] <= 3) example[feature] = example[feature] "\n    " fn ": " text
}
function scalarForm(m) {
  # EVEX forms on one element of an xmm register need no VL.
  if (m ~ /^vp?broadcast/) return 0
  return m ~ /(ss|sd|sh)$/ || m ~ /^vmov[dq]$/ || m ~ /^vp(extr|insr)[bwdq]$/ || m ~ /^v(extract|insert)ps$/ ||
         m ~ /2u?si$/ || m ~ /^vcvtu?si2/ || m ~ /^vu?comis/
}
/^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); fn = substr(fn, 1, length(fn) - 2); next }
/^ *[0-9a-f]*:?\t/ {
  n = split($0, part, "\t")
  if (n < 3) next
  bytes = part[n - 1]; text = part[n]
  sub(/^ +/, "", text)
  split(text, word, " ")
  m = word[1]
  if (m == "rex" || m ~ /^(rep|repz|repnz|lock|notrack|bnd|data16|addr32|cs|ds|es|ss|fs|gs)$/) {
    m = word[2]
  }
  split(bytes, b, " ")
  first = ""
  for (i = 1; b[i] != ""; i++) {
    if (b[i] !~ /^(26|2e|36|3e|64|65|66|67|f0|f2|f3)$/) { first = b[i]; break }
  }
  evex = first == "62"
  vex = first == "c4" || first == "c5"
  ops = substr(text, length(word[1]) + 1)
  zmm = ops ~ /%zmm/
  opmask = ops ~ /%k[0-7]/
  vector = ops ~ /%[xyz]mm/

  if (m ~ /^ad[co]x$/) use("adx", text)
  else if (m ~ /^(andn|bextr|blsi|blsmsk|blsr)$/) use("bmi1", text)
  else if (m == "tzcnt") use("tzcnt", text)
  else if (m ~ /^(mulx|shlx|shrx|sarx|rorx|pdep|pext|bzhi)$/) use("bmi2", text)
  else if (m == "lzcnt") use("lzcnt", text)
  else if (m == "popcnt") use("popcnt", text)
  else if (m ~ /^(aes|vaes)/) use("aes", text)
  else if (m ~ /^v?pclmul/) use("pclmul", text)
  else if (m ~ /^v?gf2p8/) use("gfni", text)
  else if (m ~ /^(crc32|pcmpgtq|pcmp[ei]str[im])/) use("sse4", text)
  else if (!vex && !evex && m ~ /^(addsubp|hadd|hsub|movddup|movs[hl]dup|lddqu|fisttp|pshufb|phadd|phsub|pmaddubsw|pmulhrsw|psign|pabs|palignr|pblend|blendv?p|dpp|insertps|extractps|pextr[bdq]|pinsr[bdq]|pmax[su][bdw]|pmin[su][bdw]|pmov[sz]x|pmuldq|pmulld|ptest|round[ps][sd]|mpsadbw|packusdw|pcmpeqq|phminposuw|movntdqa)/) use("sse4", text)
  else if (vex && m ~ /^k/) {
    # Opmask instructions: the width says which extension defines them.
    use("avx512f", text)
    if (m ~ /^(kaddw|ktestw)$/ || m ~ /b$/ && m != "kunpckbw") use("avx512dq", text)
    else if (m ~ /(d|q)$/ || m ~ /^kunpck(wd|dq)$/) use("avx512bw", text)
  } else if (vex) {
    if (m ~ /^vf(n?m(add|sub)|maddsub|msubadd)/) use("fma", text)
    else if (m ~ /^vcvt(ph2ps|ps2ph)$/) use("f16c", text)
    else if (m ~ /^vpdp(bu|ws)sds?$/) use("avxvnni", text)
    else use("avx2", text)
  } else if (evex || zmm || opmask) {
    use("avx512f", text)
    if (evex && !zmm && !scalarForm(m) && vector) use("avx512vl", text)
    if (m ~ /^vpmadd52[lh]uq$/) use("avx512ifma", text)
    else if (m ~ /^vp(compress|expand)[bw]$/ || m ~ /^vpsh[lr]dv?[wdq]$/) use("avx512vbmi2", text)
    else if (m ~ /^(vpermb|vpermi2b|vpermt2b|vpmultishiftqb)$/) use("avx512vbmi", text)
    else if (m ~ /^(vpconflict|vplzcnt|vpbroadcastm)/) use("avx512cd", text)
    else if (m ~ /^vpopcnt[dq]$/) use("avx512popcnt", text)
    else if (m ~ /^(vpopcnt[bw]|vpshufbitqmb)$/) use("avx512bitalg", text)
    else if (m ~ /^vpdp(bu|ws)sds?$/) use("avx512vnni", text)
    else if (m ~ /^vf(n?m(add|sub)|maddsub|msubadd)/ && !zmm && !evex) use("fma", text)
    else if (m ~ /^(vpmullq|vrange|vreduce|vfpclass|vpmov(d2m|q2m|m2d|m2q))/ ||
             m ~ /^vcvtt?p[sd]2u?qq$/ || m ~ /^vcvtu?qq2p[sd]$/ ||
             m ~ /^v(extract|insert)[fi](32x8|64x2)$/ || m ~ /^vbroadcast[fi](32x2|32x8|64x2)$/ ||
             evex && m ~ /^v(and|andn|or|xor)p[sd]$/ || evex && m ~ /^vp(extr|insr)[dq]$/) use("avx512dq", text)
    else if (m ~ /^vmovdqu(8|16)$/ || m ~ /^vpblendm[bw]$/ || m ~ /^vpbroadcast[bw]$/ ||
             m ~ /^vperm(i2|t2)?w$/ || m ~ /^vpmov(b2m|w2m|m2b|m2w|wb|swb|uswb)$/ ||
             m ~ /^vpmov[sz]xbw$/ || m ~ /^vp(add|sub)(s|us)?[bw]$/ || m ~ /^vpcmp.*[bw]$/ ||
             m ~ /^vp(shufb|shufhw|shuflw|sadbw|maddwd|maddubsw|mulhw|mulhuw|mullw|mulhrsw|alignr)$/ ||
             m ~ /^vdbpsadbw$/ || m ~ /^vp(avg|abs)[bw]$/ || m ~ /^vp(max|min)[su][bw]$/ ||
             m ~ /^vps(ll|rl|ra)v?w$/ || m ~ /^vps[lr]ldq$/ || m ~ /^vpack(ss|us)(wb|dw)$/ ||
             m ~ /^vpunpck[hl](bw|wd)$/ || m ~ /^vptestn?m[bw]$/ || m ~ /^vp(extr|insr)[bw]$/) use("avx512bw", text)
  }
}
END {
  # What the code needs, implied extensions added.  (Membership is asked
  # with "in": naming an element of an awk array creates it.)
  for (f in count) need[f] = 1
  split("avx512vl avx512bw avx512dq avx512ifma avx512vbmi2 avx512vbmi avx512cd avx512popcnt avx512bitalg avx512vnni",
        onF, " ")
  for (i in onF) if (onF[i] in need) need["avx512f"] = 1
  if ("avx512f" in need) { need["osavx512"] = 1; need["osavx"] = 1 }
  if ("avx2" in need || "fma" in need || "f16c" in need || "avxvnni" in need) need["osavx"] = 1

  n = split(asked, list, " ")
  for (i = 1; i <= n; i++) ask[list[i]] = 1
  if ("avx2" in ask) covered["sse4"] = 1
  if ("osavx" in ask || "osavx512" in ask) covered["osavx"] = 1
  covered["tzcnt"] = 1

  bad = 0
  for (f in need) {
    if (f in ask || f in covered) continue
    if (f in count) {
      printf "level %s uses %s, which its check does not ask for (%d instructions):%s\n", level, f, count[f],
             example[f]
    } else {
      printf "level %s uses %s, which its check does not ask for (implied by what it uses)\n", level, f
    }
    bad = 1
  }
  if ("tzcnt" in need) need["bmi1"] = 1
  for (f in ask) {
    if (f in need) continue
    printf "level %s asks for %s, which no instruction of its code uses\n", level, f
    bad = 1
  }
  if (bad) exit 1
  summary = ""
  for (f in count) summary = summary " " f "=" count[f]
  printf "level %s: asks for [%s], the code uses%s\n", level, asked, summary == "" ? " nothing beyond x86-64" : summary
}' "$listing"
