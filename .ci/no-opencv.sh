#!/usr/bin/env bash
# The tool built without OpenCV: it builds, and find and fix --auto say the
# build has no suggestions (exit 2) while fix with marks still works.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== the tool without OpenCV =="
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The build's log is shown only when it fails.
{ cmake -S . -B build/no-opencv -DCMAKE_BUILD_TYPE=Release -DREDEYE_WITH_OPENCV=OFF -DREDEYE_BUILD_TESTS=OFF &&
  cmake --build build/no-opencv --target redeye_tool -j"$(nproc)"; } >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
grep -q "Suggested marks: none" "$work/build.log" || { echo "no-opencv: the build still found OpenCV"; exit 1; }
tool=build/no-opencv/tools/redeye
"$tool" demo --out "$work/demo" --quiet

expect_refusal() {
  local status=0
  "$@" >"$work/out" 2>&1 || status=$?
  if [ "$status" -ne 2 ] || ! grep -q "no suggested marks" "$work/out"; then
    echo "no-opencv: '$*' gave status $status:"; cat "$work/out"; exit 1
  fi
}
expect_refusal "$tool" find "$work/demo/before.png"
expect_refusal "$tool" fix "$work/demo/before.png" "$work/auto.png" --auto
[ ! -e "$work/auto.png" ] || { echo "no-opencv: fix --auto wrote an output"; exit 1; }
"$tool" fix "$work/demo/before.png" "$work/marked.png" --eye 262,212 --quiet
echo "without OpenCV: find and --auto refused with exit 2, fix with marks works"
