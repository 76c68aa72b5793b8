#!/bin/sh
# A level of the fast path compiled for more than the baseline must define
# nothing outside its own namespace but its table: an inline function of a
# library header emitted there as a weak symbol could be the copy the linker
# keeps for the whole program, and stop it on a processor without AVX2.
# Usage: kernel_symbols_test.sh NM LEVEL OBJECT...
set -eu
nm="$1"
level="$2"
shift 2
symbols="$("$nm" -C --defined-only "$@")"
stray="$(printf '%s\n' "$symbols" | awk -v ns="vantrel_kernels_$level::" -v table="kFastPathKernels_$level" '
  NF >= 3 && $2 ~ /^[A-Z]$/ {
    name = $0
    sub(/^[^ ]* [^ ]* /, "", name)
    if (index(name, ns) != 1 && name != table && name !~ /^(__odr_asan|___asan|__asan|DW\.ref\.)/) print
  }')"
if [ -n "$stray" ]; then
  echo "level $level defines symbols outside vantrel_kernels_$level:"
  echo "$stray"
  exit 1
fi
count="$(printf '%s\n' "$symbols" | grep -c "vantrel_kernels_$level::" || true)"
if [ "$count" -eq 0 ]; then
  echo "level $level defines no entry point at all"
  exit 1
fi
echo "level $level: $count symbols, all in vantrel_kernels_$level"
