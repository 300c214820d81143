#!/usr/bin/env bash
# The policy reader beside `jq -c .` on the same synthetic 10 MB policy.
# Usage: bench/json_compare.sh <build-dir configured with -DNIMBREL_BUILD_BENCH=ON>
set -euo pipefail
build=${1:?build directory}
if ! log=$(ninja -C "$build" -j3 nimbrel_json_bench 2>&1); then
  printf '%s\n' "$log" | tail -20 >&2
  exit 1
fi
doc=$(mktemp --suffix=.json)
trap 'rm -f "$doc"' EXIT
"$build/bench/nimbrel_json_bench" --dump "$doc"
"$build/bench/nimbrel_json_bench" --benchmark_min_time=1
size=$(stat -c %s "$doc")
best=999999
for _ in 1 2 3; do
  start=$(date +%s%N)
  jq -c . "$doc" >/dev/null
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  (( ms < best )) && best=$ms
done
echo "jq -c . : ${best} ms for ${size} bytes = $(( size / 1000 / (best > 0 ? best : 1) )) MB/s (best of 3)"
