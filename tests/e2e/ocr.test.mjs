// On-device OCR through the running gateway: pictures and scanned PDFs made
// here with known text are read, and an access key in them blocks the upload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startFakeUpstream, startService } from './harness.mjs';

const AWS_KEY = 'AKIAIOSFODNN7EXAMPLE';
const fixtureExe = process.env.NIMBREL_OCR_FIXTURE_EXE;
const dir = mkdtempSync(path.join(process.env.NIMBREL_TEST_SCRATCH ?? tmpdir(), 'ocr-'));
let upstream;
let service;

// Writes a picture (or an image-only PDF) of the given lines and returns its bytes.
function picture(name, lines) {
  const out = path.join(dir, name);
  execFileSync(fixtureExe, ['image', out, ...lines]);
  return readFileSync(out);
}
function scan(name, pages, lines) {
  const out = path.join(dir, name);
  execFileSync(fixtureExe, ['pdf', out, String(pages), ...lines]);
  return readFileSync(out);
}

async function upload(name, bytes, type) {
  const form = new FormData();
  form.append('purpose', 'assistants');
  form.append('file', new Blob([bytes], { type }), name);
  return fetch(`${service.baseURL}/files`, { method: 'POST', body: form });
}

before(async () => {
  assert.ok(fixtureExe, 'NIMBREL_OCR_FIXTURE_EXE is not set');
  upstream = await startFakeUpstream();
  service = await startService({ NIMBREL_UPSTREAM_BASE_URL: upstream.url });
});

after(async () => {
  await service?.stop();
  await upstream?.close();
});

test('start-up brings the on-device OCR engine up', () => {
  assert.match(service.logs(), /INFO nimbrel_service: on-device OCR ready \(image uploads \+ scanned-PDF pages will be scanned\)/);
});

test('an image upload holding an access key is blocked, in each format', async () => {
  for (const [name, type] of [['shot.png', 'image/png'], ['photo.jpg', 'image/jpeg'], ['pic.webp', 'image/webp']]) {
    const before = upstream.seen.length;
    const bytes = picture(name, ['Deployment notes for Friday', `key ${AWS_KEY}`, 'ask jane.doe@example.com']);
    const res = await upload(name, bytes, type);
    const text = await res.text();
    assert.equal(res.status, 403, `${name}: ${text}`);
    const body = JSON.parse(text);
    assert.equal(body.error.type, 'nimbrel_policy_violation');
    assert.equal(upstream.seen.length, before, `${name} must not reach the upstream`);
  }
});

test('a clean image upload reaches the upstream unchanged', async () => {
  const before = upstream.seen.length;
  const bytes = picture('clean.png', ['Quarterly numbers look fine', 'see you on Monday']);
  const res = await upload('clean.png', bytes, 'image/png');
  assert.equal(res.status, 200, await res.text());
  assert.equal(upstream.seen.length, before + 1);
  assert.ok(Buffer.from(upstream.seen.at(-1).body, 'latin1').length > 0);
});

test('a two-page image-only PDF is read as text: a key on its second page blocks it', async () => {
  const before = upstream.seen.length;
  const clean = scan('clean-scan.pdf', 2, ['Minutes of the planning meeting']);
  const ok = await upload('clean-scan.pdf', clean, 'application/pdf');
  assert.equal(ok.status, 200, await ok.text());
  assert.equal(upstream.seen.length, before + 1);

  const keyed = scan('keyed-scan.pdf', 2, [`rotate ${AWS_KEY} today`]);
  const res = await upload('keyed-scan.pdf', keyed, 'application/pdf');
  assert.equal(res.status, 403, await res.text());
  assert.equal(upstream.seen.length, before + 1, 'the keyed scan must not reach the upstream');
});

test('a 21-page scan logs the page limit once', async () => {
  const bytes = scan('long-scan.pdf', 21, ['nothing secret here']);
  const res = await upload('long-scan.pdf', bytes, 'application/pdf');
  assert.equal(res.status, 200, await res.text());
  const hits = service.logs().split('\n').filter((l) => l.includes('scanned PDF has more than 20 pages -- only OCRing the first 20'));
  assert.equal(hits.length, 1, service.logs());
});
