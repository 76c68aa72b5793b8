#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the range-file fuzz target with clang (libFuzzer, ASan, UBSan) and
# runs it for a bounded time on a copy of the seed corpus.  An input that
# finds a fault is left in tests/fuzz/regressions/ to be kept.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
bash "$root/scripts/setup.sh" fuzz
CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=Release \
  -DVANTREL_FUZZ=ON -DVANTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-fuzz" -j "$(nproc)" --target range_file_fuzz
corpus="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-corpus-XXXXXX")"
trap 'rm -rf "$corpus"' EXIT
cp "$root"/tests/fuzz/corpus/* "$corpus"/
"$root/build-fuzz/tests/range_file_fuzz" -max_total_time="$seconds" -max_len=4096 \
  -artifact_prefix="$root/tests/fuzz/regressions/" "$corpus" 2>&1 | tail -n 3
