#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, and runs a search over the bundled example
# range (examples/zemrak.ini) in a scratch working directory, shows the
# divisors it wrote and removes the folder again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" example
# A folder of its own: the example needs neither the tests nor the benchmarks,
# and must not switch them off in the build folder the tests use.
echo "Building vantrel and vantrel-basic in build-example (a minute or two the first time) ..."
bash "$root/scripts/build.sh" build-example -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF
echo

program="$root/build-example/apps/vantrel"
[ -x "$program" ] || program="$root/build-example/apps/vantrel-basic"
work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-example-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp "$root/examples/zemrak.ini" "$work/"
cd "$work"
echo "Running $program in a scratch folder with examples/zemrak.ini:"
echo
"$program"
echo
echo "factors.txt:"
cat factors.txt
echo
echo "(the scratch folder $work is removed)"
