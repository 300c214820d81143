// Pieces of the console's browser tests: headless Chromium with the page's
// console errors and CSP violations collected, a running service whose
// local API port is open, and loopback HTTP calls that set any header.
import http from 'node:http';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { waitForPort } from './harness.mjs';

export { waitForPort };

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launchChromium() {
  const userDataDir = mkdtempSync(path.join(process.env.NIMBREL_TEST_SCRATCH ?? tmpdir(), 'chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.NIMBREL_CHROMIUM ?? '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
    headless: true,
    viewport: { width: 1280, height: 900 },
  });
  return context;
}

// A page whose problems are recorded: console errors, uncaught exceptions
// and CSP violations (reported by a listener installed before any script
// of the page runs).
export async function watchedPage(context) {
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`);
    });
  });
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('request', (r) => requests.push({ method: r.method(), url: r.url() }));
  return { page, problems, requests };
}

// One HTTP/1.1 exchange on loopback with exactly the headers given.
export function call(port, method, target, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.setTimeout(10000, () => req.destroy(new Error(`${method} ${target} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Where screenshots go: the build tree when the test runs under CTest.
export function outputDir() {
  const dir = process.env.NIMBREL_E2E_OUTPUT ?? path.join(process.env.NIMBREL_TEST_SCRATCH ?? tmpdir(), 'output');
  mkdirSync(dir, { recursive: true });
  return dir;
}
