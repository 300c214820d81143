#!/usr/bin/env bash
# The local API as the service runs it (audit store on: SQLite in its data
# directory, real detectors):
#   - wrk against POST /ui/inspect with prompts of 200 B, 10 KB and 1 MB
#     (requests/s and latency percentiles; CONNS connections, THREADS threads);
#   - latency of admitted POST /v1/inspect, which also passes the extension
#     guard and writes an audit event: the rate limit admits 300 requests a
#     minute, so one window's worth is sent over one keep-alive connection and
#     only the 200 answers are timed (p50/p99).
#   bench/local_api_compare.sh [build-dir]      SECONDS_EACH=10 CONNS=16 THREADS=4
set -euo pipefail
build="${1:-build}"
exe=$(realpath "$build/apps/service/nimbrel-service")
[[ -x "$exe" ]] || { echo "missing $exe (build the nimbrel-service target)"; exit 1; }
secs=${SECONDS_EACH:-10}
conns=${CONNS:-16}
threads=${THREADS:-4}

if ! command -v wrk >/dev/null; then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends wrk >/dev/null
fi

free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$(( (RANDOM % 20000) + 30000 ))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}

work=$(mktemp -d)
svc_pid=""
cleanup() {
  [[ -n "$svc_pid" ]] && kill "$svc_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

origin="chrome-extension://nimbrelbench"
local_port=$(free_port)
ProgramData="$work" NO_COLOR=1 NIMBREL_LOG=warn \
  NIMBREL_PROXY_BIND_ADDR="127.0.0.1:$(free_port)" NIMBREL_METRICS_BIND_ADDR="127.0.0.1:$(free_port)" \
  NIMBREL_CONNECT_PROXY_BIND_ADDR="127.0.0.1:$(free_port)" NIMBREL_LOCAL_API_BIND_ADDR="127.0.0.1:$local_port" \
  NIMBREL_EXTENSION_ORIGINS="$origin" NIMBREL_AUDIT_ENCRYPTION_SECRET="bench-audit-secret" \
  "$exe" >"$work/service.log" 2>&1 &
svc_pid=$!
for _ in $(seq 1 200); do
  curl -s -o /dev/null "http://127.0.0.1:$local_port/v1/status" && break
  sleep 0.05
done
base="http://127.0.0.1:$local_port"

# A prompt of $1 bytes: ordinary words with one access key near the end, so
# every scan finds and redacts something.
prompt_json() {
  python3 - "$1" <<'PY'
import json, sys
n = int(sys.argv[1])
words = "Please summarise the quarterly planning notes for the team and list the open questions. "
key = " The key is AKIAIOSFODNN7EXAMPLE."
text = (words * (n // len(words) + 1))[: max(0, n - len(key))] + key
print(json.dumps({"text": text[:n] if n >= len(key) else text, "domain": "chat.example"}))
PY
}

echo "POST /ui/inspect, wrk ${threads} threads, ${conns} connections, ${secs}s each"
for size in 200 10240 1048576; do
  prompt_json "$size" >"$work/body.json"
  cat >"$work/post.lua" <<LUA
local f = io.open("$work/body.json", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
local non200 = 0
response = function(status, headers, body) if status ~= 200 then non200 = non200 + 1 end end
LUA
  c=$conns; ((size >= 1048576)) && c=$(( conns < 4 ? conns : 4 ))
  out=$(wrk -t"$threads" -c"$c" -d"${secs}s" --latency -s "$work/post.lua" "$base/ui/inspect")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errs=$(grep -Eo 'Non-2xx or 3xx responses: [0-9]+' <<<"$out" || true)
  printf '  %8s B  %10s req/s  p50 %8s  p99 %8s  (%d conns)%s\n' "$size" "$rps" "$p50" "$p99" "$c" "${errs:+  $errs}"
done

echo "POST /v1/inspect admitted (guard + audit insert), one connection, 300 requests"
node - "$local_port" "$origin" <<'JS'
const http = require('node:http');
const [port, origin] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const body = JSON.stringify({ text: 'Can you check why my upload script fails? It uses the access key AKIAIOSFODNN7EXAMPLE.', domain: 'chat.example' });
function once() {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/v1/inspect', agent,
      headers: { Origin: origin, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, us: Number(process.hrtime.bigint() - t0) / 1000 }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
(async () => {
  const admitted = [];
  let refused = 0;
  for (let i = 0; i < 300; i += 1) {
    const r = await once();
    if (r.status === 200) admitted.push(r.us); else refused += 1;
  }
  admitted.sort((a, b) => a - b);
  const at = (q) => admitted[Math.min(admitted.length - 1, Math.floor(admitted.length * q))];
  console.log(`  ${admitted.length} admitted, ${refused} refused  p50 ${at(0.5).toFixed(0)} us  p99 ${at(0.99).toFixed(0)} us  max ${admitted.at(-1).toFixed(0)} us`);
  agent.destroy();
})();
JS
