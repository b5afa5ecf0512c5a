#!/usr/bin/env bash
# The installed package on the shipped target: the armhf build's install
# folder (xq_soundfile.l_arm) in Debian's armhf Pd under qemu, with every
# help, meta and example patch opened and the examples driven.  Uses the
# armhf Pd that arm-qemu.sh unpacked into build-arm/pd-armhf.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-arm
pd=$build/pd-armhf/usr/lib/puredata/bin/pd
[ -x "$pd" ] || { echo "package-arm: no armhf Pd in $build/pd-armhf (arm-qemu.sh unpacks it)" >&2; exit 1; }
scripts/build.sh "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DXQ_BUILD_TESTS=OFF
XQ_BUILD_DIR=$build XQ_PD="qemu-arm-static $pd" XQ_SANITIZE="" PYTHONPATH=$root/tests/harness \
  /usr/bin/python3 "$root/tests/scenarios/test_package.py"
echo "package-arm: the armhf package loads and its patches open in the armhf Pd"
