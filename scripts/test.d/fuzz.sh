#!/usr/bin/env bash
# The sound file header fuzzer: built with clang under address and
# undefined-behaviour sanitizers, run for about a minute from the seed
# corpus.  Any crash, leak, timeout or sanitizer report fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${XQ_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DXQ_BUILD_FUZZ=ON -DXQ_BUILD_TESTS=OFF \
  -DXQ_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# new inputs go to the scratch corpus; the seeds in the repository stay as they are
build-fuzz/fuzz/xq_fuzz_soundfile_header -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -max_len=4096 -artifact_prefix="$work/" -print_final_stats=1 \
  "$work" fuzz/corpus
echo "fuzzer: no findings in ${seconds}s"
