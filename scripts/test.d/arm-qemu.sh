#!/usr/bin/env bash
# The control scenarios in Debian's 32-bit ARM Pd, emulated by qemu, with
# the library cross-built for armhf: the shipped target's long, pointer and
# size_t are 32-bit, and this is where that shows.
#
# Debian's armhf Pd cannot be installed beside the amd64 one (same paths),
# so its package is unpacked into build-arm/pd-armhf; only the armhf shared
# libraries it needs are installed.  Safe to run again: each step is skipped
# when its result is already there.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-arm
pdroot=$build/pd-armhf
pd=$pdroot/usr/lib/puredata/bin/pd
armlibs=(libc6:armhf libstdc++6:armhf libasound2:armhf libjack-jackd2-0:armhf
         libportaudio2:armhf)
# control objects only: -batch runs logical time far ahead of any disk thread
scenarios=(test_library.py test_anchor.py test_ftc_operators.py)

fail() { echo "arm-qemu: $*" >&2; exit 1; }
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

command -v qemu-arm-static >/dev/null || fail "qemu-arm-static is missing (scripts/setup-debian.sh test installs it)"

scripts/build.sh "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DXQ_BUILD_TESTS=OFF

updated=0
apt_update() {
  [ "$updated" = 1 ] && return 0
  $sudo apt-get update -qq || fail "apt-get update failed"
  updated=1
}

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
  apt_update
fi

missing=()
for p in "${armlibs[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt_update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || fail "cannot install the armhf libraries: ${missing[*]}"
fi

if [ ! -x "$pd" ]; then
  download=$(mktemp -d)
  chmod a+rwx "$download"  # apt fetches as its own user
  trap 'rm -rf "$download"' EXIT
  if ! (cd "$download" && apt-get download -qq puredata-core:armhf); then
    apt_update
    (cd "$download" && apt-get download -qq puredata-core:armhf) \
      || fail "cannot download puredata-core:armhf"
  fi
  rm -rf "$pdroot"
  dpkg-deb -x "$download"/puredata-core_*_armhf.deb "$pdroot" || fail "cannot unpack puredata-core:armhf"
  [ -x "$pd" ] || fail "puredata-core:armhf holds no $pd"
fi

# the emulated Pd must really run, or every scenario below would fail for
# the wrong reason
qemu-arm-static "$pd" -version >/dev/null 2>&1 || fail "the armhf Pd does not start under qemu-arm-static"

export XQ_BUILD_DIR=$build
export XQ_PD="qemu-arm-static $pd"
export XQ_SANITIZE=""
export PYTHONPATH=$root/tests/harness
status=0
for s in "${scenarios[@]}"; do
  echo "arm-qemu: $s"
  /usr/bin/python3 "$root/tests/scenarios/$s" || status=1
done
[ "$status" = 0 ] || fail "scenarios failed in the emulated armhf Pd"
echo "arm-qemu: all scenarios passed in the armhf Pd"
