#!/usr/bin/env bash
# Every test: unit tests and Pd scenarios, again under address and
# undefined-behaviour sanitizers, the stages in scripts/test.d (thread
# checks, fuzzers, long takes, the sources package, the ARM builds in
# emulated ARM Pds), and the 32-bit ARM cross build.
#
# What it does to the machine (DEVELOPING.md lists it in full):
# - installs the apt packages of `scripts/setup-debian.sh test`;
# - the ARM stages add the dpkg architectures armhf and arm64 and install
#   the shared libraries their Pds need (scripts/qemu-pd.sh);
# - writes build folders into the checkout (build, build-asan, build-tsan,
#   build-fuzz, build-arm, build-arm64, build-arm-unit, build-armv6-unit);
# - keeps every temporary file in one run folder, by default
#   build-test-tmp.XXXXXX in the checkout (XQ_TEST_TMPDIR=FOLDER puts it
#   into FOLDER), with a TMPDIR of its own for each stage: up to about
#   10 GB while the long takes run.  The folder is removed when the run
#   ends, also when it fails (XQ_KEEP_WORKDIRS=1 keeps it for a look).
# The last check fails the run if anything new is left in /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup-debian.sh test
jobs=$(nproc)

# What /tmp holds, one name a line.  XQ_TMP_IGNORE, an extended regular
# expression, passes over names that other programs of a shared machine
# create meanwhile.
tmp_entries() {
  find /tmp -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | { grep -Ev "${XQ_TMP_IGNORE:-^$}" || true; }
}
tmp_before=$(tmp_entries)
run=$(mktemp -d "${XQ_TEST_TMPDIR:-$root}/build-test-tmp.XXXXXX")
chmod a+rx "$run"  # apt fetches the ARM Pds as its own user
remove_run() {
  if [ -n "${XQ_KEEP_WORKDIRS:-}" ]; then
    echo "the run's temporary files are kept in $run"
  else
    rm -rf "$run"
  fi
}
trap remove_run EXIT
logs=$run/logs
mkdir "$logs"

stage_count=0
# Prints the stage's name and gives it a TMPDIR of its own in the run folder.
stage() {
  stage_count=$((stage_count + 1))
  printf '\n==== %s\n' "$*"
  [ -z "${TMPDIR:-}" ] || [ "${TMPDIR#"$run"/}" = "$TMPDIR" ] || rm -rf "$TMPDIR"
  TMPDIR=$run/stage$stage_count
  mkdir "$TMPDIR"
  export TMPDIR
}

# Real-time scenarios share the machine with each other: a scenario that
# fails is run once more, and the retry shows in the log ("Test Passed"
# after a failure).  A fault that shows twice fails the run, and so does
# a sanitizer's or a fuzzer's finding that shows once: that is no matter
# of timing.
ctest_args=(-j"$jobs" --output-on-failure --repeat until-pass:2)
finding='ERROR: (Address|Leak|Memory)Sanitizer|runtime error:|WARNING: ThreadSanitizer|ERROR: libFuzzer'

# Fails when the output of a failed attempt, kept in $1, holds a finding.
no_finding() {
  if grep -Eq "$finding" "$1"; then
    echo "a sanitizer or fuzzer finding above: it fails the run, whatever a retry gives" >&2
    return 1
  fi
}

run_ctest() {
  local status=0
  (cd "$1" && ctest "${ctest_args[@]}") 2>&1 | tee "$logs/ctest.log" || status=$?
  no_finding "$logs/ctest.log"
  return "$status"
}

stage "build and test"
scripts/build.sh build -DXQ_BUILD_TESTS=ON
run_ctest build

stage "address and undefined-behaviour sanitizers"
scripts/build.sh build-asan -DXQ_BUILD_TESTS=ON -DXQ_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
run_ctest build-asan

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  name=$(basename "$extra" .sh)
  stage "$name"
  bash "$extra" 2>&1 | tee "$logs/stage.log" && continue
  # the fuzzers' time-outs and crashes are findings too
  if [ "$name" = fuzz ] || ! no_finding "$logs/stage.log"; then
    echo "stage $name failed with a finding: not run again" >&2
    exit 1
  fi
  echo "stage $name failed; running it once more"
  rm -rf "$TMPDIR" && mkdir "$TMPDIR"
  bash "$extra"
done

stage "32-bit ARM cross build"
scripts/build.sh build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DXQ_BUILD_TESTS=OFF
file build-arm/xq_soundfile.pd_linux

stage "nothing left in /tmp"
left=$(comm -13 <(printf '%s\n' "$tmp_before") <(tmp_entries))
if [ -n "$left" ]; then
  echo "the run left these in /tmp (a test that writes there instead of into \$TMPDIR):" >&2
  ls -ld $(sed 's|^|/tmp/|' <<<"$left") >&2 || true
  exit 1
fi
echo "/tmp holds nothing new"
echo "all stages passed"
