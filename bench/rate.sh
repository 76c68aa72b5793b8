#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a program on a fixed range in a scratch directory and prints the k per
# second of its rate lines.  Usage: bench/rate.sh [program] [n] [kEnd]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath "${1:-$root/build/apps/vantrel-basic}")"
n="${2:-61}"
kEnd="${3:-200000000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-rate-XXXXXX")"
trap 'rm -rf "$work"' EXIT
printf 'kStart=2\nkEnd=%s\nnStart=%s\nnEnd=%s\n' "$kEnd" "$n" "$n" > "$work/zemrak.ini"
(cd "$work" && "$program" > console.txt)
rate="$(grep -o 'at [0-9]* k per second' "$work/console.txt" | tail -n 1 | cut -d' ' -f2)"
echo "$(basename "$program") n=$n k=2..$kEnd: $rate k per second"
