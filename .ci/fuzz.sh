#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each for a bounded time,
# starting from its seed corpus. Fails on any finding. Prints every fuzzer's
# executions per second and total executions.
#   FUZZ_SECONDS  time per fuzzer (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v clang++ >/dev/null || need+=(clang)
dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
dpkg -s libpng-dev >/dev/null 2>&1 || need+=(libpng-dev)
dpkg -s libjpeg62-turbo-dev >/dev/null 2>&1 || need+=(libjpeg62-turbo-dev)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

seconds="${FUZZ_SECONDS:-60}"
build=build/fuzz

echo "== fuzz build =="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work="$build/run"
rm -rf "$work"
mkdir -p "$work"
failed=()
summary=()
for target in fuzz_params fuzz_process fuzz_engine fuzz_png fuzz_jpeg fuzz_bmp fuzz_page_requests; do
  binary="$build/fuzz/$target"
  if [ ! -x "$binary" ]; then
    if [ "$target" != fuzz_params ] && [ "$target" != fuzz_process ] && [ "$target" != fuzz_engine ] && [ ! -e tools/files/CMakeLists.txt ]; then
      echo "== $target: skipped, the command's image decoders are not in the tree =="
      continue
    fi
    echo "== $target: not built =="
    failed+=("$target")
    continue
  fi
  # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  # The decoders run with an 8 MiB image limit: no block of theirs may come near 128 MiB.
  case "$target" in
    fuzz_png|fuzz_jpeg|fuzz_bmp) malloc_limit=128 ;;
    *) malloc_limit=512 ;;
  esac
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb="$malloc_limit"
           -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/")
  dictionary="fuzz/${target#fuzz_}.dict"
  if [ -f "$dictionary" ]; then options+=(-dict="$dictionary"); fi
  echo "== $target: ${seconds}s =="
  set +e
  "$binary" "${options[@]}" "$work/$target/corpus" "fuzz/corpus/$target" >"$work/$target/log" 2>&1
  status=$?
  set -e
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$target/log" | tail -1)
  line="$target: ${rate:-?} exec/s, ${executions:-?} executions, exit $status"
  echo "$line"
  summary+=("$line")
  if [ $status -ne 0 ] || [ -n "$(ls -A "$work/$target/artifacts")" ]; then
    failed+=("$target")
    tail -n 60 "$work/$target/log"
    ls -l "$work/$target/artifacts"
  fi
done

echo "== fuzz summary =="
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings or failures in: ${failed[*]} (inputs under $work/<target>/artifacts)"
  exit 1
fi
echo "fuzz: no findings"
