#!/usr/bin/env bash
# The sound file unit tests cross-built for 32-bit ARM and run under
# qemu-arm-static: header offsets, skips and sizes where long, size_t and
# off_t are 32-bit, and the sample conversion on the shipped processor.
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
