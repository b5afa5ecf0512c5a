#!/usr/bin/env bash
# The main job: set up a fresh Debian machine, build the library and run
# the demo patch headless.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh demo
scripts/build.sh build -DXQ_BUILD_TESTS=OFF
exec python3 demo/run_demo.py build
