#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Configures and builds the tree into a build folder (default: build, Release).
# Usage: scripts/build.sh [folder] [extra cmake arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
folder="${1:-build}"
shift || true
cmake -S "$root" -B "$root/$folder" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$root/$folder" -j "$(nproc)"
