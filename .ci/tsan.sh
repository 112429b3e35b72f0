#!/usr/bin/env bash
# ThreadSanitizer build (preset tsan) of the thread tests, run once. Any race
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== thread tests under ThreadSanitizer =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" build/tsan/tests/threads_test
