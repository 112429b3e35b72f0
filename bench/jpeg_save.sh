#!/usr/bin/env bash
# The JPEG save on a 24 MP photo: the default (only the corrected eyes' blocks
# re-encoded) against --reencode (the whole picture encoded again). Prints the
# best wall time of RUNS runs of each, their ratio, the output size against the
# input's, and the peak memory (maximum resident set) of each.
#   bench/jpeg_save.sh [REDEYE] [RUNS]
# Makes its photo from ../shared/photos/portrait-1.jpg (or $REDEYE_SHARED_PHOTOS) (its two marked eyes),
# enlarged to 6000x3805 with grain added and saved 4:2:0 at quality 92 by
# ImageMagick's convert; skips when either is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
redeye="${1:-build/default/tools/redeye}"
runs="${2:-5}"
photo="${REDEYE_SHARED_PHOTOS:-../shared/photos}/portrait-1.jpg"
if [ ! -f "$photo" ] || ! command -v convert >/dev/null; then
  echo "jpeg_save: skipped (needs $photo and ImageMagick's convert)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert "$photo" -resize '6000x3805!' -attenuate 0.4 +noise Gaussian "$photo" -geometry +2692+1707 -composite \
  -sampling-factor 2x2 -quality 92 "$work/in.jpg"
# portrait-1's marks (248,89) and (378,92), moved with it.
marks=(--eye 2940,1796 --eye 3070,1799)

best() {  # best wall time and peak KiB of $runs runs of: redeye fix in out "$@"
  local out=$1; shift
  local time_best="" peak=0
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %M" -o "$work/time" "$redeye" fix "$work/in.jpg" "$out" "${marks[@]}" --force -q "$@" 2>/dev/null || true
    read -r seconds kib < <(tail -n 1 "$work/time")
    if [ -z "$time_best" ] || awk "BEGIN{exit !($seconds < $time_best)}"; then time_best=$seconds; fi
    if [ "$kib" -gt "$peak" ]; then peak=$kib; fi
  done
  echo "$time_best $peak"
}

read -r patch_s patch_kib < <(best "$work/patched.jpg")
read -r full_s full_kib < <(best "$work/full.jpg" --reencode)
in_size=$(stat -c %s "$work/in.jpg")
patch_size=$(stat -c %s "$work/patched.jpg")
full_size=$(stat -c %s "$work/full.jpg")
echo "photo: 6000x3805, 4:2:0, $in_size bytes"
echo "default (block patch): ${patch_s} s, peak $((patch_kib / 1024)) MiB, output $patch_size bytes ($(awk "BEGIN{printf \"%.4f\", $patch_size / $in_size}") of the input)"
echo "--reencode:            ${full_s} s, peak $((full_kib / 1024)) MiB, output $full_size bytes ($(awk "BEGIN{printf \"%.4f\", $full_size / $in_size}") of the input)"
echo "time ratio default / --reencode: $(awk "BEGIN{printf \"%.2f\", $patch_s / $full_s}")"
