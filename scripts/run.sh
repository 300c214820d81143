#!/usr/bin/env bash
# Sets up, builds (Release) and starts the agent service on its defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
NIMBREL_BUILD_TESTS=OFF NIMBREL_BUILD_DIR=${NIMBREL_BUILD_DIR:-build-release} scripts/build.sh --target nimbrel-service
export NIMBREL_LOG=${NIMBREL_LOG:-info}
exec "${NIMBREL_BUILD_DIR:-build-release}/apps/service/nimbrel-service"
