#!/usr/bin/env bash
# The 64-bit ARM build (Debian's arm64, 64-bit Raspberry Pi OS): cross-built
# with Debian's aarch64 compiler, it exports what the amd64 build exports,
# runs the control scenarios in Debian's arm64 Pd under qemu-aarch64, and
# its installed package (xq_soundfile.l_arm64) opens every help, meta and
# example patch there, with the examples driven.  Also makes its .dek.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$PWD/build-arm64
source scripts/qemu-pd.sh
scenarios=(test_library.py test_anchor.py test_ftc_operators.py test_package.py)

command -v aarch64-linux-gnu-g++ >/dev/null \
  || qemu_pd_fail "aarch64-linux-gnu-g++ is missing (scripts/setup-debian.sh test installs it)"
scripts/build.sh "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DXQ_BUILD_TESTS=OFF
file "$build/xq_soundfile.pd_linux" | grep -q 'ARM aarch64' || qemu_pd_fail "not an aarch64 library"
same_exports "$build/xq_soundfile.pd_linux"
cmake --build "$build" --target package >/dev/null
qemu_scenarios arm64 "$build" "${scenarios[@]}"
echo "arm64-qemu: the arm64 library and package work in the arm64 Pd"
