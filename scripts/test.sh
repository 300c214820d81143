#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. Starts a throw-away
# PostgreSQL server on a free loopback port for the audit-store tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
scripts/setup.sh
scripts/build.sh
BUILD_DIR=$(realpath -m "${NIMBREL_BUILD_DIR:-build}")

pg_pid=""
cleanup() { if [[ -n "$pg_pid" ]]; then "$ROOT/scripts/pg-test-server.sh" stop "$BUILD_DIR/pg" || true; fi; }
trap cleanup EXIT
if url=$("$ROOT/scripts/pg-test-server.sh" start "$BUILD_DIR/pg"); then
  export NIMBREL_TEST_PG_URL="$url"
  pg_pid=started
else
  echo "test: PostgreSQL test server did not start" >&2
  exit 1
fi

cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 900
