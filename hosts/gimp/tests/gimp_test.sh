#!/usr/bin/env bash
# The GIMP plug-in as a user and a script meet it, after `cmake --install`
# into a temporary prefix whose plug-in folder a fresh GIMP profile lists:
#  - headless (gimp -i, Script-Fu): marks as arguments, from ellipse
#    selections and from a path's anchors, and an RGBA layer give exactly the
#    pixels of `redeye fix` with the same marks; no marks, a mark outside and a
#    greyscale picture are refused with nothing changed;
#  - under Xvfb: one Ctrl+Z restores the original pixels and drops the stored
#    edit; the menu entry's dialog, screenshot written to SCREENSHOT when given,
#    and its OK gives the command's pixels too.
# Usage: gimp_test.sh BUILD_DIR [SCREENSHOT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
screenshot=${2:-}
tool=$build/tools/redeye
export PYTHONPATH=$build/hosts/python
# The interpreter the Python module was built for reads the pictures back.
python=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$build/hosts/gimp/redeye-from-marks" ] || { echo "skipped: the GIMP plug-in is not built"; exit 0; }
[ -n "$python" ] && ls "$build"/hosts/python/redeye.*.so >/dev/null 2>&1 ||
  { echo "skipped: the GIMP checks read pictures with the Python module, which is not built"; exit 0; }
command -v gimp >/dev/null || { echo "skipped: gimp is not installed"; exit 0; }

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
plugins=$work/prefix/lib/gimp/2.0/plug-ins
[ -x "$plugins/redeye-from-marks/redeye-from-marks" ] || fail "cmake --install put no plug-in into $plugins"
export GIMP2_DIRECTORY=$work/profile
mkdir -p "$GIMP2_DIRECTORY"
echo "(plug-in-path \"$(pkg-config --variable=gimplibdir gimp-2.0)/plug-ins:$plugins\")" > "$GIMP2_DIRECTORY/gimprc"

"$tool" demo --out "$work" --quiet
input=$work/before.png
"$tool" fix "$input" "$work/expected.png" --eye 262,212 --eye 378,212 --quiet

# Same pixels: compare RGB with the command's decoder; alpha, when present, must be opaque.
same_pixels() {
  "$python" - "$@" <<'PY'
import sys, numpy, redeye
got, expected = redeye.read_image(sys.argv[1]), redeye.read_image(sys.argv[2])
if got.shape[2] == 4:
    assert (got[..., 3] == 255).all(), "alpha changed"
    got = got[..., :3]
differ = int((got != expected).any(axis=2).sum())
assert differ == 0, f"{sys.argv[1]}: {differ} pixels differ from {sys.argv[2]}"
PY
}

echo "== GIMP plug-in, headless =="
gimp_batch() {
  local script=$1
  (cd "$work" && timeout 120 gimp -i -d -f \
     -b "(begin (define in-file \"$input\") (define work-dir \"$work\") (load \"$here/$script\"))" \
     -b "(gimp-quit 0)" 2>&1)
}
start=$SECONDS
log=$(gimp_batch batch.scm)
echo "gimp -i with the checks: $((SECONDS - start)) s"
check() {
  local name=$1 expected=$2
  local got
  got=$(grep -a -oP "CHECK $name \K.*" <<<"$log" | head -1 | tr -d '\0')
  [ "$got" = "$expected" ] || { echo "$log" | grep -av "^$" | tail -30; fail "$name: got '$got', expected '$expected'"; }
  echo "ok: $name -> $expected"
}
params=$("$tool" fix "$input" "$work/again.png" --eye 262,212 --eye 378,212 --json | "$python" -c 'import json,sys; print(json.load(sys.stdin)["params"])')
check marks 0
check parasite "$params"
check ellipses 0
check selection-kept "1 252"
check path 0
check rgba 0
check no-marks failed
check outside failed
check refused-parasite none
check greyscale failed
for result in marks ellipses path rgba; do same_pixels "$work/$result.png" "$work/expected.png"; done
same_pixels "$work/refused.png" "$input"
grep -aq "lies outside the layer" <<<"$log" || fail "no message for the mark outside"
grep -aq "works on RGB pictures" <<<"$log" || fail "no message for the greyscale picture"
echo "ok: the command's pixels from marks, ellipses, a path and an RGBA layer; refusals change nothing"

if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
  echo "skipped: the undo and dialog checks need Xvfb and xdotool"
  exit 0
fi
echo "== GIMP plug-in, with a display (Xvfb) =="
# Xvfb picks a free display number and writes it to the file.
Xvfb -displayfd 5 -screen 0 1280x900x24 -nolisten tcp 5>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.2; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=:$(head -1 "$work/display")

gimp_gui() {
  local script=$1
  (cd "$work" && exec timeout 180 gimp -d -f -s \
     -b "(begin (define in-file \"$input\") (define work-dir \"$work\") (load \"$here/$script\"))" \
     -b "(gimp-quit 0)" >>"$work/gui.log" 2>&1) &
  pids+=($!)
}
wait_for() {  # a file or a window title, up to 60 s
  for _ in $(seq 120); do
    if [[ $1 == window:* ]]; then xdotool search --name "${1#window:}" >/dev/null 2>&1 && return 0
    else [ -s "$1" ] && return 0; fi
    sleep 0.5
  done
  tail -20 "$work/gui.log"; fail "timed out waiting for $1"
}

gimp_gui undo.scm
wait_for "$work/after.png.done"
wait_for "window:before.png-"
sleep 1
window=$(xdotool search --name "before.png-" | head -1)
# Without a window manager a key can be lost before the window has the focus:
# press again until the script sees the edit undone. One press undoes the whole
# group, and a further one finds nothing left to undo.
for _ in 1 2 3 4 5 6; do
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  xdotool key ctrl+z
  for _ in $(seq 20); do [ -s "$work/undone.png.done" ] && break 2; sleep 0.5; done
done
wait_for "$work/undone.png.done"
same_pixels "$work/after.png" "$work/expected.png"
same_pixels "$work/undone.png" "$input"
echo "ok: one Ctrl+Z restores the original pixels and removes the stored edit"
wait "${pids[-1]}" || true

gimp_gui dialog.scm
wait_for "window:^Red Eye from Marks$"
sleep 2
if [ -n "$screenshot" ] && command -v import >/dev/null; then
  import -window root "$screenshot"
  echo "screenshot of the dialog: $screenshot"
elif [ -n "$screenshot" ]; then
  echo "no screenshot: ImageMagick's import is not installed"
fi
dialog=$(xdotool search --name "^Red Eye from Marks$" | head -1)
xdotool windowfocus --sync "$dialog"
xdotool key alt+o
wait_for "$work/dialog.png.done"
same_pixels "$work/dialog.png" "$work/expected.png"
echo "ok: the dialog's OK gives the command's pixels"
