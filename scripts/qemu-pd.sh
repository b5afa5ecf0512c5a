# Sourced by the ARM stages in scripts/test.d: Debian's Pd for another
# architecture, unpacked into a build folder and run under qemu-user.
#
# Debian's puredata-core for armhf or arm64 cannot be installed beside the
# amd64 one (same paths), so its package is unpacked into BUILD/pd-ARCH;
# only the shared libraries it needs are installed.  Safe to run again: each
# step is skipped when its result is already there.
#   qemu_pd ARCH BUILD  ->  sets QEMU_PD, the command line of that Pd
#   same_exports LIBRARY  ->  fails unless LIBRARY exports what the amd64 build does
#   qemu_scenarios ARCH BUILD SCENARIO...  ->  runs tests/scenarios/SCENARIO in that Pd

qemu_pd_fail() { echo "$(basename "$0" .sh): $*" >&2; exit 1; }

qemu_pd() {
  local arch=$1 build=$2 qemu libs=() sudo="" updated=0 missing=() p download
  case $arch in
    armhf) qemu=qemu-arm-static ;;
    arm64) qemu=qemu-aarch64-static ;;
    *) qemu_pd_fail "unknown architecture $arch" ;;
  esac
  libs=(libc6:$arch libstdc++6:$arch libgcc-s1:$arch libasound2:$arch libjack-jackd2-0:$arch
        libportaudio2:$arch)
  local pdroot=$build/pd-$arch
  local pd=$pdroot/usr/lib/puredata/bin/pd
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  command -v $qemu >/dev/null || qemu_pd_fail "$qemu is missing (scripts/setup-debian.sh test installs it)"
  apt_update() {
    [ "$updated" = 1 ] && return 0
    $sudo apt-get update -qq || qemu_pd_fail "apt-get update failed"
    updated=1
  }
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
    apt_update
  fi
  for p in "${libs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt_update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" \
      || qemu_pd_fail "cannot install the $arch libraries: ${missing[*]}"
  fi
  if [ ! -x "$pd" ]; then
    download=$(mktemp -d)
    chmod a+rwx "$download"  # apt fetches as its own user
    if ! (cd "$download" && apt-get download -qq "puredata-core:$arch"); then
      apt_update
      (cd "$download" && apt-get download -qq "puredata-core:$arch") \
        || qemu_pd_fail "cannot download puredata-core:$arch"
    fi
    rm -rf "$pdroot"
    dpkg-deb -x "$download"/puredata-core_*_"$arch".deb "$pdroot" || qemu_pd_fail "cannot unpack puredata-core:$arch"
    rm -rf "$download"
    [ -x "$pd" ] || qemu_pd_fail "puredata-core:$arch holds no $pd"
  fi
  # the emulated Pd must really run, or every scenario would fail for the
  # wrong reason
  $qemu "$pd" -version >/dev/null 2>&1 || qemu_pd_fail "the $arch Pd does not start under $qemu"
  QEMU_PD="$qemu $pd"
}

same_exports() {
  local native=build/xq_soundfile.pd_linux
  [ -f "$native" ] || scripts/build.sh build >/dev/null
  exports() { nm -D --defined-only "$1" | awk '{print $3}' | sed 's/@.*//' | sort; }
  diff <(exports "$native") <(exports "$1") >&2 \
    || qemu_pd_fail "$1 exports other symbols than the amd64 build (above: < amd64, > it)"
  echo "$(basename "$0" .sh): $(exports "$1" | wc -l) exported symbols, the same as the amd64 build's"
}

qemu_scenarios() {
  local arch=$1 build=$2 status=0 s
  shift 2
  qemu_pd "$arch" "$build"
  for s in "$@"; do
    echo "$(basename "$0" .sh): $s"
    XQ_BUILD_DIR=$build XQ_PD="$QEMU_PD" XQ_SANITIZE="" PYTHONPATH=$PWD/tests/harness \
      /usr/bin/python3 "tests/scenarios/$s" || status=1
  done
  [ "$status" = 0 ] || qemu_pd_fail "scenarios failed in the emulated $arch Pd"
}
