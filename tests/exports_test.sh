#!/usr/bin/env bash
# The plug-in module defines exactly one dynamic symbol: CreateInstance.
# Usage: bash exports_test.sh <path of redeye.so>
set -euo pipefail

module="${1:?usage: exports_test.sh <path of redeye.so>}"
symbols=$(nm -D --defined-only "$module" | awk '{ print $NF }')

echo "dynamic symbols defined by $module:"
echo "$symbols" | sed 's/^/  /'

if [ "$symbols" != "CreateInstance" ]; then
  echo "FAIL: the module must export CreateInstance and nothing else" >&2
  exit 1
fi
echo "ok: CreateInstance is the only export"
