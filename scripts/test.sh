#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. Starts a throw-away
# PostgreSQL server on a free loopback port for the audit-store tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
scripts/setup.sh
scripts/build.sh
BUILD_DIR=$(realpath -m "${NIMBREL_BUILD_DIR:-build}")

# The cluster lives under /tmp: the postgres user may not be able to reach
# the checkout (a home directory, say).
PG_DIR=$(mktemp -d /tmp/nimbrel-test-pg.XXXXXX)
chmod 755 "$PG_DIR"
pg_pid=""
cleanup() {
  if [[ -n "$pg_pid" ]]; then "$ROOT/scripts/pg-test-server.sh" stop "$PG_DIR/cluster" || true; fi
  rm -rf "$PG_DIR"
}
trap cleanup EXIT
if url=$("$ROOT/scripts/pg-test-server.sh" start "$PG_DIR/cluster"); then
  export NIMBREL_TEST_PG_URL="$url"
  pg_pid=started
else
  echo "test: PostgreSQL test server did not start" >&2
  exit 1
fi

# The sanitizer builds link the system allocator: jemalloc and the
# sanitizers' own allocators do not mix.
SAN_CONFIG=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_BUILD_TESTS=ON -DNIMBREL_USE_JEMALLOC=OFF)

# Runs the named modules' test programs of the sanitizer build in $1.
run_sanitized() {
  local dir=$1 label=$2
  shift 2
  mkdir -p "$dir/scratch"
  for m in "$@"; do
    echo "test: $m tests under $label"
    ProgramData="$dir/scratch" NIMBREL_TEST_SCRATCH="$dir/scratch" "$dir/libs/$m/nimbrel_${m}_tests" --gtest_brief=1
  done
}

TSAN_DIR=$(realpath -m "${NIMBREL_TSAN_BUILD_DIR:-build-tsan}")
cmake -S . -B "$TSAN_DIR" "${SAN_CONFIG[@]}" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
# What is shared between threads also runs under ThreadSanitizer, in a build
# of its own: the engine's snapshot, the runtime's contexts, the HTTP server
# and client, the gateway, the CONNECT proxy, the local API.
TSAN_MODULES=(inspector runtime http proxy connect_proxy local_api)
cmake --build "$TSAN_DIR" -j "$(nproc)" --target $(printf 'nimbrel_%s_tests ' "${TSAN_MODULES[@]}") \
  >"$TSAN_DIR/build.log" || { tail -50 "$TSAN_DIR/build.log"; exit 1; }
TSAN_OPTIONS="halt_on_error=1 suppressions=$ROOT/scripts/tsan-suppressions.txt" \
  run_sanitized "$TSAN_DIR" ThreadSanitizer "${TSAN_MODULES[@]}"

# What parses outside input also runs under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build of its own.
ASAN_DIR=$(realpath -m "${NIMBREL_ASAN_BUILD_DIR:-build-asan}")
ASAN_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# -O1 with line tables only: the reports keep their file:line frames at a
# fraction of the build time and memory of -O2 -g.
cmake -S . -B "$ASAN_DIR" "${SAN_CONFIG[@]}" \
  -DCMAKE_CXX_FLAGS="$ASAN_FLAGS" -DCMAKE_C_FLAGS="$ASAN_FLAGS" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
ASAN_MODULES=(json config policy runtime http proxy connect_proxy local_api file_inspector pattern storage)
cmake --build "$ASAN_DIR" -j "$(nproc)" --target $(printf 'nimbrel_%s_tests ' "${ASAN_MODULES[@]}") \
  >"$ASAN_DIR/build.log" || { tail -50 "$ASAN_DIR/build.log"; exit 1; }
ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 strict_string_checks=1" \
  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  run_sanitized "$ASAN_DIR" "AddressSanitizer and UndefinedBehaviorSanitizer" "${ASAN_MODULES[@]}"

cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 900

# Short libFuzzer runs of the targets in fuzz/ (clang, in a build of their
# own with the address and undefined-behaviour sanitizers), each over its
# committed seed corpus. A crash, leak or time-out fails the run; the input
# that caused it is left in the build directory.
FUZZ_DIR=$(realpath -m "${NIMBREL_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}")
FUZZ_SECONDS=${NIMBREL_FUZZ_SECONDS:-20}
CC=clang-16 CXX=clang++-16 cmake -S "$ROOT" -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_FUZZ=ON -DNIMBREL_USE_JEMALLOC=OFF >/dev/null
cmake --build "$FUZZ_DIR" -j "$(nproc)" --target nimbrel_fuzzers >"$FUZZ_DIR/build.log" \
  || { tail -50 "$FUZZ_DIR/build.log"; exit 1; }
# Reports name functions and lines when a symbolizer is installed.
if command -v llvm-symbolizer >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer); fi
for corpus in "$ROOT"/fuzz/corpus/*/; do
  target=$(basename "$corpus")
  echo "test: fuzzing $target for ${FUZZ_SECONDS} s"
  # New inputs go to a scratch directory; the committed corpus is only read.
  scratch="$FUZZ_DIR/corpus/$target"
  rm -rf "$scratch" && mkdir -p "$scratch"
  "$FUZZ_DIR/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$FUZZ_DIR/crash-$target-" -print_final_stats=1 "$scratch" "$corpus" \
    >"$FUZZ_DIR/fuzz-$target.log" 2>&1 || { tail -60 "$FUZZ_DIR/fuzz-$target.log"; exit 1; }
done
