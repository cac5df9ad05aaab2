#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs
# the test suite there; any sanitizer report fails the run. Expects scripts/install-deps.sh to have run.
# BRIMSEL_JOBS caps the build and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BRIMSEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBRIMSEL_TESTS=ON \
  -DBRIMSEL_SANITIZE=address,undefined -DBRIMSEL_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
cd build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 900
