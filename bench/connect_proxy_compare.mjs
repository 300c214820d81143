// The CONNECT proxy side by side with direct TLS, in one run, on loopback:
//   1. a 200 MB download with curl from `openssl s_server -WWW` (node's own
//      TLS is slower than both), direct and through a blind tunnel (MiB/s,
//      best of BENCH_ROUNDS alternating rounds: the machine may be shared);
//   2. keep-alive requests on one intercepted connection against one direct
//      TLS connection: requests/s and p50 latency (and what interception adds);
//   3. resident memory of the service with 40 intercepted tunnels that each
//      declare a 25 MiB body and send one byte.
// Usage (after building nimbrel-service):
//   NIMBREL_SERVICE_EXE=build/apps/service/nimbrel-service node bench/connect_proxy_compare.mjs
// Options through the environment: BENCH_MB (200), BENCH_REQUESTS (3000), BENCH_TUNNELS (40).
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import net from 'node:net';
import tls from 'node:tls';
import path from 'node:path';
import { execFile, spawn } from 'node:child_process';
import { startService, freePort } from '../tests/e2e/harness.mjs';
import { makeOriginPki, waitForPort, interceptDomains } from '../tests/e2e/connect_proxy_support.mjs';

const MB = Number(process.env.BENCH_MB ?? 200);
const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 3000);
const TUNNELS = Number(process.env.BENCH_TUNNELS ?? 40);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);

const scratch = mkdtempSync(path.join(tmpdir(), 'nimbrel-connect-bench-'));
const pki = makeOriginPki(path.join(scratch, 'pki'));
writeFileSync(path.join(scratch, 'big.bin'), Buffer.alloc(MB * 1000 * 1000, 'abcdefghijklmnopqrstuvwxyz0123456789'));
const filePort = await freePort();
const fileServer = spawn('openssl', ['s_server', '-accept', `127.0.0.1:${filePort}`, '-cert', path.join(scratch, 'pki', 'leaf.pem'),
  '-key', path.join(scratch, 'pki', 'leaf.key'), '-WWW', '-quiet'], { cwd: scratch, stdio: 'ignore' });
// Also when the run dies early (a closed output pipe, an exception).
process.on('exit', () => fileServer.kill('SIGKILL'));
await waitForPort(filePort);
const origin = createServer({ key: pki.key, cert: pki.cert }, (req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'text/plain', 'content-length': 2 });
    res.end('ok');
  });
});
origin.keepAliveTimeout = 60000;
await new Promise((r) => origin.listen(0, '127.0.0.1', r));
const port = origin.address().port;

const service = await startService({ NIMBREL_TEST_UPSTREAM_ROOTS: pki.caPem, NIMBREL_LOG: 'warn' });
process.on('exit', () => service.child.kill('SIGKILL'));
await waitForPort(service.ports.connect);
await waitForPort(service.ports.local);
await interceptDomains(service.ports.local, ['localhost']);
const proxyCa = readFileSync(path.join(service.programData, 'Nimbrel', 'nimbrel-root-ca.pem'));
const originCa = readFileSync(pki.caPem);

function curlSpeed(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--noproxy', '', '-o', '/dev/null', '-w', '%{speed_download}', ...args],
      { env: { PATH: process.env.PATH }, timeout: 300000 },
      (err, out) => (err ? reject(err) : resolve(Number(out) / (1024 * 1024))));
  });
}

// A TLS connection to host:port, through a CONNECT of the proxy when given.
async function openTls(host, targetPort, ca, viaProxy) {
  let socket;
  if (viaProxy) {
    socket = net.connect(service.ports.connect, '127.0.0.1');
    socket.setNoDelay(true);
    await new Promise((r, j) => { socket.once('connect', r); socket.once('error', j); });
    socket.write(`CONNECT ${host}:${targetPort} HTTP/1.1\r\nHost: ${host}:${targetPort}\r\n\r\n`);
    let head = '';
    await new Promise((resolve, reject) => {
      const onData = (d) => {
        head += d.toString('latin1');
        if (head.includes('\r\n\r\n')) { socket.off('data', onData); resolve(); }
      };
      socket.on('data', onData);
      socket.once('error', reject);
    });
  }
  const opts = { ca, servername: host === '127.0.0.1' ? undefined : host, ALPNProtocols: ['http/1.1'] };
  const s = viaProxy ? tls.connect({ ...opts, socket }) : tls.connect({ ...opts, host: '127.0.0.1', port: targetPort });
  await new Promise((r, j) => { s.once('secureConnect', r); s.once('error', j); });
  s.setNoDelay?.(true);
  return s;
}

// Sequential GETs on one connection; each answer has a Content-Length.
async function keepAliveRun(s, host, n) {
  const lat = [];
  let buf = Buffer.alloc(0);
  let waiting = null;
  s.on('data', (d) => { buf = Buffer.concat([buf, d]); waiting?.(); });
  const readAnswer = async () => {
    for (;;) {
      const end = buf.indexOf('\r\n\r\n');
      if (end >= 0) {
        const head = buf.subarray(0, end).toString('latin1');
        const len = Number(/content-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
        if (buf.length >= end + 4 + len) { buf = buf.subarray(end + 4 + len); return head.split('\r\n')[0]; }
      }
      await new Promise((r) => { waiting = r; });
      waiting = null;
    }
  };
  const started = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    const t = process.hrtime.bigint();
    s.write(`GET /small HTTP/1.1\r\nHost: ${host}:${port}\r\n\r\n`);
    const status = await readAnswer();
    if (!status.includes(' 200 ')) throw new Error(`unexpected answer ${status}`);
    lat.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  const secs = Number(process.hrtime.bigint() - started) / 1e9;
  lat.sort((a, b) => a - b);
  s.destroy();
  return { rps: n / secs, p50: lat[Math.floor(n / 2)], p99: lat[Math.floor(n * 0.99)] };
}

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime in clock ticks
}

function rssMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s*(\d+)/.exec(status)[1]) / 1024;
}

const fmt = (x) => x.toFixed(1);
try {
  // 1. Download.
  const url = `https://127.0.0.1:${filePort}/big.bin`;
  await curlSpeed(['--cacert', pki.caPem, url]);  // warm-up
  let direct = 0;
  let blind = 0;
  const cpuBefore = cpuSeconds(service.child.pid);
  for (let r = 0; r < ROUNDS; r++) {
    direct = Math.max(direct, await curlSpeed(['--cacert', pki.caPem, url]));
    blind = Math.max(blind, await curlSpeed(['--proxy', `http://127.0.0.1:${service.ports.connect}`, '--cacert', pki.caPem, url]));
  }
  const tunnelCpu = (cpuSeconds(service.child.pid) - cpuBefore) / ROUNDS;
  console.log(`download ${MB} MB: direct TLS ${fmt(direct)} MiB/s, blind tunnel ${fmt(blind)} MiB/s, ratio ${(blind / direct).toFixed(2)}; ` +
    `service CPU per tunnelled download ${tunnelCpu.toFixed(3)} s`);

  // 2. Keep-alive requests.
  await keepAliveRun(await openTls('localhost', port, originCa, false), 'localhost', 200);
  await keepAliveRun(await openTls('localhost', port, proxyCa, true), 'localhost', 200);
  const d = await keepAliveRun(await openTls('localhost', port, originCa, false), 'localhost', REQUESTS);
  const i = await keepAliveRun(await openTls('localhost', port, proxyCa, true), 'localhost', REQUESTS);
  console.log(`keep-alive GET x${REQUESTS}: direct TLS ${fmt(d.rps)} req/s p50 ${d.p50.toFixed(3)} ms p99 ${d.p99.toFixed(3)} ms; ` +
    `intercepted ${fmt(i.rps)} req/s p50 ${i.p50.toFixed(3)} ms p99 ${i.p99.toFixed(3)} ms; added p50 ${(i.p50 - d.p50).toFixed(3)} ms`);

  // 3. Memory with tunnels that declare large bodies and send one byte.
  // The same number of tunnels that only finished their handshake shows
  // what the tunnels themselves cost, apart from the declared bodies.
  const holdTunnels = async (declare) => {
    await new Promise((r) => setTimeout(r, 500));
    const before = rssMiB(service.child.pid);
    const held = [];
    for (let k = 0; k < TUNNELS; k++) {
      const s = await openTls('localhost', port, proxyCa, true);
      if (declare) s.write(`POST /echo HTTP/1.1\r\nHost: localhost:${port}\r\nContent-Length: 26214400\r\n\r\nx`);
      held.push(s);
    }
    await new Promise((r) => setTimeout(r, 2000));
    const after = rssMiB(service.child.pid);
    held.forEach((s) => s.destroy());
    return { before, after };
  };
  const bare = await holdTunnels(false);
  const declared = await holdTunnels(true);
  console.log(`memory: idle ${fmt(bare.before)} MiB; ${TUNNELS} idle intercepted tunnels +${fmt(bare.after - bare.before)} MiB; ` +
    `${TUNNELS} tunnels each declaring 25 MiB and sending 1 byte ${fmt(declared.after)} MiB (+${fmt(declared.after - declared.before)} MiB)`);
} finally {
  await service.stop();
  fileServer.kill('SIGTERM');
  await new Promise((r) => origin.close(r));
  rmSync(scratch, { recursive: true, force: true });
}
