#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# A level of the fast path compiled for more than the baseline must define no
# code outside its own namespace: an inline function of a library header
# emitted there as a weak symbol could be the copy the linker keeps for the
# whole program, and stop it on a processor without AVX2.  Data (the level's
# table, the sanitizers' type records) holds no instructions.
# Usage: kernel_symbols_test.sh NM LEVEL OBJECT...
set -eu
nm="$1"
level="$2"
shift 2
# Mangled, a member of the namespace starts _ZN (K, R, O for qualified
# members) and the namespace's length-prefixed name.
ns="vantrel_kernels_$level"
symbols="$("$nm" --defined-only "$@")"
stray="$(printf '%s\n' "$symbols" | awk -v prefix="^_ZN[KRO]*${#ns}$ns" '
  NF >= 3 && $2 ~ /^[TWi]$/ && $3 !~ prefix { print $3 }' | c++filt)"
if [ -n "$stray" ]; then
  echo "level $level defines code outside vantrel_kernels_$level:"
  echo "$stray"
  exit 1
fi
count="$(printf '%s\n' "$symbols" | c++filt | grep -c " T vantrel_kernels_$level::" || true)"
if [ "$count" -eq 0 ]; then
  echo "level $level defines no entry point at all"
  exit 1
fi
echo "level $level: $count functions, all in vantrel_kernels_$level"
