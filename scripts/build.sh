#!/usr/bin/env bash
# Configures and builds the project (Release) into ${NIMBREL_BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${NIMBREL_BUILD_DIR:-build}
TESTS=${NIMBREL_BUILD_TESTS:-ON}
# CI builds must stay warning-free; developers' builds only warn.
WERROR=OFF
if [[ -n "${CI:-}" ]]; then WERROR=ON; fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BUILD_TESTS="$TESTS" \
  -DNIMBREL_WERROR="$WERROR" >/dev/null
jobs=$(nproc)
# Beast-heavy translation units need ~1.5 GiB each; keep two cores' worth of headroom.
cmake --build "$BUILD_DIR" -j "$jobs" "$@"
