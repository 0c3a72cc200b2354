#!/usr/bin/env bash
# Usage: fuzz/run.sh [SECONDS]
# Builds the libFuzzer targets with clang into build-fuzz/ and runs every target for SECONDS
# seconds (default 60), all at the same time, each on a scratch copy of its checked-in corpus
# (which therefore never grows). Exits 1 when any target reports a finding: a crash, a sanitizer
# report, a leak, a time-out or too much memory. The input that shows it is kept as
# build-fuzz/artifacts/<target>-crash-* (or leak-, timeout-, oom-), the log as
# build-fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
jobs=$(nproc 2>/dev/null || echo 2)
mapfile -t targets < fuzz/targets.txt

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELDO_BUILD_FUZZERS=ON -DKELDO_BUILD_TESTS=OFF -DKELDO_WERROR="${KELDO_WERROR:-OFF}"
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/keldo-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p build-fuzz/artifacts build-fuzz/logs "$scratch/tmp"

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$scratch/corpus/$target"
  cp -R "fuzz/corpus/$target/." "$scratch/corpus/$target/"
  # The targets work in a directory of their own under TMPDIR; absolute paths, since they
  # change into it.
  TMPDIR="$scratch/tmp" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$root/build-fuzz/fuzz/$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -dict="$root/fuzz/keldo.dict" \
      -artifact_prefix="$root/build-fuzz/artifacts/$target-" \
      "$scratch/corpus/$target" >"build-fuzz/logs/$target.log" 2>&1 &
  pids+=($!)
done

passed=0
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/logs/$target.log" |
           grep -o '[0-9]*$' || true)
    echo "fuzz $target: no finding in ${seconds}s (${runs:-?} inputs)"
  else
    failed=$((failed + 1))
    echo "fuzz $target: FINDING (log: build-fuzz/logs/$target.log)"
    tail -n 60 "build-fuzz/logs/$target.log"
    ls build-fuzz/artifacts/"$target"-* 2>/dev/null || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
