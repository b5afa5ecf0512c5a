#!/usr/bin/env bash
# The player's and the recorder's real-time scenarios (scheduling, Pd's
# timeline, raw files, large frames and blocks, every sample width,
# failing files and disks, takes killed or rotated, random messages,
# console texts) in the armhf Pd that arm-qemu.sh unpacked, with the
# cross-built library: the FIFO, file positions, frame counts and time
# arithmetic with 32-bit long and size_t.  The preload shim of the
# scenarios (slow or lock-step storage, failing thread starts) is
# cross-built for the emulated Pd.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-arm
pd=$build/pd-armhf/usr/lib/puredata/bin/pd
[ -x "$pd" ] || { echo "arm-streaming: no armhf Pd in $build (run arm-qemu.sh first)" >&2; exit 1; }
[ -e "$build/xq_soundfile.pd_linux" ] || \
  scripts/build.sh "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DXQ_BUILD_TESTS=OFF

export XQ_BUILD_DIR=$build
export XQ_PD="qemu-arm-static $pd"
export XQ_SANITIZE=""
export PYTHONPATH=$root/tests/harness
status=0
for s in test_readsf.py test_readsf_open.py test_readsf_stream.py test_readsf_limits.py \
         test_timeline.py test_writesf.py test_writesf_failures.py test_disk_faults.py \
         test_writesf_crash.py test_writesf_rotation.py \
         test_random_messages.py; do
  echo "arm-streaming: $s"
  /usr/bin/python3 "$root/tests/scenarios/$s" || status=1
done
[ "$status" = 0 ] || { echo "arm-streaming: streaming scenarios failed in the armhf Pd" >&2; exit 1; }
echo "arm-streaming: the player's and the recorder's scenarios passed in the armhf Pd"
