#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: once in the
# Release build, once under AddressSanitizer and UndefinedBehaviorSanitizer;
# then the tests of the threaded search under ThreadSanitizer.
# In CI (CI=true), or with --fuzz, the range-file fuzzer runs for a minute too.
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

if [ "${CI:-}" = "true" ] || [ "${1:-}" = "--fuzz" ]; then
  bash "$root/scripts/fuzz.sh" 60
fi
