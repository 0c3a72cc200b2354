#!/usr/bin/env bash
# Builds keldo twice, normally and with AddressSanitizer + UndefinedBehaviorSanitizer, and runs
# every test in both builds. KELDO_WERROR=ON (as CI sets it) makes every warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
werror=-DKELDO_WERROR=${KELDO_WERROR:-OFF}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$werror"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKELDO_SANITIZE=ON "$werror"
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
