#!/usr/bin/env bash
# Thread checks: streaming scenarios of the recorder and the player in the
# real Pd, with the library built under ThreadSanitizer and its runtime
# preloaded into Pd.  Slow-storage cases widen the windows in which the
# disk thread and the audio thread meet; injected disk faults take the
# error paths.  Any report fails the stage; a
# report inside Pd's own code may be suppressed in scripts/tsan.supp, ours
# never.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build-tsan -DXQ_BUILD_TESTS=ON -DXQ_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export XQ_SANITIZE=thread XQ_BUILD_DIR="$PWD/build-tsan"
export PYTHONPATH="$PWD/tests/harness:$PWD/tests/scenarios"
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$logs/tsan suppressions=$PWD/scripts/tsan.supp"
status=0
/usr/bin/python3 -m unittest \
  test_writesf.ScheduledRecording test_writesf.ImmediateStartAndStop \
  test_writesf.PreRoll test_writesf.LargeBlocks \
  test_writesf_failures.Lifecycle test_writesf_failures.TroubledSystem \
  test_writesf_rotation test_writesf_crash.CommitTrace \
  test_readsf_stream.SlowStorage test_readsf_stream.LockStepStorage test_readsf_stream.FifoWrap \
  test_readsf_stream.ScheduleStorm test_random_messages \
  test_disk_faults.RecorderFaults test_disk_faults.PlayerFaults || status=$?
if compgen -G "$logs/tsan*" >/dev/null; then
  cat "$logs"/tsan*
  echo "ThreadSanitizer found races or lock misuse"
  exit 1
fi
[ "$status" -eq 0 ] || { echo "thread-checked scenarios failed"; exit "$status"; }
echo "thread checks: no reports"
