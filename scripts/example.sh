#!/usr/bin/env bash
# Installs what is missing, builds, and runs a search over the bundled example
# range (examples/zemrak.ini) in a scratch working directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" example
# A folder of its own: the example needs neither the tests nor the benchmarks,
# and must not switch them off in the build folder the tests use.
bash "$root/scripts/build.sh" build-example -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF >/dev/null

program="$root/build-example/apps/vantrel"
[ -x "$program" ] || program="$root/build-example/apps/vantrel-basic"
work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-example-XXXXXX")"
cp "$root/examples/zemrak.ini" "$work/"
cd "$work"
"$program"
echo
echo "Working directory: $work"
echo "factors.txt:"
cat factors.txt
