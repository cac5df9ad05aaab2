#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer and UndefinedBehaviorSanitizer
# on, the whole tree instrumented) into build-fuzz/, and runs each for a bounded time.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     # default: 60 seconds each, every target
#
# Targets: cmd envelope provisioning websocket attachment service_json native. Each starts from
# its committed seeds (fuzz/corpus/<target>) and keeps what it finds in build-fuzz/corpus/<target>;
# a crash, leak or sanitizer report stops that target, leaves the input in
# build-fuzz/artifacts/<target>/ and makes the script fail. Expects scripts/install-deps.sh to
# have run (clang 16 and its runtime). BRIMSEL_FUZZ_JOBS bounds the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
all=(cmd envelope provisioning websocket attachment service_json native)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
jobs=${BRIMSEL_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Debian 12's clang 16 builds libstdc++ 12's std::expected but announces an older concepts level
# than the header asks for; the definition below lets the header through.
cxxflags="-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined"
sanitize="-fsanitize=fuzzer-no-link,address,undefined"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMSEL_TESTS=OFF -DBRIMSEL_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 "${launcher[@]}" \
  "-DCMAKE_C_FLAGS=$sanitize" "-DCMAKE_CXX_FLAGS=$cxxflags $sanitize" >/dev/null
cmake --build build-fuzz -j "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")

failed=()
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  artifacts=build-fuzz/artifacts/$t/
  mkdir -p "$corpus" "$artifacts"
  echo "== fuzz_$t for ${seconds}s"
  # Standard output is closed: the targets' own output (events, logs) is not the fuzzer's.
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "build-fuzz/bin/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$corpus" "fuzz/corpus/$t" 2>"build-fuzz/fuzz_$t.log"; then
    failed+=("$t")
    tail -60 "build-fuzz/fuzz_$t.log"
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "build-fuzz/fuzz_$t.log" | tr '\n' ' ' || true
  echo
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets, no finding"
