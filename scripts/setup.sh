#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages a task needs, and only those that are missing;
# safe to run again and again.  The example needs only a compiler, CMake and
# GMP; the tests add what they build and run against; the fuzzer adds clang.
# Usage: scripts/setup.sh [example|tests|fuzz]   (default: example)
set -euo pipefail
level="${1:-example}"

packages=(cmake g++ make pkg-config libgmp-dev)
case "$level" in
  example) ;;
  tests | fuzz)
    packages+=(libgtest-dev libbenchmark-dev)
    # vantrel-farm runs chunks through GNU parallel; the Debian package is
    # built by dpkg-buildpackage with debhelper, checked with lintian, and its
    # pages with man and groff.
    packages+=(parallel dpkg-dev debhelper lintian man-db groff-base)
    # The farm's engine tests start a real single-node Slurm and a real sshd
    # on 127.0.0.1.
    packages+=(slurm-wlm munge openssh-server openssh-client)
    if [ "$level" = fuzz ]; then
      # The range-file fuzzer is built with clang and its libFuzzer runtime.
      packages+=(clang libclang-rt-14-dev)
    fi
    ;;
  *)
    echo "usage: $0 [example|tests|fuzz]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
