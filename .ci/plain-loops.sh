#!/usr/bin/env bash
# The plain C++ row loops (REDEYE_PLAIN_LOOPS=ON) give the same bytes as the
# SSE2 ones: the golden test, the row-loop comparisons and the blur, built in that mode.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== golden test with the plain loops =="
cmake -S . -B build/plain-loops -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREDEYE_PLAIN_LOOPS=ON \
      -DREDEYE_BUILD_TOOLS=OFF >/dev/null
cmake --build build/plain-loops -j4 --target golden_test region_rows_test host_blur_test
build/plain-loops/tests/golden_test --gtest_brief=1
build/plain-loops/tests/region_rows_test --gtest_brief=1
build/plain-loops/tests/host_blur_test --gtest_brief=1
