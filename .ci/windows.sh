#!/usr/bin/env bash
# CI for the Windows DLL: installs the cross tools and wine when missing,
# cross-builds redeye.dll (preset windows) and runs tests/windows/run.sh.
# `bash .ci/windows.sh install` only installs.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$(date +%s)
need=()
command -v i686-w64-mingw32-g++-win32 >/dev/null || need+=(g++-mingw-w64-i686-win32)
dpkg -s binutils-mingw-w64-i686 >/dev/null 2>&1 || need+=(binutils-mingw-w64-i686)
command -v clang >/dev/null || need+=(clang)
command -v lld-link >/dev/null || need+=(lld)
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
wine_missing=0
dpkg -s wine32:i386 >/dev/null 2>&1 || wine_missing=1
command -v wine >/dev/null || wine_missing=1
if [ ${#need[@]} -gt 0 ] || [ $wine_missing = 1 ]; then
  if [ $wine_missing = 1 ]; then
    need+=(wine wine32:i386)
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  fi
  echo "== windows: installing ${need[*]} =="
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
echo "== windows: tools ready in $(( $(date +%s) - started )) s =="
[ "${1:-}" = install ] && exit 0

built=$(date +%s)
cmake --preset windows >/dev/null
cmake --build --preset windows
echo "== windows: DLL built in $(( $(date +%s) - built )) s =="

tested=$(date +%s)
bash tests/windows/run.sh build/windows/redeye.dll
echo "== windows: tests ran in $(( $(date +%s) - tested )) s =="
