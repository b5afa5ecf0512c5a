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
# after a failure).  A fault that shows twice fails the run.
ctest_args=(-j"$jobs" --output-on-failure --repeat until-pass:2)

stage "build and test"
scripts/build.sh build -DXQ_BUILD_TESTS=ON
(cd build && ctest "${ctest_args[@]}")

stage "address and undefined-behaviour sanitizers"
scripts/build.sh build-asan -DXQ_BUILD_TESTS=ON -DXQ_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ctest "${ctest_args[@]}")

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  stage "$(basename "$extra" .sh)"
  bash "$extra" || { echo "stage $(basename "$extra" .sh) failed; running it once more"; bash "$extra"; }
done

stage "32-bit ARM cross build"
scripts/build.sh build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DXQ_BUILD_TESTS=OFF
file build-arm/xq_soundfile.pd_linux
echo "all stages passed"
