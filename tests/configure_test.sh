#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Configuring the tree on a machine prepared for the example alone: without
# GoogleTest and Google Benchmark the default configure succeeds and says it
# leaves the tests and benchmarks out; asked for by name, they are required.
# ctest passes VF_CMAKE and VF_SOURCE (the tree) beside the farm's VF_*.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm/farm_lib.sh"
: "${VF_CMAKE:?}" "${VF_SOURCE:?}"

hide="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"
# Configure folder [arguments...]
Configure() {
  folder="$scratch/$1"
  shift
  # shellcheck disable=SC2086
  Capture "$VF_CMAKE" -S "$VF_SOURCE" -B "$folder" -DCMAKE_BUILD_TYPE=Release $hide "$@"
}

Configure default
Expect "default configure without them: status" 0 "$status"
[ "$status" -eq 0 ] || printf '%s\n' "$out" >&2
ExpectContains "it says the tests are left out" "The tests are left out: GTest was not found" "$out"
ExpectContains "it says the benchmarks are left out" "The benchmarks are left out: benchmark was not found" "$out"
Expect "no test is configured" "no" "$([ -e "$scratch/default/tests" ] && echo yes || echo no)"
Expect "the programs are still built" "yes" \
  "$(grep -q '^vantrel-basic:' "$scratch/default/Makefile" 2>/dev/null && echo yes || echo no)"

for option in VANTREL_BUILD_TESTS VANTREL_BUILD_BENCH; do
  Configure "$option" "-D$option=ON"
  Expect "-D$option=ON without its library: configure fails" 1 "$status"
  Configure "$option-off" "-D$option=OFF"
  Expect "-D$option=OFF: status" 0 "$status"
  Expect "-D$option=OFF: nothing said of a missing library" "" \
    "$(printf '%s\n' "$out" | grep "$(case $option in *TESTS) echo 'tests are' ;; *) echo 'benchmarks are' ;; esac) left out" || true)"
done

Finish
