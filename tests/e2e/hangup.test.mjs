// Clients that hang up at every stage of a request, on each of the four
// listeners, never take the service down: after each hang-up it still answers,
// and after a few hundred random ones under load its descriptors are back to
// their count before.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import net from 'node:net';
import { readdirSync } from 'node:fs';
import { startService } from './harness.mjs';

const ORIGIN = 'chrome-extension://nimbrelhangup';
const BIG = 'lorem ipsum dolor sit amet '.repeat(8000); // over 200 KiB: inspection takes a while

let svc;
let upstream;
let upstreamRequests = 0;
const upstreamWaiters = [];

// Answers after a short pause; /big answers 4 MiB, so its answer is still
// being written when the client goes. Every connection is closed after its
// answer, so the gateway keeps none open once the load is over; a tunnel's
// connection that never sends a whole request is closed within a second or
// two (a tunnel ends when both of its sides have).
async function startUpstream() {
  const server = createServer({ headersTimeout: 1000, requestTimeout: 2000, connectionsCheckingInterval: 250 }, (req, res) => {
    req.resume();
    req.on('end', () => {
      upstreamRequests += 1;
      upstreamWaiters.splice(0).forEach((w) => w());
      setTimeout(() => {
        const big = req.url.includes('big');
        const body = big ? 'x'.repeat(4 << 20)
          : JSON.stringify({ id: 'r', object: 'chat.completion', created: 1, model: 'm',
            choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }] });
        res.writeHead(200, { 'content-type': big ? 'text/plain' : 'application/json', connection: 'close' });
        res.end(body);
      }, 20);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, port: server.address().port };
}

const nextUpstreamRequest = () => new Promise((r) => upstreamWaiters.push(r));

function head(method, target, port, fields = {}, length = 0) {
  const lines = [`${method} ${target} HTTP/1.1`, `Host: 127.0.0.1:${port}`];
  for (const [k, v] of Object.entries(fields)) lines.push(`${k}: ${v}`);
  if (length) lines.push(`Content-Length: ${length}`);
  return `${lines.join('\r\n')}\r\n\r\n`;
}

const chat = (content) => JSON.stringify({ model: 'm', messages: [{ role: 'user', content }] });
const inspect = (text) => JSON.stringify({ text, domain: 'chat.example.com' });

// Each stage: what the client sends, and when it hangs up: 'sent' (as soon as
// its bytes are written), 'first-byte' (once the answer starts), 'upstream'
// (once the upstream has the request) or a number of milliseconds.
function stages() {
  const g = svc.ports.gateway;
  const l = svc.ports.local;
  const json = { 'Content-Type': 'application/json' };
  const ext = { Origin: ORIGIN, 'Content-Type': 'application/json' };
  const big = chat(BIG);
  const small = chat('hello');
  return [
    { name: 'gateway: head being read', port: g, send: 'POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Le', at: 'sent' },
    { name: 'gateway: body being read', port: g, send: head('POST', '/v1/chat/completions', g, json, big.length) + big.slice(0, 1000), at: 'sent' },
    { name: 'gateway: inspection on the blocking pool', port: g, send: head('POST', '/v1/chat/completions', g, json, big.length) + big, at: 'sent' },
    { name: 'gateway: audit insert', port: g, send: head('POST', '/v1/chat/completions', g, json, small.length) + small, at: 2 },
    { name: 'gateway: upstream called', port: g, send: head('POST', '/v1/chat/completions', g, json, small.length) + small, at: 'upstream' },
    { name: 'gateway: answer being written', port: g, send: head('POST', '/v1/big', g, json, small.length) + small, at: 'first-byte' },
    { name: 'local API: head being read', port: l, send: 'POST /v1/inspect HTTP/1.1\r\nOrig', at: 'sent' },
    { name: 'local API: body being read', port: l, send: head('POST', '/v1/inspect', l, ext, inspect(BIG).length) + inspect(BIG).slice(0, 500), at: 'sent' },
    { name: 'local API: inspection on the blocking pool', port: l, send: head('POST', '/v1/inspect', l, ext, inspect(BIG).length) + inspect(BIG), at: 'sent' },
    { name: 'local API: heartbeat', port: l, send: head('POST', '/v1/extension-heartbeat', l, ext, 2) + '{}', at: 'sent' },
    { name: 'local API: status page', port: l, send: head('GET', '/ui/status', l), at: 'sent' },
    { name: 'local API: answer being written', port: l, send: head('POST', '/v1/inspect', l, ext, inspect(BIG).length) + inspect(BIG), at: 'first-byte' },
    { name: 'metrics: head being read', port: svc.ports.metrics, send: 'GET /metr', at: 'sent' },
    { name: 'metrics: answer being prepared', port: svc.ports.metrics, send: head('GET', '/metrics', svc.ports.metrics), at: 'sent' },
    { name: 'metrics: answer being written', port: svc.ports.metrics, send: head('GET', '/metrics', svc.ports.metrics), at: 'first-byte' },
    { name: 'CONNECT proxy: head being read', port: svc.ports.connect, send: `CONNECT 127.0.0.1:${upstream.port} HTTP/1.1\r\nHo`, at: 'sent' },
    { name: 'CONNECT proxy: upstream being reached', port: svc.ports.connect, send: `CONNECT 127.0.0.1:${upstream.port} HTTP/1.1\r\nHost: 127.0.0.1:${upstream.port}\r\n\r\n`, at: 'sent' },
    { name: 'CONNECT proxy: tunnel relaying', port: svc.ports.connect,
      send: `CONNECT 127.0.0.1:${upstream.port} HTTP/1.1\r\nHost: 127.0.0.1:${upstream.port}\r\n\r\n${head('POST', '/big', upstream.port, json, small.length)}${small}`,
      at: 'first-byte' },
  ];
}

// Runs one stage and hangs up as it says (abruptly, with a reset when `reset`).
function hangUp(stage, { delay = null, reset = false } = {}) {
  return new Promise((resolve) => {
    const s = net.connect(stage.port, '127.0.0.1');
    const end = () => {
      if (s.destroyed) return;
      if (reset) s.resetAndDestroy(); else s.destroy();
      resolve();
    };
    s.on('error', () => resolve());
    s.on('close', () => resolve());
    const at = delay ?? stage.at;
    s.once('connect', () => {
      if (at === 'upstream') nextUpstreamRequest().then(end);
      if (at === 'first-byte') s.once('data', end);
      s.write(stage.send, () => {
        if (at === 'sent') end();
        if (typeof at === 'number') setTimeout(end, at);
      });
    });
    setTimeout(end, 10000).unref();
  });
}

async function answers() {
  assert.equal(svc.child.exitCode, null, `the service ended:\n${svc.logs()}`);
  const r = await fetch(`http://127.0.0.1:${svc.ports.metrics}/metrics`);
  assert.equal(r.status, 200);
  await r.text();
  const s = await fetch(`http://127.0.0.1:${svc.ports.local}/v1/inspect`, {
    method: 'POST', headers: { Origin: ORIGIN, 'Content-Type': 'application/json' }, body: inspect('hi'),
  });
  assert.ok(s.status === 200 || s.status === 429, `local API answered ${s.status}`);
  await s.text();
}

const openDescriptors = () => readdirSync(`/proc/${svc.child.pid}/fd`).length;

before(async () => {
  upstream = await startUpstream();
  svc = await startService({
    NIMBREL_UPSTREAM_BASE_URL: `http://127.0.0.1:${upstream.port}`,
    NIMBREL_EXTENSION_ORIGINS: ORIGIN,
  });
});

after(async () => {
  await svc?.stop();
  await new Promise((r) => upstream?.server.close(r));
});

test('a hang-up at each stage of each listener leaves the service answering', async () => {
  for (const stage of stages()) {
    for (const reset of [false, true]) {
      await hangUp(stage, { reset });
      await answers().catch((e) => { throw new Error(`${stage.name}${reset ? ' (reset)' : ''}: ${e.message}`); });
    }
  }
});

test('a few hundred random hang-ups under load: the service answers and its descriptors return', async () => {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const settled = async (limit) => {
    const until = Date.now() + 15000;
    let n = openDescriptors();
    while (n > limit && Date.now() < until) { await wait(100); n = openDescriptors(); }
    return n;
  };
  const all = stages();
  const load = async (count) => {
    let left = count;
    const worker = async () => {
      while (left > 0) {
        left -= 1;
        const stage = all[Math.floor(Math.random() * all.length)];
        // Now as the stage says, now after a random few milliseconds.
        const delay = Math.random() < 0.5 ? null : Math.floor(Math.random() * 8);
        await hangUp(stage, { delay, reset: Math.random() < 0.3 });
      }
    };
    await Promise.all(Array.from({ length: 16 }, worker));
  };
  // A first round opens what the service keeps for good (each connection
  // context's transfer multiplexer, the audit store's files).
  await load(100);
  await answers();
  const before = await settled(Infinity);
  await load(300);
  await answers();
  // Lingering closes and blocking work still running end within seconds.
  const afterwards = await settled(before);
  assert.ok(afterwards <= before, `descriptors: ${before} before, ${afterwards} afterwards`);
});
