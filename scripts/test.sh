#!/usr/bin/env bash
# Every test: unit tests and Pd scenarios, again under address and
# undefined-behaviour sanitizers, the thread checks of the streaming
# objects, the header fuzzer for a bounded time, and the 32-bit ARM build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh test
jobs=$(nproc)
stage() { printf '\n==== %s\n' "$*"; }
# Real-time scenarios share the machine with each other: a scenario that
# fails is run once more, and the retry shows in the log ("Test Passed"
# after a failure).  A fault that shows twice fails the run, and so does
# a sanitizer's or a fuzzer's finding that shows once: that is no matter
# of timing.
ctest_args=(-j"$jobs" --output-on-failure --repeat until-pass:2)
finding='ERROR: (Address|Leak|Memory)Sanitizer|runtime error:|WARNING: ThreadSanitizer|ERROR: libFuzzer'
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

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
  bash "$extra"
done

stage "32-bit ARM cross build"
scripts/build.sh build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DXQ_BUILD_TESTS=OFF
file build-arm/xq_soundfile.pd_linux
echo "all stages passed"
