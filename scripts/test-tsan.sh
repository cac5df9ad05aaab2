#!/usr/bin/env bash
# Builds the tests of the layers that run many threads at once (base, the client store, the
# transport and the bridge) with ThreadSanitizer into build-tsan/ and runs them; any data race
# or other report fails the run. Only those test programs are built. Expects
# scripts/install-deps.sh to have run. BRIMSEL_JOBS caps the build and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BRIMSEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMSEL_TESTS=ON \
  -DBRIMSEL_SANITIZE=thread -DBRIMSEL_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target \
  base_test store_test web_test bridge_test orvane_test events_test envoi_test nouveau_test
cd build-tsan
# The tests of those programs carry the label "tsan"; the others were not built. The gRPC tests
# stay out: their service is the gRPC library's own server, whose threads and TLS run in libraries
# not built with ThreadSanitizer, so it reports their inner workings (our gRPC client is plain
# HTTPS through curl, which the HTTP tests cover).
TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --output-on-failure -j "$jobs" -L tsan -E '^GRPC[.]' --timeout 900
