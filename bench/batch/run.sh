#!/usr/bin/env bash
# The batch bench: `redeye batch` over COUNT generated flash photos of
# WIDTH x HEIGHT pixels (default 40 photos of 4000 x 3000, 12 MP, JPEG).
#
#   bench/batch/run.sh [COUNT [WIDTH HEIGHT]]
#
# Measures the time of each photo fixed alone (one `redeye fix` per photo, one
# after the other), then the wall time and peak memory of `redeye batch -j N`
# (N = the cores) and of `redeye batch -j 1` over the same list, and prints
# the figures: the -j N wall time against the ideal (total single-photo time
# / cores; the goal is at most 1.3 times it), and the peak resident memory of
# each run. The batch outputs of -j N and -j 1 are compared byte for byte.
# Work files go to $REDEYE_BENCH_DIR (default a fresh folder under /tmp).
set -euo pipefail
count=${1:-40}
width=${2:-4000}
height=${3:-3000}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${REDEYE_BUILD_DIR:-$root/build/default}
work=${REDEYE_BENCH_DIR:-$(mktemp -d /tmp/redeye-batch-bench-XXXXXX)}
cores=$(nproc)

cmake --preset default -S "$root" >/dev/null
cmake --build "$build" -j"$cores" --target redeye_tool redeye_bench_photos >/dev/null
tool=$build/tools/redeye
mkdir -p "$work/photos"
if [ ! -f "$work/photos/marks.csv" ] || [ "$(ls "$work/photos" | grep -c '\.jpg$')" != "$count" ]; then
  rm -f "$work/photos"/*
  "$build/tools/redeye_bench_photos" "$work/photos" "$count" "$width" "$height"
fi

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Each photo alone, one after the other.
rm -rf "$work/single" && mkdir -p "$work/single"
total=0
for photo in "$work"/photos/*.jpg; do
  name=$(basename "$photo")
  eyes=()
  while IFS=, read -r path x y; do
    [ "$path" = "$name" ] && eyes+=(--eye "$x,$y")
  done < "$work/photos/marks.csv"
  start=$(now)
  "$tool" fix "$photo" "$work/single/$name" "${eyes[@]}" -q 2>/dev/null || [ $? -eq 1 ]
  end=$(now)
  total=$(awk -v t="$total" -v d="$(elapsed "$start" "$end")" 'BEGIN { printf "%.3f", t + d }')
done

# The batch, all cores and one. GNU time's %e is the wall time, %M the peak resident set in KB.
measure() {  # jobs folder -> "seconds kilobytes"
  rm -rf "$2"
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$tool" batch "$work/photos/marks.csv" --out-dir "$2" -j "$1" -q ||
    [ $? -eq 1 ]
  cat "$work/time.txt"
}
load=$(cut -d' ' -f1 /proc/loadavg)
read -r wallAll peakAll < <(measure "$cores" "$work/batch-all")
read -r wallOne peakOne < <(measure 1 "$work/batch-one")
same=yes
diff -rq "$work/batch-all" "$work/batch-one" >/dev/null || same=NO

awk -v n="$count" -v w="$width" -v h="$height" -v cores="$cores" -v total="$total" -v wall="$wallAll" \
    -v peak="$peakAll" -v wallOne="$wallOne" -v peakOne="$peakOne" -v same="$same" -v load="$load" 'BEGIN {
  ideal = total / cores
  printf "photos                      %d of %dx%d (%.1f MP), JPEG\n", n, w, h, w * h / 1e6
  printf "cores                       %d (load average %s before the batches)\n", cores, load
  printf "single-photo fix, total     %.2f s (%.3f s a photo)\n", total, total / n
  printf "ideal (total / cores)       %.2f s\n", ideal
  printf "batch -j %-2d wall time       %.2f s = %.2f x ideal (goal at most 1.30)\n", cores, wall, wall / ideal
  printf "batch -j %-2d peak memory     %.0f MB\n", cores, peak / 1024
  printf "batch -j 1  wall time       %.2f s (-j %d = %.2f x its share per core)\n", wallOne, cores, wall / (wallOne / cores)
  printf "batch -j 1  peak memory     %.0f MB\n", peakOne / 1024
  printf "-j %d and -j 1 outputs       %s\n", cores, (same == "yes" ? "identical" : "DIFFERENT")
}'
