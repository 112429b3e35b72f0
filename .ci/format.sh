#!/usr/bin/env bash
# The layout of .clang-format, checked where it holds: every C++ file under the
# paths listed in .ci/formatted, and, when REDEYE_FORMAT_BASE names a commit
# (say the base of a pull request), every line changed since that commit in
# any C++ file. `clang-format -i FILE` (or `git clang-format BASE`) fixes it.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== format =="
command -v clang-format >/dev/null || { echo "clang-format is missing (see .ci/packages)" >&2; exit 1; }
mapfile -t paths < <(grep -v -e '^#' -e '^$' .ci/formatted)
mapfile -t files < <(git ls-files -- "${paths[@]}" | grep -E '\.(cpp|h)$')
clang-format --dry-run -Werror "${files[@]}"
echo "${#files[@]} files as .clang-format lays them out"

if [ -n "${REDEYE_FORMAT_BASE:-}" ]; then
  changes=$(git clang-format --diff --extensions cpp,h "$REDEYE_FORMAT_BASE" || true)
  if grep -q '^diff --git' <<<"$changes"; then
    echo "$changes"
    echo "FAIL: lines changed since $REDEYE_FORMAT_BASE are not laid out as .clang-format says" >&2
    exit 1
  fi
  echo "lines changed since $REDEYE_FORMAT_BASE: as .clang-format lays them out"
fi
