#!/usr/bin/env bash
# Installs what building and testing xq_soundfile need on a Debian machine.
# Usage: scripts/setup-debian.sh [demo|test]   (default: test)
set -euo pipefail
what=${1:-test}
packages=(build-essential cmake pkg-config puredata-core puredata-dev sox python3)
if [ "$what" = test ]; then
  packages+=(libsndfile1-dev sndfile-programs python3-numpy python3-soundfile
             puredata-gui xvfb imagemagick fonts-dejavu-core g++-aarch64-linux-gnu g++-arm-linux-gnueabi
             libgtest-dev libbenchmark-dev valgrind clang libclang-rt-14-dev
             g++-arm-linux-gnueabihf qemu-user-static binutils file git)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
