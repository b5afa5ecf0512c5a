#!/usr/bin/env bash
# The player's scenarios with the thread sanitizer: the perform routine, the
# messages and the disk thread share the FIFO and the request fields only
# under the object's mutex, and any report aborts Pd (halt_on_error).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build-tsan -DXQ_BUILD_TESTS=ON -DXQ_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
(cd build-tsan && ctest -j"$(nproc)" -R 'pd\.test_readsf' --output-on-failure)
