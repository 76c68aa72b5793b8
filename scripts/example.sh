#!/usr/bin/env bash
# Installs what is missing, builds, and runs a search over the bundled example
# range (examples/zemrak.ini) in a scratch working directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" build >/dev/null

program="$root/build/apps/vantrel"
[ -x "$program" ] || program="$root/build/apps/vantrel-basic"
work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-example-XXXXXX")"
cp "$root/examples/zemrak.ini" "$work/"
cd "$work"
"$program"
echo
echo "Working directory: $work"
echo "factors.txt:"
cat factors.txt
