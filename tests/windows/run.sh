#!/usr/bin/env bash
# Tests of redeye.dll, run under wine:
#   - the file is PE32 for i386, exports exactly CreateInstance and imports
#     system DLLs only;
#   - module_host (mingw) loads it with LoadLibrary and checks what a host sees;
#   - msvc_host, built like the real host (clang for the MSVC target,
#     freestanding, lld-link), drives it through the five-slot table and
#     destroys filters with `delete`;
#   - Process gives the same bytes as the Linux module on the generated cases
#     and on the golden set.
#
#   bash tests/windows/run.sh <redeye.dll> [<redeye.so>]
#
# Without a redeye.so the Linux module is built with the default preset.
# Needs i686-w64-mingw32-g++-win32, clang, lld-link and wine (.ci/windows.sh
# installs them).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
dll=$(realpath "${1:?usage: run.sh <redeye.dll> [<redeye.so>]}")
so=$(realpath -m "${2:-$root/build/default/redeye.so}")

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko installers, and no debugger popping up on a crash.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
step() {  # step <name> <command...>: runs one check and counts it
  local name=$1 started=$SECONDS
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "PASS  $name ($((SECONDS - started)) s)"
  else
    failed=$((failed + 1))
    echo "FAIL  $name ($((SECONDS - started)) s)"
  fi
}

objdump=i686-w64-mingw32-objdump
mingw=i686-w64-mingw32-g++-win32

check_format() {
  local header optional
  header=$($objdump -f "$dll") && optional=$($objdump -p "$dll") || return 1
  echo "      $(grep -o 'file format .*' <<<"$header"), $(grep -o 'architecture: [^,]*' <<<"$header"), $(grep -Eo '^Magic.*' <<<"$optional" | tr -s '\t' ' ')"
  grep -q 'file format pei-i386' <<<"$header" && grep -q 'architecture: i386' <<<"$header" &&
    grep -Eq '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)' <<<"$optional"
}

check_exports() {
  # The names after "[Ordinal/Name Pointer] Table", one per line.
  local names
  names=$($objdump -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                                    on && /^\t\[ *[0-9]+\] / {print $NF; next}
                                    on {on = 0}')
  echo "      exports: $(tr '\n' ' ' <<<"$names")"
  [ "$names" = CreateInstance ]
}

check_imports() {
  local names bad
  names=$($objdump -p "$dll" | awk '/DLL Name:/ {print $3}')
  echo "      imports: $(tr '\n' ' ' <<<"$names")"
  [ -n "$names" ] || return 1
  # System DLLs only: no GCC, C++ or pthread runtime beside the module.
  bad=$(grep -Eiv '^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$' <<<"$names")
  [ -z "$bad" ] || { echo "      not a system DLL: $bad"; return 1; }
}

build_hosts() {
  local includes=(-I"$root/include" -I"$root/tests" -I"$here")
  $mingw -std=c++20 -O2 -Wall -Wextra -msse2 -mfpmath=sse "${includes[@]}" \
    "$here/module_host.cpp" -static -o "$work/module_host.exe" &&
  g++ -std=c++20 -O2 -Wall -Wextra "${includes[@]}" "$here/module_host.cpp" -ldl -o "$work/module_host" &&
  clang --target=i686-pc-windows-msvc -std=c++20 -O2 -Wall -Wextra -ffreestanding -fno-exceptions \
    -fno-rtti -fomit-frame-pointer -I"$here" "$here/msvc_host.cpp" -nostdlib -fuse-ld=lld \
    -Wl,/entry:HostStart,/subsystem:console,/safeseh:no \
    "/usr/i686-w64-mingw32/lib/libkernel32.a" -o "$work/msvc_host.exe"
}

run_wine() {  # run_wine <listing> <program> <arguments...>
  local listing=$1
  shift
  (cd "$work" && timeout 300 wine "$@" >"$listing.raw" 2>"$listing.err")
  local status=$?
  tr -d '\r' <"$work/$listing.raw" >"$work/$listing"
  grep -E 'FAILED|checks' "$work/$listing" | sed 's/^/      /'
  [ $status -eq 0 ] || { echo "      exit status $status"; sed 's/^/      /' "$work/$listing.err" | tail -5; }
  return $status
}

run_linux() {
  (cd "$work" && ./module_host "$so" --dump linux.generated linux.golden >linux.txt)
  local status=$?
  grep -E 'FAILED|checks' "$work/linux.txt" | sed 's/^/      /'
  return $status
}

same_bytes() {  # same_bytes <expected> <actual>
  if cmp -s "$work/$1" "$work/$2"; then
    echo "      $2 = $1: $(stat -c %s "$work/$1") bytes"
    return 0
  fi
  cmp "$work/$1" "$work/$2" | sed 's/^/      /'
  return 1
}

if [ ! -f "$so" ]; then
  echo "== building the Linux module =="
  (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default --target redeye_module) ||
    { echo "cannot build the Linux module"; exit 1; }
fi
cp "$dll" "$work/redeye.dll"

step "redeye.dll is PE32 for i386" check_format
step "redeye.dll exports exactly CreateInstance" check_exports
step "redeye.dll imports system DLLs only" check_imports
if step "hosts build (mingw, Linux, clang for the MSVC target)" build_hosts; then
  step "mingw host under wine" run_wine mingw.txt module_host.exe redeye.dll --dump mingw.generated mingw.golden
  step "MSVC-style host under wine" run_wine msvc.txt msvc_host.exe redeye.dll msvc.generated
  step "Linux host on redeye.so" run_linux
  step "generated cases: mingw host = Linux" same_bytes linux.generated mingw.generated
  step "generated cases: MSVC-style host = Linux" same_bytes linux.generated msvc.generated
  step "golden set: mingw host = Linux" same_bytes linux.golden mingw.golden
  echo "      fingerprints (index, FNV-1a of text and output, Process result, case):"
  sed -n '/^ *[0-9]* [0-9a-f]\{8\} /p' "$work/linux.txt" | sed 's/^/      /'
fi

echo "windows: $passed passed, $failed failed"
[ $failed -eq 0 ]
