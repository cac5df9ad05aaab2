#!/usr/bin/env bash
# Builds the benchmarks into build/ (with the tests, whose test network the receive benchmark
# uses) and prints one table: each figure beside the bound it is held against, measured in the
# same run. Expects scripts/install-deps.sh to have run. The figures depend on the machine and on
# what else runs on it.
#
#   bash scripts/bench.sh            # BRIMSEL_BENCH_ENVELOPES sets the receive run (default 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BRIMSEL_BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMSEL_TESTS=ON -DBRIMSEL_BENCH=ON >/dev/null
cmake --build build -j "$jobs" --target brimsel-signal bench_host bench_protocol bench_receive bench_media >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "| measured | figure | bound (how it is found) | verdict |"
echo "|---|---|---|---|"
build/bin/bench_host build/bin/brimsel-signal "$scratch/host"
build/bin/bench_receive build/bin/brimsel-signal "$scratch/receive" "${BRIMSEL_BENCH_ENVELOPES:-2000}"
build/bin/bench_protocol
build/bin/bench_media build/bin/brimsel-signal "$scratch/media"
