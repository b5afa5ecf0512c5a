#!/usr/bin/env bash
# Builds the benchmarks and runs each of them: every program built from
# bench/ and every script (*.sh, *.py) in bench/.  Extra arguments go to
# the Google Benchmark programs (e.g. --benchmark_filter=xferin).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build-bench -DXQ_BUILD_BENCH=ON -DXQ_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
# glibc copies blocks of 2 KiB and more with "rep movsb", which on some
# virtualised AMD processors runs some thirty times slower than its vector
# loop; memcpy is a yardstick here, so give it its vector loop.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:-glibc.cpu.x86_rep_movsb_threshold=4294967295}
for program in build-bench/bench/*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  printf '\n==== %s\n' "$(basename "$program")"
  "$program" "$@"
done
for script in bench/*.sh bench/*.py; do
  [ -e "$script" ] || continue
  # shared modules of the scripts have no main part of their own
  case "$script" in *.py) grep -q "__main__" "$script" || continue ;; esac
  printf '\n==== %s\n' "$(basename "$script")"
  case "$script" in
    *.py) /usr/bin/python3 "$script" ;;
    *) bash "$script" ;;
  esac
done
