#!/usr/bin/env bash
# The main job: set up a fresh Debian machine, build the library and run
# the demo patch headless, then tell what the recordings show.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh demo
scripts/build.sh build -DXQ_BUILD_TESTS=OFF
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" demo/run_demo.py build
