// Pieces of the CONNECT proxy's real-client tests: a test PKI made with the
// openssl tool, an HTTPS origin on loopback (with a WebSocket echo), the
// policy switch that marks a host for interception, curl, tinyproxy and an
// NSS database for Chromium.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:https';
import { writeFileSync, readFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { freePort, waitForPort } from './harness.mjs';

export { waitForPort };

// A CA and a leaf for localhost, 127.0.0.1 and ::1, in `dir`.
export function makeOriginPki(dir) {
  mkdirSync(dir, { recursive: true });
  const f = (n) => path.join(dir, n);
  const ossl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  ossl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', f('ca.key'),
    '-out', f('ca.pem'), '-subj', '/CN=Nimbrel e2e origin CA', '-days', '2',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  ossl('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', f('leaf.key'),
    '-out', f('leaf.csr'), '-subj', '/CN=localhost');
  writeFileSync(f('leaf.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n' +
    'extendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n');
  ossl('x509', '-req', '-in', f('leaf.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial', '-days', '2',
    '-extfile', f('leaf.ext'), '-out', f('leaf.pem'));
  return { caPem: f('ca.pem'), key: readFileSync(f('leaf.key')), cert: readFileSync(f('leaf.pem')) };
}

// Answers of the origin by path; every request is recorded with its body.
//   POST /echo       {"got": <body text>}
//   GET  /gzip-key   a gzip-coded answer holding `secretInAnswer`, whatever was asked for
//   GET  /page       a small HTML page
//   GET  /ws         WebSocket: echoes text frames
export async function startOrigin({ key, cert, secretInAnswer }) {
  const seen = [];
  const connections = new Set();
  const server = createServer({ key, cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.url === '/echo') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ got: body }));
      } else if (req.url === '/gzip-key') {
        const coded = zlib.gzipSync(Buffer.from(`the answer holds ${secretInAnswer} inside`));
        res.writeHead(200, { 'content-type': 'text/plain', 'content-encoding': 'gzip', 'content-length': coded.length });
        res.end(coded);
      } else if (req.url === '/page') {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        res.end('<!doctype html><html><head><title>origin page</title></head><body><p id="p">served by the origin</p></body></html>');
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  });
  server.on('connection', (s) => { connections.add(s); s.on('close', () => connections.delete(s)); });
  server.on('upgrade', (req, socket) => {
    seen.push({ method: req.method, url: req.url, headers: req.headers, body: '' });
    const accept = crypto.createHash('sha1').update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    let buf = Buffer.alloc(0);
    socket.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        if (buf.length < 2) return;
        const opcode = buf[0] & 0x0f;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        if (len === 127) { socket.destroy(); return; }
        const masked = (buf[1] & 0x80) !== 0;
        const need = at + (masked ? 4 : 0) + len;
        if (buf.length < need) return;
        const mask = masked ? buf.subarray(at, at + 4) : null;
        const payload = Buffer.from(buf.subarray(at + (masked ? 4 : 0), need));
        if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
        buf = buf.subarray(need);
        if (opcode === 8) { socket.end(Buffer.from([0x88, 0])); return; }
        const head = payload.length < 126 ? Buffer.from([0x80 | opcode, payload.length])
          : Buffer.from([0x80 | opcode, 126, payload.length >> 8, payload.length & 0xff]);
        socket.write(Buffer.concat([head, payload]));
      }
    });
    socket.on('error', () => {});
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    seen,
    port: server.address().port,
    close: () => new Promise((r) => { for (const s of connections) s.destroy(); server.close(() => r()); }),
  };
}

// Marks `domains` for interception through the console's policy route.
export async function interceptDomains(localPort, domains) {
  const base = `http://127.0.0.1:${localPort}/ui/policy`;
  const policy = await (await fetch(base)).json();
  policy.applications = [{ id: 'e2e-chat', match_domains: domains, enabled: true, connect_proxy: true }];
  const res = await fetch(base, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(policy) });
  if (res.status !== 200) throw new Error(`policy update: ${res.status} ${await res.text()}`);
}

// curl with no proxy settings from the environment; resolves with stdout.
export function curl(args, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--noproxy', '', ...args], { env: { PATH: process.env.PATH }, timeout: timeoutMs, maxBuffer: 1 << 24 },
      (err, stdout, stderr) => (err ? reject(new Error(`curl failed: ${err.message}\n${stderr}`)) : resolve(stdout)));
  });
}

// tinyproxy in the foreground on a free loopback port, logging to `dir`.
export async function startTinyproxy(dir) {
  mkdirSync(dir, { recursive: true });
  const port = await freePort();
  const log = path.join(dir, 'tinyproxy.log');
  const conf = path.join(dir, 'tinyproxy.conf');
  writeFileSync(conf, [`Port ${port}`, 'Listen 127.0.0.1', 'Timeout 30', `LogFile "${log}"`, 'LogLevel Connect',
    'MaxClients 20', 'Allow 127.0.0.1', ''].join('\n'));
  const child = spawn('tinyproxy', ['-d', '-c', conf], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  try {
    await waitForPort(port, null, 10000);
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`${e.message}: ${output}`);
  }
  return {
    port,
    log: () => { try { return readFileSync(log, 'utf8'); } catch { return ''; } },
    stop: () => new Promise((r) => { if (child.exitCode !== null) return r(); child.once('exit', r); child.kill('SIGTERM'); }),
  };
}

// A HOME whose NSS database trusts the given root certificates, for Chromium.
export function nssHome(dir, roots) {
  const db = path.join(dir, '.pki', 'nssdb');
  mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  roots.forEach((pem, i) => execFileSync('certutil', ['-A', '-d', `sql:${db}`, '-n', `e2e-root-${i}`, '-t', 'C,,', '-i', pem]));
  return dir;
}
