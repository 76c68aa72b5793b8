#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: once in the
# Release build, once under AddressSanitizer and UndefinedBehaviorSanitizer.
# In CI (CI=true), or with --fuzz, the range-file fuzzer runs for a minute too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" tests
jobs="$(nproc)"

bash "$root/scripts/build.sh" build
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

bash "$root/scripts/build.sh" build-sanitize -DVANTREL_SANITIZE=ON -DVANTREL_BUILD_BENCH=OFF
ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs"

if [ "${CI:-}" = "true" ] || [ "${1:-}" = "--fuzz" ]; then
  bash "$root/scripts/fuzz.sh" 60
fi
