#!/usr/bin/env bash
# Takes past 4 GiB in the real Pd: a 64-channel float take ends at the WAVE
# limit without a flag, and one of 4.5 GB becomes RF64 with -rf64; sox and
# libsndfile read them.  On its own, after the other scenarios, for it
# writes 9 GB; it skips with a message when the disk has too little room.
set -euo pipefail
cd "$(dirname "$0")/../.."
export XQ_BUILD_DIR=$PWD/build
export XQ_PD=${XQ_PD:-/usr/bin/pd}
export XQ_SANITIZE=""
export PYTHONPATH=$PWD/tests/harness
df -h "${TMPDIR:-/tmp}" | tail -1
/usr/bin/python3 tests/scenarios/long_takes.py
