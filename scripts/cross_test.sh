#!/usr/bin/env bash
# Cross-builds the tree for 64-bit Arm (the portable C forms of the kernels)
# and runs the test suite under qemu user-mode emulation.  Too slow for CI, and
# not part of scripts/test.sh: run it by hand.  Needs root or sudo for apt and,
# where the machine lacks it, to register qemu for Arm executables.
# Usage: scripts/cross_test.sh [folder]   (default: build-aarch64)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
folder="${1:-build-aarch64}"
bash "$root/scripts/setup.sh" tests

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# The arm64 libraries come from Debian's multiarch; libc6:arm64 also puts the
# loader where the programs look for it, so qemu needs no sysroot.
packages=(g++-aarch64-linux-gnu qemu-user qemu-user-binfmt
  libc6:arm64 libstdc++6:arm64 libgmp-dev:arm64 libgtest-dev:arm64)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests start the programs themselves, and the farm's shell scripts do
# too: the kernel must hand Arm executables to qemu.  Containers and VMs
# without systemd-binfmt have not registered qemu-user-binfmt's entry.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  [ -e "$binfmt/register" ] || $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
  grep -v '^#' /usr/lib/binfmt.d/qemu-aarch64.conf | $sudo tee "$binfmt/register" >/dev/null
fi

cmake -S "$root" -B "$root/$folder" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DVANTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/$folder" -j "$(nproc)"

# Left out, for reasons of the emulator and not of the code: qemu-user takes
# every signal itself and hands it on later, so
# - two stop signals sent back to back can reach the program one after the
#   other, where the kernel would merge them, and the second one ends the run
#   at once, as it should, before the stop message;
# - /proc shows qemu's own handlers as the program's, so a test cannot see
#   when the program has put its handler for SIGINT in place.
excluded='^(Resilience\.StopSignalsWriteACheckpointAndResumeExactly|Misuse\.SecondSignalEndsARunBlockedOnItsConsole)$'
ctest --test-dir "$root/$folder" --output-on-failure -j "$(nproc)" --timeout 3000 -E "$excluded"
