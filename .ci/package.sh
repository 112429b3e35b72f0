#!/usr/bin/env bash
# Install and package: `cmake --install` into a temporary prefix (file list
# checked), `cpack -G DEB` (listed with dpkg-deb -I and -c), then, from the
# unpacked .deb, a host project built with find_package that loads the
# installed module and corrects a picture, and the installed `redeye demo` run
# in an empty folder. Uses the default build that the test workflow made.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/default

echo "== package: install, .deb, consumer host =="
cmake --preset default >/dev/null
cmake --build --preset default
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# What the prefix must hold; other faces may add files beside these.
check_tree() {
  local prefix=$1
  for file in bin/redeye lib/redeye/redeye.so include/redeye/ImageFilter.h \
              share/man/man1/redeye.1 lib/cmake/redeye/redeyeConfig.cmake \
              lib/cmake/redeye/redeyeConfigVersion.cmake lib/cmake/redeye/redeyeTargets.cmake; do
    [ -f "$prefix/$file" ] || fail "$prefix/$file is missing"
  done
  local headers
  headers=$(cd "$prefix/include" && find . -type f | sort)
  [ "$headers" = ./redeye/ImageFilter.h ] || fail "include/ must hold the public header only, has: $headers"
  # Nothing installed may point into the source or build tree (binaries stripped).
  if grep -rlF -e "$root" "$prefix" >/dev/null; then
    fail "installed files name the source tree: $(grep -rlF -e "$root" "$prefix" | tr '\n' ' ')"
  fi
}

cmake --install "$build" --prefix "$work/prefix" --strip >/dev/null
check_tree "$work/prefix"
echo "installed tree:"; (cd "$work/prefix" && find . -type f | sort | sed 's/^/  /')

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/redeye_*.deb | head -1)
echo "== $(basename "$deb") =="
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libpng16-16 libjpeg62-turbo; do
  [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

dpkg-deb -x "$deb" "$work/deb"
check_tree "$work/deb/usr"

for prefix in "$work/prefix" "$work/deb/usr"; do
  consumer=$work/consumer-$(basename "$prefix")
  cmake -S tests/consumer -B "$consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$consumer" >/dev/null
  "$consumer/consumer_host"
done

# The installed command in an empty folder: the demo writes there and nowhere else.
mkdir "$work/run"
(cd "$work/run" && "$work/deb/usr/bin/redeye" --version && "$work/deb/usr/bin/redeye" demo --quiet)
for picture in before after compare; do
  [ -s "$work/run/redeye-demo/$picture.png" ] || fail "redeye demo wrote no $picture.png"
done

page=$(MANWIDTH=80 man -l "$work/deb/usr/share/man/man1/redeye.1" 2>/dev/null || groff -man -Tutf8 "$work/deb/usr/share/man/man1/redeye.1")
for command in fix demo; do
  grep -q "REDEYE ${command^^}" <<<"$page" || fail "the man page has no section for $command"
done
echo "ok: installed tree, .deb, consumer host, installed demo and man page"
