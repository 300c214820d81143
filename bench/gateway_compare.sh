#!/usr/bin/env bash
# Requests/s at concurrency 64: through the AI gateway versus through nginx
# (proxy_pass) to the same fake upstream. Installs nginx and wrk when missing.
#   bench/gateway_compare.sh [build-dir]   (build with -DNIMBREL_BUILD_BENCH=ON)
set -euo pipefail
build="${1:-build}"
bin="$build/bench/nimbrel_gateway_bench"
[[ -x "$bin" ]] || { echo "missing $bin (configure with -DNIMBREL_BUILD_BENCH=ON)"; exit 1; }

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
if ((${#need[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

up=18080; gw=18844; ng=18845
work=$(mktemp -d)
trap 'kill $srv 2>/dev/null || true; $NGINX -p "$work" -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT

"$bin" --serve $up $gw >"$work/serve.log" 2>&1 &
srv=$!
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  upstream fake { server 127.0.0.1:$up; keepalive 64; }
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
sleep 1

python3 - "$work/post.lua" <<'PY'
import sys
text = ("Please summarise the quarterly planning notes for the team and list the open questions about the "
        "roadmap, the hiring plan and the budget review. ") * 7
body = '{"model":"gpt-4o-mini","messages":[{"role":"user","content":"%s"}]}' % text
open(sys.argv[1], "w").write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = [[%s]]\n' % body)
PY

for name in gateway:$gw nginx:$ng direct:$up; do
  port=${name#*:}
  echo "== ${name%%:*} (127.0.0.1:$port), 64 connections, 10 s"
  wrk -t4 -c64 -d10s -s "$work/post.lua" "http://127.0.0.1:$port/v1/chat/completions" | grep -E "Requests/sec|Latency|Non-2xx"
done
