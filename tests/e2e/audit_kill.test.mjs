// An answered request is an audited request: the service is killed (SIGKILL)
// while five writers post, and after a restart every request that got its
// answer has its audit row. Runs on SQLite, and on PostgreSQL when
// NIMBREL_TEST_PG_URL names the test server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { startFakeUpstream, startService, auditRows, decryptFindings } from './harness.mjs';

const WRITERS = 5;
const KILL_AFTER_ANSWERS = 60;

// An access key unique to each request, so its audit row can be found by the
// snippet of its finding.
const keyFor = (writer, n) => `AKIAQZX${writer}${String(n).padStart(12, '0')}`;

async function postUntilKilled(service) {
  const answered = new Set();
  let stop = false;
  let killed;
  const killedNow = new Promise((resolve) => { killed = resolve; });
  const writer = async (w) => {
    for (let n = 0; !stop && n < 100000; n += 1) {
      const key = keyFor(w, n);
      try {
        const res = await fetch(`${service.baseURL}/chat/completions`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ model: 'gpt-4o-mini', messages: [{ role: 'user', content: `deploy with ${key} today` }] }),
          signal: AbortSignal.timeout(10000),
        });
        await res.arrayBuffer();
        if (res.status !== 200) throw new Error(`status ${res.status}`);
        answered.add(key);
      } catch {
        return; // the service is gone
      }
      if (answered.size >= KILL_AFTER_ANSWERS && !stop) {
        stop = true;
        service.child.kill('SIGKILL');
        killed();
      }
    }
  };
  await Promise.all([...Array(WRITERS).keys()].map(writer));
  await Promise.race([killedNow, new Promise((r) => setTimeout(r, 1000))]);
  if (service.child.exitCode === null && service.child.signalCode === null) {
    await new Promise((resolve) => { service.child.once('exit', resolve); service.child.kill('SIGKILL'); });
  }
  return answered;
}

function auditedKeys(findingsColumn, secret) {
  const keys = new Set();
  for (const stored of findingsColumn) for (const f of decryptFindings(stored, secret)) keys.add(f.snippet);
  return keys;
}

async function killAndRestart(env, readFindings) {
  const upstream = await startFakeUpstream();
  try {
    const first = await startService({ NIMBREL_UPSTREAM_BASE_URL: upstream.url, ...env });
    const answered = await postUntilKilled(first);
    assert.ok(answered.size >= KILL_AFTER_ANSWERS, `only ${answered.size} requests were answered`);
    assert.equal(first.child.signalCode, 'SIGKILL');

    const second = await startService({ NIMBREL_UPSTREAM_BASE_URL: upstream.url, ...env },
      { programData: first.programData, secret: first.secret });
    try {
      const audited = auditedKeys(readFindings(first.programData), first.secret);
      const missing = [...answered].filter((k) => !audited.has(k));
      assert.deepEqual(missing, [], `${missing.length} of ${answered.size} answered requests have no audit row`);
    } finally {
      await second.stop();
    }
  } finally {
    await upstream.close();
  }
}

test('every answered request is audited after a SIGKILL (SQLite)', async () => {
  await killAndRestart({}, (programData) => auditRows(programData).map((r) => r.findings_encrypted));
});

test('every answered request is audited after a SIGKILL (PostgreSQL)', async (t) => {
  const server = process.env.NIMBREL_TEST_PG_URL;
  if (!server) {
    t.skip('NIMBREL_TEST_PG_URL is not set: no PostgreSQL test server');
    return;
  }
  const db = `nimbrel_e2e_${crypto.randomBytes(6).toString('hex')}`;
  const url = new URL(server);
  const psql = (database, sql) => {
    url.pathname = `/${database}`;
    return execFileSync('psql', ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-d', url.toString(), '-c', sql],
      { encoding: 'utf8' });
  };
  const admin = url.pathname.slice(1) || 'postgres';
  psql(admin, `CREATE DATABASE ${db}`);
  try {
    url.pathname = `/${db}`;
    const location = url.toString();
    await killAndRestart({ NIMBREL_AUDIT_DB_PATH: location },
      () => psql(db, 'SELECT findings_encrypted FROM audit_events').split('\n').filter(Boolean));
  } finally {
    psql(admin, `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`);
  }
});
