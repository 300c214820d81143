#!/usr/bin/env bash
# Installs every Debian package that building, running and testing needs.
# Idempotent: when everything is present it installs nothing and prints nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl jq sqlite3
  libboost1.81-dev libboost-url1.81-dev
  libfmt-dev libcurl4-openssl-dev libssl-dev libre2-dev libicu-dev
  libsqlite3-dev libpq-dev libpoppler-cpp-dev zlib1g-dev libzstd-dev libpugixml-dev libbrotli-dev
  libpng-dev libjpeg-dev libtiff-dev libwebp-dev libgif-dev
  libgtest-dev libgmock-dev libbenchmark-dev libpcre2-dev libjemalloc-dev
  postgresql nodejs prometheus
  chromium libnss3-tools tinyproxy ca-certificates
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Real-client and browser test packages, pinned and checksummed by the
# committed lock file; installed again whenever the lock file changes.
e2e="$(dirname "$0")/../tests/e2e"
if [[ -f "$e2e/package-lock.json" ]]; then
  want=$(sha256sum "$e2e/package-lock.json" | cut -d' ' -f1)
  have=$(cat "$e2e/node_modules/.nimbrel-lock-sha256" 2>/dev/null || true)
  if [[ "$want" != "$have" ]]; then
    if ! command -v npm >/dev/null; then
      ${SUDO:-} apt-get install -y -qq --no-install-recommends npm >/dev/null
    fi
    (cd "$e2e" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$want" >"$e2e/node_modules/.nimbrel-lock-sha256"
  fi
fi
