#!/usr/bin/env bash
# storage_pgbench.sh [URL] [SECONDS]
# pgbench with the audit store's own INSERT (same table, indexes and column
# values, a sealed-findings text of the same size) at 1 and 5 clients, on the
# server that storage_bench measured (default: NIMBREL_BENCH_PG_URL, else
# NIMBREL_TEST_PG_URL). Prints the transactions per second of each run.
set -euo pipefail
url=${1:-${NIMBREL_BENCH_PG_URL:-${NIMBREL_TEST_PG_URL:?give a PostgreSQL URL or set NIMBREL_BENCH_PG_URL}}}
secs=${2:-10}
db="nimbrel_pgbench_$$"
base="${url%%\?*}"
dburl="${base%/*}/$db"
workdir=$(mktemp -d)
cleanup() { psql "$url" -qc "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true; rm -rf "$workdir"; }
trap cleanup EXIT
psql "$url" -qc "CREATE DATABASE $db"
psql "$dburl" -q <<'SQL'
CREATE TABLE IF NOT EXISTS audit_events (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, timestamp TEXT NOT NULL, event_type TEXT NOT NULL, action_taken TEXT NOT NULL, app_name TEXT NOT NULL, domain TEXT NOT NULL, user_identity TEXT NOT NULL, findings_encrypted TEXT NOT NULL, finding_count INTEGER NOT NULL, synced INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_audit_events_tenant_timestamp ON audit_events(tenant_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_events_tenant_synced ON audit_events(tenant_id, synced);
SQL
# (pgbench reads ":name" as a variable, so the time's colons come from chr(58).)
# Two findings sealed: 12 + ~246 + 16 bytes, base64.
blob=$(head -c 274 /dev/urandom | base64 -w0)
cat > "$workdir/insert.sql" <<SQL
INSERT INTO audit_events (id, tenant_id, timestamp, event_type, action_taken, app_name, domain, user_identity, findings_encrypted, finding_count) VALUES (gen_random_uuid()::text, 'bench', translate(to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24~MI~SS.US"+00~00"'), '~', chr(58)), 'request', 'Redact', 'unknown', 'api.openai.com', 'unknown', '$blob', 2);
SQL
for clients in 1 5; do
  tps=$(pgbench -n -M prepared -f "$workdir/insert.sql" -c "$clients" -j "$clients" -T "$secs" "$dburl" 2>/dev/null |
        sed -n 's/^tps = \([0-9.]*\).*/\1/p')
  echo "pgbench INSERT clients=$clients: $tps tps"
done
