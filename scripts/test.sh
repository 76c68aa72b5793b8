#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, and runs the whole test suite: once in the
# Release build, once under AddressSanitizer and UndefinedBehaviorSanitizer;
# then the tests of the threaded search under ThreadSanitizer.
# In CI (CI=true), or with --fuzz, the range-file fuzzer runs for a minute too,
# and three cheap builds more run the unit tests alone (ctest -L unit): the
# invariant checks on in Release, clang over the whole tree, and the portable
# fast-path level alone; --more runs those builds without the fuzzer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" tests
jobs="$(nproc)"

bash "$root/scripts/build.sh" build
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

bash "$root/scripts/build.sh" build-sanitize -DVANTREL_SANITIZE=ON -DVANTREL_BUILD_BENCH=OFF
ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs"

# Only the programs and the threaded tests: a data race in either fails them.
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=Release -DVANTREL_TSAN=ON -DVANTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target threads_test vantrel vantrel-basic vantrel-quick vantrel-basic-quick
TSAN_OPTIONS="halt_on_error=1 exitcode=66" ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" -R '^Threads'

ci=false
if [ "${CI:-}" = "true" ]; then ci=true; fi
if [ "$ci" = true ] || [ "${1:-}" = "--fuzz" ]; then
  bash "$root/scripts/fuzz.sh" 60
fi
if [ "$ci" = true ] || [ "${1:-}" = "--more" ]; then
  bash "$root/scripts/setup.sh" fuzz  # clang
  bash "$root/scripts/build.sh" build-checks -DVANTREL_ASSERT=ON -DVANTREL_BUILD_BENCH=OFF
  ctest --test-dir "$root/build-checks" --output-on-failure -j "$jobs" -L unit
  CXX=clang++ bash "$root/scripts/build.sh" build-clang -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_BENCH=ON
  ctest --test-dir "$root/build-clang" --output-on-failure -j "$jobs" -L unit
  bash "$root/scripts/build.sh" build-portable -DVANTREL_PORTABLE=ON -DVANTREL_BUILD_BENCH=OFF
  ctest --test-dir "$root/build-portable" --output-on-failure -j "$jobs" -L unit
fi
