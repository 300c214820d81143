#!/usr/bin/env bash
# The AI gateway as users run it, side by side with nginx: nimbrel-service on
# its defaults (audit store on: SQLite in its data directory) and nginx
# proxy_pass, both in front of the same nginx "return 200" fake upstream.
# With NIMBREL_BENCH_PG_URL set, a second service keeps its audit store on
# that PostgreSQL server instead (a database of its own, dropped at the end).
#
# Requests/s: wrk, 4 threads, 64 connections, a 1 KiB chat POST. Latency: one
# connection (Python's http.client, each request timed), p50/p99, minus the
# fake upstream's own. Other work on the
# machine skews single runs, so the set-ups take turns in ROUNDS interleaved
# rounds (order rotated each round) and the medians are printed.
#   bench/gateway_compare.sh [build-dir]      ROUNDS=3 SECONDS_EACH=10
set -euo pipefail
build="${1:-build}"
exe=$(realpath "$build/apps/service/nimbrel-service")
[[ -x "$exe" ]] || { echo "missing $exe (build the nimbrel-service target)"; exit 1; }
rounds=${ROUNDS:-3}
secs=${SECONDS_EACH:-10}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
if ((${#need[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$(( (RANDOM % 20000) + 30000 ))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}

work=$(mktemp -d)
pids=()
pg_db=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  $NGINX -p "$work" -c "$work/nginx.conf" -s stop 2>/dev/null || true
  if [[ -n "$pg_db" ]]; then psql -X -q -d "$NIMBREL_BENCH_PG_URL" -c "DROP DATABASE IF EXISTS $pg_db WITH (FORCE)" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

up=$(free_port); ng=$(free_port)
answer='{"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"The meeting is moved to Thursday at ten; the agenda stays the same."},"finish_reason":"stop"}]}'
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  upstream fake { server 127.0.0.1:$up; keepalive 64; }
  server {
    listen 127.0.0.1:$up;
    client_max_body_size 25m;
    location / { default_type application/json; return 200 '$answer'; }
  }
  server {
    listen 127.0.0.1:$ng;
    client_max_body_size 25m;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
$NGINX -p "$work" -c "$work/nginx.conf"

# One service on its defaults; only the listening addresses and the upstream
# are set. Extra variables (the PostgreSQL store) come as arguments. Sets
# `started` to its gateway port.
start_service() {
  local name=$1; shift
  local gw m c l pd="$work/$name"
  gw=$(free_port); m=$(free_port); c=$(free_port); l=$(free_port)
  mkdir -p "$pd"
  env ProgramData="$pd" NIMBREL_UPSTREAM_BASE_URL="http://127.0.0.1:$up" NIMBREL_PROXY_BIND_ADDR=127.0.0.1:$gw \
    NIMBREL_METRICS_BIND_ADDR=127.0.0.1:$m NIMBREL_CONNECT_PROXY_BIND_ADDR=127.0.0.1:$c \
    NIMBREL_LOCAL_API_BIND_ADDR=127.0.0.1:$l NO_COLOR=1 "$@" "$exe" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do
    if (exec 3<>/dev/tcp/127.0.0.1/$gw) 2>/dev/null; then break; fi
    sleep 0.05
  done
  if grep -q "failed to open audit database" "$work/$name.log"; then
    echo "$name: the audit store did not open:"; cat "$work/$name.log"; exit 1
  fi
  started=$gw
}

declare -A port
port[direct]=$up
port[nginx]=$ng
start_service sqlite; port[sqlite]=$started
setups=(sqlite nginx direct)
if [[ -n "${NIMBREL_BENCH_PG_URL:-}" ]]; then
  pg_db="nimbrel_bench_$RANDOM$RANDOM"
  psql -X -q -d "$NIMBREL_BENCH_PG_URL" -c "CREATE DATABASE $pg_db" >/dev/null
  pg_url=$(python3 -c 'import sys,urllib.parse as u; p=u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/"+sys.argv[2])))' "$NIMBREL_BENCH_PG_URL" "$pg_db")
  start_service postgres NIMBREL_AUDIT_DB_PATH="$pg_url"; port[postgres]=$started
  setups=(sqlite postgres nginx direct)
fi

python3 - "$work/post.lua" <<'PY'
import sys
text = ("Please summarise the quarterly planning notes for the team and list the open questions about the "
        "roadmap, the hiring plan and the budget review. ") * 7
body = '{"model":"gpt-4o-mini","messages":[{"role":"user","content":"%s"}]}' % text
open(sys.argv[1], "w").write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = [[%s]]\n' % body)
open(sys.argv[1].replace("post.lua", "body.json"), "w").write(body)
PY

# Latency at one connection: each request timed on its own, one after the
# other for the given seconds; prints p50 and p99 in ms. (wrk's figures at one
# connection do not add up here: its mean latency times its request count
# came to nearly twice the run's length.)
cat >"$work/latency.py" <<'PY'
import http.client, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
body = open(sys.argv[3], "rb").read()
conn = http.client.HTTPConnection("127.0.0.1", port)
times = []
end = time.monotonic() + secs
while time.monotonic() < end:
    t = time.perf_counter()
    conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
    answer = conn.getresponse()
    answer.read()
    times.append((time.perf_counter() - t) * 1000)
    if answer.status != 200:
        sys.exit("answer %d" % answer.status)
times.sort()
print("%.3f %.3f" % (times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]))
PY
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for r in $(seq 1 "$rounds"); do
  n=${#setups[@]}
  for i in $(seq 0 $((n - 1))); do
    s=${setups[$(( (i + r) % n ))]}
    url="http://127.0.0.1:${port[$s]}/v1/chat/completions"
    out=$(wrk -t4 -c64 -d"${secs}s" -s "$work/post.lua" "$url")
    if grep -q "Non-2xx" <<<"$out"; then echo "$s: non-2xx answers:"; echo "$out"; fi
    awk '/Requests\/sec/ {print $2}' <<<"$out" >>"$work/$s.rps"
    read -r p50 p99 < <(python3 "$work/latency.py" "${port[$s]}" "$(( secs / 2 > 1 ? secs / 2 : 2 ))" "$work/body.json")
    echo "$p50" >>"$work/$s.p50"; echo "$p99" >>"$work/$s.p99"
  done
done

echo "nimbrel-service on its defaults, audit store on ($(realpath "$work")/sqlite/Nimbrel/audit.db)"
[[ -n "$pg_db" ]] && echo "second service: audit store on PostgreSQL (database $pg_db)"
echo "wrk -t4 -c64 ${secs}s per run, 1 KiB chat POST; latency at 1 connection (Python http.client, each request timed); medians of $rounds interleaved rounds"
nginx_rps=$(median <"$work/nginx.rps")
d50=$(median <"$work/direct.p50"); d99=$(median <"$work/direct.p99")
printf '%-22s %12s %10s %14s %14s\n' "set-up" "requests/s" "÷ nginx" "added p50 ms" "added p99 ms"
for s in "${setups[@]}"; do
  rps=$(median <"$work/$s.rps"); p50=$(median <"$work/$s.p50"); p99=$(median <"$work/$s.p99")
  label=$s; [[ $s == sqlite ]] && label="service (SQLite)"; [[ $s == postgres ]] && label="service (PostgreSQL)"
  [[ $s == nginx ]] && label="nginx proxy_pass"; [[ $s == direct ]] && label="fake upstream alone"
  awk -v l="$label" -v r="$rps" -v n="$nginx_rps" -v a="$p50" -v b="$p99" -v c="$d50" -v d="$d99" -v s="$s" \
    'BEGIN { if (s == "direct") printf "%-22s %12.0f %10s %14s %14s\n", l, r, "-", "-", "-";
             else printf "%-22s %12.0f %10.3f %+14.2f %+14.2f\n", l, r, r / n, a - c, b - d }'
done
# Proof that the store was on: the rows it wrote.
if command -v sqlite3 >/dev/null; then
  echo "audit rows written, SQLite: $(sqlite3 "$work/sqlite/Nimbrel/audit.db" 'SELECT COUNT(*) FROM audit_events')"
fi
if [[ -n "$pg_db" ]]; then
  echo "audit rows written, PostgreSQL: $(psql -X -q -A -t -d "$pg_url" -c 'SELECT COUNT(*) FROM audit_events')"
fi
