#!/usr/bin/env bash
# Files past 2 GiB on 32-bit ARM.  The kernel of a real board ends writes
# at 2^31 - 1 bytes and refuses to open larger files for a program without
# large-file support; qemu-user does not (its host is 64-bit), so the
# library's import table shows it: no file call without its 64-bit form.
# Then, in the armhf Pd that arm-qemu.sh unpacked: a take passes 2^31
# bytes whole under a file size limit just above it, and files past 2 and
# 4 GiB play from far onsets.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-arm
pd=$build/pd-armhf/usr/lib/puredata/bin/pd
[ -x "$pd" ] || { echo "arm-takes: no armhf Pd in $build (run arm-qemu.sh first)" >&2; exit 1; }
[ -e "$build/xq_soundfile.pd_linux" ] || \
  scripts/build.sh "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DXQ_BUILD_TESTS=OFF

status=0
for lib in "$build"/xq_soundfile.pd_linux; do
  [ -e "$lib" ] || continue
  imports=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  short=$(grep -E -x 'open|openat|creat|lseek|fstat|stat|lstat|pread|pwrite|ftruncate|truncate|fopen|__fxstat' \
    <<<"$imports" || true)
  if [ -n "$short" ]; then
    echo "arm-takes: $lib imports file calls without large-file support:" $short >&2
    status=1
  else
    echo "arm-takes: $lib imports" $(grep -E -x '(open|lseek|fstat|pread|pwrite|ftruncate)64' <<<"$imports")
  fi
done
[ "$status" = 0 ] || exit 1

export XQ_BUILD_DIR=$build
export XQ_PD="qemu-arm-static $pd"
export XQ_SANITIZE=""
export PYTHONPATH=$root/tests/harness
for s in take_past_2gib.py test_readsf_large.py test_writesf_rf64.py; do
  echo "arm-takes: $s"
  /usr/bin/python3 "$root/tests/scenarios/$s" || status=1
done
[ "$status" = 0 ] || { echo "arm-takes: large files failed in the armhf Pd" >&2; exit 1; }
echo "arm-takes: files past 2 GiB record and play in the armhf Pd"
