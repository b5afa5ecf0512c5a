#!/usr/bin/env bash
# The recorder's scenarios (scheduled, immediate and level starts, every
# sample width, 64 channels, large blocks, the round trip with the player,
# refusals, failing files and disks, quitting) in the armhf Pd that
# arm-qemu.sh unpacked, with the cross-built library: FIFO positions, frame
# counts and file sizes with 32-bit long and size_t.  The cases that need
# the host-built preload stand-in skip themselves there.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-arm
pd=$build/pd-armhf/usr/lib/puredata/bin/pd
[ -x "$pd" ] || { echo "arm-recorder: no armhf Pd in $build (run arm-qemu.sh first)" >&2; exit 1; }
[ -e "$build/xq_soundfile.pd_linux" ] || \
  scripts/build.sh "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DXQ_BUILD_TESTS=OFF
export XQ_BUILD_DIR=$build XQ_PD="qemu-arm-static $pd" XQ_SANITIZE=""
export PYTHONPATH=$root/tests/harness
status=0
for s in test_writesf.py test_writesf_failures.py; do
  echo "arm-recorder: $s"
  /usr/bin/python3 "$root/tests/scenarios/$s" || status=1
done
[ "$status" = 0 ] || { echo "arm-recorder: recorder scenarios failed in the armhf Pd" >&2; exit 1; }
echo "arm-recorder: the recorder's scenarios passed in the armhf Pd"
