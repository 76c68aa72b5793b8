#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only those
# that are missing; safe to run again and again.
set -euo pipefail

packages=(cmake g++ make pkg-config libgmp-dev libgtest-dev libbenchmark-dev)
# The range-file fuzzer is built with clang and its libFuzzer runtime.
packages+=(clang libclang-rt-14-dev)
# vantrel-farm runs chunks through GNU parallel; cpack needs dpkg-shlibdeps.
packages+=(parallel dpkg-dev)
# The farm's engine tests start a real single-node Slurm and a real sshd on
# 127.0.0.1.
packages+=(slurm-wlm munge openssh-server)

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
