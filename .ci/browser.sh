#!/usr/bin/env bash
# Tests of the `redeye edit` page in a real browser: Debian's chromium (from
# .ci/packages), driven by playwright-core pinned in tests/browser/package-lock.json,
# with the machine's node and npm. Uses the tool of the default build (built
# here when missing). The shared photos are used when ../shared/photos exists.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v chromium >/dev/null || { echo "browser tests: chromium is not installed (see .ci/packages)"; exit 1; }
command -v node >/dev/null && command -v npm >/dev/null || { echo "browser tests: node and npm are needed"; exit 1; }
if [ ! -x build/default/tools/redeye ]; then
  cmake --preset default >/dev/null
  cmake --build build/default --target redeye_tool -j"$(nproc)"
fi

echo "== browser tests =="
cd tests/browser
npm ci --no-audit --no-fund --loglevel=error
node --test --test-concurrency=1
