#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A warning fails the build: the tree, tests included, stays clean.
bash scripts/build.sh -DBRIMSEL_TESTS=ON -DBRIMSEL_WERROR=ON
jobs=$(nproc 2>/dev/null || echo 2)
cd build
ctest --output-on-failure -j "$jobs" --timeout 600
