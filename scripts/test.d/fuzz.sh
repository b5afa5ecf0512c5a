#!/usr/bin/env bash
# The fuzzers, built with clang under address and undefined-behaviour
# sanitizers, each for a bounded time (about 100 s in all): the header
# reader from the seed corpus with the chunk ids as a dictionary; raw
# descriptions and the sample conversion against a reference decoder; WAVE
# header write, update and read round trips (libsndfile reads them too);
# and the player's and the recorder's objects, perform routines and disk
# threads driven without Pd by scripts of messages, block sizes and disk
# deliveries, with the message selectors as dictionaries.  Any crash, leak, timeout, sanitizer
# report or broken invariant fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
scale=${XQ_FUZZ_SECONDS:-100}
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DXQ_BUILD_FUZZ=ON -DXQ_BUILD_TESTS=OFF \
  -DXQ_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# the fuzzers' scratch files too, also those of a run that crashed
export TMPDIR=$work
# target, share of the time (in hundredths), longest input, dictionary, seeds
run() {
  local target=$1 share=$2 len=$3 dict=$4 seeds=$5
  local seconds=$(( scale * share / 100 ))
  [ "$seconds" -ge 1 ] || seconds=1
  mkdir -p "$work/$target"
  local args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len="$len"
              -artifact_prefix="$work/$target-" -print_final_stats=1)
  [ -n "$dict" ] && args+=(-dict="$dict")
  echo "fuzz: $target for ${seconds}s"
  # new inputs go to the scratch corpus; the seeds in the repository stay as they are
  build-fuzz/fuzz/"$target" "${args[@]}" "$work/$target" $seeds
}
run xq_fuzz_soundfile_header 20 4096 fuzz/wave.dict fuzz/corpus
run xq_fuzz_raw_open 12 2048 "" ""
run xq_fuzz_wave_roundtrip 12 256 "" ""
run xq_fuzz_player 36 1024 fuzz/player.dict fuzz/corpus_player
run xq_fuzz_recorder 20 1024 fuzz/recorder.dict fuzz/corpus_recorder
echo "fuzzers: no findings in ${scale}s"
