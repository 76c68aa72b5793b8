#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds the tree for 64-bit Arm (the portable C forms of the kernels)
# and runs the test suite under qemu user-mode emulation.  Too slow for CI, and
# not part of scripts/test.sh: run it by hand.
#
# It changes this machine, and says so before it does: it adds arm64 to dpkg's
# architectures and installs the cross compiler, qemu and arm64 libraries
# (libc6:arm64 must be the very version of libc6:amd64, so apt may upgrade the
# host's C library family to match), and for the run it registers qemu with
# binfmt_misc, removing that entry again at the end.  On a machine you care
# about, run it in a throwaway root (a container, or a chroot made by
# mmdebstrap) instead.  Needs root or sudo.
# Usage: scripts/cross_test.sh [--yes] [folder]   (default: build-aarch64)
#   --yes   make the changes without asking
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
yes=false
if [ "${1:-}" = "--yes" ]; then
  yes=true
  shift
fi
folder="${1:-build-aarch64}"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# The arm64 libraries come from Debian's multiarch; libc6:arm64 also puts the
# loader where the programs look for it, so qemu needs no sysroot.
packages=(g++-aarch64-linux-gnu qemu-user qemu-user-binfmt
  libc6:arm64 libstdc++6:arm64 libgmp-dev:arm64 libgtest-dev:arm64)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
binfmt=/proc/sys/fs/binfmt_misc
register=false
[ -e "$binfmt/qemu-aarch64" ] || register=true

# What will change, stated before anything does.
if ! dpkg --print-foreign-architectures | grep -qx arm64 || ((${#missing[@]} > 0)) || [ "$register" = true ]; then
  echo "scripts/cross_test.sh will change this machine:"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "  - add arm64 to dpkg's architectures (dpkg --add-architecture arm64) and run apt-get update"
  fi
  if ((${#missing[@]} > 0)); then
    echo "  - install ${missing[*]}"
    echo "    (libc6:arm64 must be the same version as libc6:amd64: apt upgrades the host's"
    echo "    libc6, libstdc++6 and their family to match where they differ)"
  fi
  if [ "$register" = true ]; then
    echo "  - register qemu-aarch64 with binfmt_misc for the run, and remove the entry at the end"
  fi
  echo "scripts/setup.sh tests installs the packages the tests need as well."
  if [ "$yes" != true ]; then
    if [ -t 0 ]; then
      read -r -p "Go on? [y/N] " answer
      case "$answer" in y | Y | yes) ;; *) echo "Nothing changed."; exit 1 ;; esac
    else
      echo "Nothing changed: run it again with --yes to make these changes." >&2
      exit 1
    fi
  fi
fi

bash "$root/scripts/setup.sh" tests
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests start the programs themselves, and the farm's shell scripts do
# too: the kernel must hand Arm executables to qemu.  Containers and VMs
# without systemd-binfmt have not registered qemu-user-binfmt's entry; one
# registered here goes again when the script ends.
if [ "$register" = true ]; then
  mounted=false
  if [ ! -e "$binfmt/register" ]; then
    $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
    mounted=true
  fi
  grep -v '^#' /usr/lib/binfmt.d/qemu-aarch64.conf | $sudo tee "$binfmt/register" >/dev/null
  Unregister() {
    if [ -e "$binfmt/qemu-aarch64" ]; then echo -1 | $sudo tee "$binfmt/qemu-aarch64" >/dev/null; fi
    if [ "$mounted" = true ]; then $sudo umount "$binfmt"; fi
  }
  trap Unregister EXIT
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
