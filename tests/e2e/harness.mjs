// Shared pieces of the real-client tests: a scripted OpenAI-compatible
// upstream on loopback, free ports, and a running nimbrel-service.
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import net from 'node:net';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The upstream answers chat completions. A request with "stream": true gets
// server-sent events made of `streamPieces`; every request body is recorded.
export async function startFakeUpstream({ streamPieces = ['Hello', ' world'] } = {}) {
  const seen = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      let parsed = {};
      try { parsed = JSON.parse(body); } catch { /* not JSON */ }
      if (parsed.stream) {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        let i = 0;
        const next = () => {
          if (i < streamPieces.length) {
            const chunk = { id: 'c1', object: 'chat.completion.chunk', created: 1, model: parsed.model,
              choices: [{ index: 0, delta: { content: streamPieces[i] }, finish_reason: null }] };
            res.write(`data: ${JSON.stringify(chunk)}\n\n`);
            i += 1;
            setTimeout(next, 20);
          } else {
            res.end('data: [DONE]\n\n');
          }
        };
        next();
        return;
      }
      const last = (parsed.messages ?? []).at(-1)?.content ?? '';
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: 'r1', object: 'chat.completion', created: 1, model: parsed.model ?? 'x',
        choices: [{ index: 0, message: { role: 'assistant', content: `echo: ${last}` }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 } }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, seen, url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// Resolves once `port` accepts on 127.0.0.1; fails early when `child` (if given) has exited.
export async function waitForPort(port, child = null, deadlineMs = 20000) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    if (child && child.exitCode !== null) throw new Error(`service exited early with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`port ${port} did not open`);
}

// `reuse` ({ programData, secret }) starts on the data of an earlier run.
export async function startService(extraEnv = {}, reuse = {}) {
  const exe = process.env.NIMBREL_SERVICE_EXE;
  if (!exe) throw new Error('NIMBREL_SERVICE_EXE is not set');
  const programData = reuse.programData ?? mkdtempSync(path.join(process.env.NIMBREL_TEST_SCRATCH ?? tmpdir(), 'e2e-'));
  const secret = reuse.secret ?? crypto.randomBytes(16).toString('hex');
  // A port found free may be taken before the service binds it (another
  // test's listener or an outgoing connection's local port): then the service
  // stops with "Address already in use", and it is started again on new ports.
  for (let attempt = 1; ; attempt++) {
    try {
      return await startServiceOn(exe, programData, secret, extraEnv);
    } catch (e) {
      if (attempt >= 5 || !/Address already in use/i.test(e.message)) throw e;
    }
  }
}

async function startServiceOn(exe, programData, secret, extraEnv) {
  const ports = { gateway: await freePort(), metrics: await freePort(), connect: await freePort(), local: await freePort() };
  const env = {
    PATH: process.env.PATH,
    ProgramData: programData,
    NIMBREL_LOG: 'info',
    NO_COLOR: '1',
    no_proxy: '127.0.0.1,localhost',
    NIMBREL_PROXY_BIND_ADDR: `127.0.0.1:${ports.gateway}`,
    NIMBREL_METRICS_BIND_ADDR: `127.0.0.1:${ports.metrics}`,
    NIMBREL_CONNECT_PROXY_BIND_ADDR: `127.0.0.1:${ports.connect}`,
    NIMBREL_LOCAL_API_BIND_ADDR: `127.0.0.1:${ports.local}`,
    NIMBREL_AUDIT_ENCRYPTION_SECRET: secret,
    ...extraEnv,
  };
  const child = spawn(exe, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  try {
    for (const name of ['gateway', 'metrics', 'connect', 'local']) await waitForPort(ports[name], child);
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`${e.message}\nstdout:\n${stdout}\nstderr:\n${stderr}`);
  }
  return {
    child, ports, secret, programData,
    logs: () => stdout,
    baseURL: `http://127.0.0.1:${ports.gateway}/v1`,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
      setTimeout(() => child.kill('SIGKILL'), 3000).unref();
    }),
  };
}

// Rows of the SQLite audit store, through the sqlite3 command-line tool.
export function auditRows(programData) {
  const db = path.join(programData, 'Nimbrel', 'audit.db');
  const out = execFileSync('sqlite3', ['-json', db, 'SELECT * FROM audit_events ORDER BY timestamp'], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

// base64(nonce[12] || ciphertext || tag[16]) under SHA-256(secret).
export function decryptFindings(stored, secret) {
  const raw = Buffer.from(stored, 'base64');
  const key = crypto.createHash('sha256').update(secret, 'utf8').digest();
  const nonce = raw.subarray(0, 12);
  const tag = raw.subarray(raw.length - 16);
  const ct = raw.subarray(12, raw.length - 16);
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  d.setAuthTag(tag);
  return JSON.parse(Buffer.concat([d.update(ct), d.final()]).toString('utf8'));
}
