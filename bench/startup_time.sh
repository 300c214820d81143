#!/usr/bin/env bash
# Time from exec of nimbrel-service to its AI gateway accepting connections.
# "cold": a new data directory (secret provisioned, database created, CA made);
# "warm": the same directory again. Prints the median of RUNS of each.
# Usage: bench/startup_time.sh path/to/nimbrel-service [RUNS]
set -euo pipefail
exe=$(realpath "${1:?path to nimbrel-service}")
runs=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$(( (RANDOM % 20000) + 30000 ))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}

# One start: prints milliseconds until the gateway port accepts. The clock
# is bash's own and the port is tried without a subshell: a fork per look
# would add milliseconds of the shell's own to every run.
one() {
  local pd=$1 gw m c l start end pid i
  gw=$(free_port); m=$(free_port); c=$(free_port); l=$(free_port)
  start=${EPOCHREALTIME/./}
  ProgramData="$pd" NIMBREL_PROXY_BIND_ADDR=127.0.0.1:$gw NIMBREL_METRICS_BIND_ADDR=127.0.0.1:$m \
    NIMBREL_CONNECT_PROXY_BIND_ADDR=127.0.0.1:$c NIMBREL_LOCAL_API_BIND_ADDR=127.0.0.1:$l \
    "$exe" >/dev/null 2>&1 &
  pid=$!
  for ((i = 0; i < 200000; i++)); do
    if { : <>"/dev/tcp/127.0.0.1/$gw"; } 2>/dev/null; then break; fi
  done
  end=${EPOCHREALTIME/./}
  echo $(( (end - start) / 1000 ))
  kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

cold=$(for i in $(seq 1 "$runs"); do one "$work/cold-$i"; done | median)
one "$work/warm" >/dev/null
warm=$(for i in $(seq 1 "$runs"); do one "$work/warm"; done | median)
echo "start-up to gateway accepting: cold ${cold} ms, warm ${warm} ms (median of $runs)"
