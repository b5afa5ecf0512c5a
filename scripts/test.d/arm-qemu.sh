#!/usr/bin/env bash
# The control scenarios in Debian's 32-bit ARM Pd, emulated by qemu, with
# the library cross-built for armhf: the shipped target's long, pointer and
# size_t are 32-bit, and this is where that shows.  The library is ARMv6
# code with VFPv2 (every Raspberry Pi with a 32-bit OS), exporting what the
# amd64 build exports.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$PWD/build-arm
source scripts/qemu-pd.sh
# control objects only: -batch runs logical time far ahead of any disk thread
scenarios=(test_library.py test_anchor.py test_ftc_operators.py)

scripts/build.sh "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DXQ_BUILD_TESTS=OFF
# ARMv6 throughout; VFPv2 everywhere but in the NEON conversion kernels,
# which run only where the processor reports NEON
grep -q 'Tag_CPU_arch: v6$' <(readelf -A "$build/xq_soundfile.pd_linux") \
  || qemu_pd_fail "the armhf library is not ARMv6 code"
# every object of the library, in whichever folder of src/ its source is
objects=$(find "$build"/CMakeFiles/xq_core.dir/src "$build"/CMakeFiles/xq_soundfile.dir/src \
  -name '*.o' ! -name xq_convert_neon.cpp.o 2>/dev/null | sort)
[ -n "$objects" ] || qemu_pd_fail "no object files under $build/CMakeFiles"
for object in $objects; do
  attributes=$(readelf -A "$object")
  grep -q 'Tag_CPU_arch: v6$' <<<"$attributes" && grep -q 'Tag_FP_arch: VFPv2$' <<<"$attributes" \
    || qemu_pd_fail "$(basename "$object") is not ARMv6 with VFPv2: $attributes"
done
same_exports "$build/xq_soundfile.pd_linux"
qemu_scenarios armhf "$build" "${scenarios[@]}"
echo "arm-qemu: all scenarios passed in the armhf Pd"
