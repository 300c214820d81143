// The console page in headless Chromium against a running service: every
// control, no console errors or CSP violations, layouts at desktop and phone
// width, and a page of another origin that tries to change the policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { startService } from './harness.mjs';
import { launchChromium, watchedPage, waitForPort, call, outputDir } from './console_browser.mjs';

const ORIGIN = 'chrome-extension://nimbrelconsoletest';
const KEY = 'AKIAIOSFODNN7EXAMPLE';

let svc;
let browser;
let consoleUrl;
let watched;

async function policy() {
  const r = await call(svc.ports.local, 'GET', '/ui/policy', { headers: { Host: `127.0.0.1:${svc.ports.local}` } });
  assert.equal(r.status, 200);
  return JSON.parse(r.body);
}

async function extensionInspect(text, domain) {
  const r = await call(svc.ports.local, 'POST', '/v1/inspect', {
    headers: { Origin: ORIGIN, 'Content-Type': 'application/json' },
    body: JSON.stringify({ text, domain }),
  });
  assert.equal(r.status, 200, r.body);
}

// Problems seen since the last call, minus those a step provoked on purpose
// (each of which must have been reported; the browser reports them late).
async function takeProblems(expected = []) {
  for (const re of expected) {
    for (let i = 0; i < 50 && !watched.problems.some((p) => re.test(p)); i += 1) await new Promise((r) => setTimeout(r, 50));
    assert.ok(watched.problems.some((p) => re.test(p)), `expected a report matching ${re}`);
  }
  const seen = watched.problems.splice(0);
  return seen.filter((p) => !expected.some((re) => re.test(p)));
}

before(async () => {
  svc = await startService({ NIMBREL_EXTENSION_ORIGINS: ORIGIN });
  await waitForPort(svc.ports.local, svc.child);
  consoleUrl = `http://127.0.0.1:${svc.ports.local}/`;
  mkdirSync(path.join(svc.programData, 'Nimbrel'), { recursive: true });
  writeFileSync(path.join(svc.programData, 'Nimbrel', 'extension-manual-install-needed.txt'), 'yes\n');
  // History: 30 events from the extension, 6 of them on one site with a key.
  for (let i = 0; i < 24; i += 1) await extensionInspect(`hello number ${i}`, `site${i % 3}.example`);
  for (let i = 0; i < 6; i += 1) await extensionInspect(`key ${KEY} again ${i}`, 'keys.example');
  browser = await launchChromium();
  watched = await watchedPage(browser);
  await watched.page.goto(consoleUrl);
  await watched.page.waitForSelector('#status-table tr', { state: 'attached' });
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

test('the page loads with its status and the install banner, asking for nothing else', async () => {
  const { page, requests } = watched;
  assert.equal(await page.title(), 'Nimbrel Local Console');
  const status = await page.textContent('#status-table');
  assert.match(status, /Applications governed/);
  assert.match(status, /inactive \(local policy only\)/);
  assert.ok(await page.isVisible('#install-banner'));
  const paths = requests.filter((r) => r.url.startsWith('http')).map((r) => new URL(r.url).pathname);
  assert.deepEqual([...new Set(paths)].sort(), ['/', '/ui/status']);
  assert.deepEqual(await takeProblems(), []);
});

test('a test inspection shows the finding and the redacted text', async () => {
  const { page } = watched;
  await page.click('#scan-prompt');
  await page.waitForSelector('#test-result .pill');
  assert.equal(await page.textContent('#test-result .pill'), 'Redact');
  const sent = await page.textContent('#sanitized');
  assert.ok(!sent.includes(KEY), sent);
  assert.match(sent, /REDACTED/);
  assert.match(await page.textContent('#test-result table'), /Secret/);

  // Text from the server stays text: markup in the prompt is shown, not run.
  await page.fill('#test-text', '<img src=x id=injected> ' + KEY);
  await page.click('#scan-response');
  await page.waitForFunction(() => document.querySelector('#sanitized')?.textContent.includes('<img'));
  assert.equal(await page.$('#injected'), null);
  assert.deepEqual(await takeProblems(), []);
});

test('history pages through the events and filters them, Enter sending one request', async () => {
  const { page, requests } = watched;
  await page.click('[data-tab=history]');
  await page.waitForSelector('#hist-body table');
  assert.match(await page.textContent('#hist-body'), /30 events in the last 7 day\(s\)/);
  assert.equal(await page.textContent('#hist-range'), '1–25 of 30');
  assert.ok(await page.isDisabled('#hist-newer'));
  await page.click('#hist-older');
  await page.waitForFunction(() => document.querySelector('#hist-range')?.textContent === '26–30 of 30');
  assert.equal(await page.locator('#hist-body tr').count(), 1 + 5);
  await page.click('#hist-newer');
  await page.waitForFunction(() => document.querySelector('#hist-range')?.textContent === '1–25 of 30');

  await page.selectOption('#hist-action', 'Redact');
  await page.waitForFunction(() => /6 events .* matching this filter/.test(document.querySelector('#hist-body')?.textContent));

  const before = requests.filter((r) => r.url.includes('/ui/audit/recent')).length;
  await page.selectOption('#hist-action', '');
  await page.waitForFunction(() => /30 events/.test(document.querySelector('#hist-body')?.textContent));
  await page.fill('#hist-domain', 'site1.example');
  await page.press('#hist-domain', 'Enter');
  await page.waitForFunction(() => /8 events .* matching this filter/.test(document.querySelector('#hist-body')?.textContent));
  await page.focus('#hist-days');  // leaving the field must not load again
  await page.waitForTimeout(300);
  const sent = requests.filter((r) => r.url.includes('/ui/audit/recent')).slice(before);
  assert.equal(sent.length, 2, JSON.stringify(sent));
  assert.match(sent[1].url, /domain=site1.example/);

  await page.selectOption('#hist-days', '1');
  await page.waitForFunction(() => /in the last 1 day/.test(document.querySelector('#hist-body')?.textContent));
  await page.fill('#hist-domain', 'nowhere.example');
  await page.click('#hist-refresh');
  await page.waitForFunction(() => /No events match this filter/.test(document.querySelector('#hist-body')?.textContent));
  await page.fill('#hist-domain', '');
  await page.press('#hist-domain', 'Enter');
  assert.deepEqual(await takeProblems(), []);
});

// Opens the Policy tab and waits for the rows drawn from the fresh policy.
async function openPolicy(page) {
  await page.evaluate(() => document.querySelector('#detector-rows').replaceChildren());
  await page.click('[data-tab=policy]');
  await page.waitForSelector('#detector-rows .row');
}

async function scanPrompt(page, text) {
  await page.click('[data-tab=test]');
  await page.fill('#test-text', text);
  await page.evaluate(() => document.querySelector('#test-result').replaceChildren());
  await page.click('#scan-prompt');
  await page.waitForSelector('#test-result .pill');
  return page.textContent('#test-result .pill');
}

test('a detector toggle and a new keyword change the next scan', async () => {
  const { page } = watched;
  await openPolicy(page);
  await page.uncheck('#detector-rows [data-cat=Secret] .det-on');
  await page.click('#policy-apply');
  await page.waitForSelector('#policy-msg .msg.success');
  assert.equal((await policy()).security.detectors.Secret, false);
  assert.equal(await scanPrompt(page, `my key ${KEY}`), 'Allow');

  await openPolicy(page);
  await page.check('#detector-rows [data-cat=Secret] .det-on');
  await page.fill('#kw-new', 'Project Bluebird');
  await page.selectOption('#kw-new-action', 'Block');
  await page.click('#kw-add');
  assert.match(await page.textContent('#keyword-rows'), /Project Bluebird/);
  await page.click('#policy-apply');
  await page.waitForSelector('#policy-msg .msg.success');
  const applied = await policy();
  assert.equal(applied.security.detectors.Secret, true);
  assert.deepEqual(applied.custom_keywords.map((k) => [k.pattern, k.action]), [['Project Bluebird', 'Block']]);
  assert.equal(await scanPrompt(page, 'the project bluebird launch date'), 'Block');
  assert.equal(await scanPrompt(page, `my key ${KEY}`), 'Redact');
  assert.deepEqual(await takeProblems(), []);
});

test('raw JSON: a syntax error sends nothing, a refused document shows the server\'s message', async () => {
  const { page, requests } = watched;
  await openPolicy(page);
  await page.click('summary');
  const posts = () => requests.filter((r) => r.method === 'POST' && r.url.endsWith('/ui/policy')).length;
  const before = posts();
  await page.fill('#raw-policy', '{"security": ');
  await page.click('#raw-apply');
  await page.waitForSelector('#policy-msg .msg.error');
  assert.match(await page.textContent('#policy-msg'), /^That's not valid JSON: /);
  assert.equal(posts(), before);

  await page.fill('#raw-policy', '{"security": 5}');
  await page.click('#raw-apply');
  await page.waitForFunction(() => /Request failed \(422\)/.test(document.querySelector('#policy-msg')?.textContent));
  const shown = await page.textContent('#policy-msg');
  assert.match(shown, /Request failed \(422\): Failed to deserialize the JSON body/);
  assert.equal(posts(), before + 1);
  assert.equal((await policy()).custom_keywords.length, 1);
  // Chromium reports the refused request itself; nothing else may appear.
  assert.deepEqual(await takeProblems([/status of 422/]), []);
});

test('pause and resume', async () => {
  const { page } = watched;
  await openPolicy(page);
  await page.click('#pause-15');
  await page.waitForSelector('#pause-banner:not(.hidden)');
  assert.match(await page.textContent('#pause-text'), /Protection paused .* Resumes automatically in 1[45]:\d\d/);
  assert.ok((await policy()).security.paused_until_unix_secs > Date.now() / 1000 + 800);
  assert.equal(await scanPrompt(page, `my key ${KEY}`), 'Allow');
  await openPolicy(page);
  await page.click('#resume-now');
  await page.waitForSelector('#pause-buttons:not(.hidden)');
  assert.ok(await page.isHidden('#pause-banner'));
  assert.equal((await policy()).security.paused_until_unix_secs ?? null, null);
  assert.equal(await scanPrompt(page, `my key ${KEY}`), 'Redact');
  assert.deepEqual(await takeProblems(), []);
});

test('the extension tab follows the heartbeat', async () => {
  const { page } = watched;
  await page.click('[data-tab=extension]');
  await page.waitForSelector('#ext-state .msg');
  assert.match(await page.textContent('#ext-state'), /Extension not detected yet/);
  assert.match(await page.textContent('#ext-folder'), /\S/);
  const beat = await call(svc.ports.local, 'POST', '/v1/extension-heartbeat', {
    headers: { Origin: ORIGIN, 'Content-Type': 'application/json' }, body: '{"profile_id":"Default"}',
  });
  assert.equal(beat.status, 204);
  await page.click('[data-tab=status]');
  await page.click('[data-tab=extension]');
  await page.waitForFunction(() => /detected and checking in \(1 browser profile\)/.test(document.querySelector('#ext-state')?.textContent));
  await page.click('[data-tab=status]');
  await page.waitForFunction(() => document.querySelector('#install-banner').classList.contains('hidden'));
  assert.deepEqual(await takeProblems(), []);
});

test('desktop and phone layouts: the history table scrolls inside its card', async () => {
  const { page } = watched;
  const dir = outputDir();
  await page.click('[data-tab=history]');
  await page.waitForSelector('#hist-body table');
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.screenshot({ path: path.join(dir, 'console-desktop.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(100);
  const widths = await page.evaluate(() => {
    const wrap = document.querySelector('#hist-body .table-wrap');
    return { page: document.documentElement.scrollWidth, view: document.documentElement.clientWidth,
      wrap: wrap.clientWidth, table: wrap.scrollWidth };
  });
  assert.ok(widths.page <= widths.view, JSON.stringify(widths));
  assert.ok(widths.table > widths.wrap, JSON.stringify(widths));
  await page.screenshot({ path: path.join(dir, 'console-phone.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
  assert.deepEqual(await takeProblems(), []);
});

test('a page of another origin cannot change the policy by fetch, form or beacon', async () => {
  const port = svc.ports.local;
  const before = JSON.stringify(await policy());
  const target = `http://127.0.0.1:${port}/ui/policy`;
  const evil = JSON.stringify({ ...JSON.parse(before), custom_keywords: [] }).replace(/</g, '\\u003c');
  const attacker = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!DOCTYPE html><body>
<form id="f" method="POST" action="${target}" enctype="text/plain" target="sink">
<input name='{"x":"' value='"}'></form><iframe name="sink"></iframe>
<script>
const doc = ${JSON.stringify(evil)};
window.results = {};
(async () => {
  try { await fetch(${JSON.stringify(target)}, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: doc }); window.results.nocors = 'sent'; } catch (e) { window.results.nocors = 'error'; }
  try { await fetch(${JSON.stringify(target)}, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: doc }); window.results.cors = 'sent'; } catch (e) { window.results.cors = 'blocked'; }
  window.results.beacon = navigator.sendBeacon(${JSON.stringify(target)}, new Blob([doc], { type: 'text/plain' }));
  document.getElementById('f').submit();
  window.results.done = true;
})();
</script></body>`);
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  const page = await browser.newPage();
  try {
    await page.goto(`http://localhost:${attacker.address().port}/`);
    await page.waitForFunction(() => window.results && window.results.done);
    await page.waitForTimeout(500);
    assert.equal((await page.evaluate(() => window.results)).cors, 'blocked');
  } finally {
    await page.close();
    attacker.closeAllConnections();
    await new Promise((r) => attacker.close(r));
  }
  assert.equal(JSON.stringify(await policy()), before);
  // The service turned them away itself, not only the browser or the media type.
  assert.match(svc.logs(), /refused a console request because (it comes from another origin|the browser marks it as sent from another site)/);
});
