#!/usr/bin/env bash
# The sound file unit tests cross-built for 32-bit ARM and run under
# qemu-arm-static: header offsets, skips and sizes where long, size_t and
# off_t are 32-bit, and the sample conversion on the shipped processor.
# Run twice: built with the armhf toolchain (ARMv6 code, Debian's ARMv7 C
# library) on qemu's default processor, and built for ARMv6 with VFPv2
# against Debian's armel C library (ARMv5TE) on qemu's ARM1176 model, the
# Raspberry Pi 1 and Zero processor, where Debian's armhf C library and Pd
# die on their first ARMv7 instruction.
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v qemu-arm-static >/dev/null || {
  echo "arm-unit: qemu-arm-static is missing (scripts/setup-debian.sh test installs it)" >&2
  exit 1
}
cmake -S tests/arm -B build-arm-unit -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-arm-unit -j"$(nproc)"
qemu-arm-static build-arm-unit/xq_arm_unit_tests --gtest_brief=1

cmake -S tests/arm -B build-armv6-unit -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabi-armv6.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-armv6-unit -j"$(nproc)"
attributes=$(readelf -A build-armv6-unit/xq_arm_unit_tests)
grep -q 'Tag_CPU_arch: v6$' <<<"$attributes" || {
  echo "arm-unit: the ARMv6 unit tests are not ARMv6 code:" >&2; echo "$attributes" >&2; exit 1; }
qemu-arm-static -cpu arm1176 build-armv6-unit/xq_arm_unit_tests --gtest_brief=1
echo "arm-unit: the unit tests pass on qemu's ARMv7 and ARM1176 (ARMv6) processors"
