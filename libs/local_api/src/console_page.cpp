// The console page: one self-contained document (inline style and script,
// nothing fetched from elsewhere) that talks only to the /ui/ routes of
// its own origin.
#include "nimbrel/local_api/routes.hpp"

namespace nimbrel::local_api {

namespace {

constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Nimbrel Local Console</title>
<style>
  :root { --fg:#1d2430; --muted:#5c6778; --line:#dde2ea; --bg:#f6f7f9; --card:#fff; --accent:#2457c5; }
  * { box-sizing: border-box; }
  body { margin:0; font:14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color:var(--fg); background:var(--bg); }
  header { display:flex; align-items:center; gap:10px; padding:14px 22px; background:#fff; border-bottom:1px solid var(--line); }
  header h1 { font-size:18px; margin:0; }
  main { max-width:980px; margin:0 auto; padding:18px 22px 40px; }
  .tabs { display:flex; gap:4px; border-bottom:1px solid var(--line); margin-bottom:16px; flex-wrap:wrap; }
  .tab { border:0; background:none; padding:9px 14px; cursor:pointer; font:inherit; color:var(--muted); border-bottom:2px solid transparent; }
  .tab.active { color:var(--accent); border-bottom-color:var(--accent); font-weight:600; }
  .panel { display:none; background:var(--card); border:1px solid var(--line); border-radius:8px; padding:18px; }
  .panel.active { display:block; }
  h2 { font-size:16px; margin:0 0 10px; }
  h3 { font-size:14px; margin:18px 0 8px; }
  textarea, input[type=text], select { font:inherit; padding:6px 8px; border:1px solid var(--line); border-radius:6px; }
  textarea { width:100%; }
  button { font:inherit; padding:6px 12px; border-radius:6px; border:1px solid var(--line); background:#fff; cursor:pointer; }
  button.primary { background:var(--accent); border-color:var(--accent); color:#fff; }
  button:disabled { opacity:.5; cursor:default; }
  table { border-collapse:collapse; width:100%; margin-top:8px; }
  th, td { text-align:left; padding:6px 8px; border-bottom:1px solid var(--line); vertical-align:top; }
  .msg { padding:8px 10px; border-radius:6px; margin:8px 0; }
  .msg.success { background:#e6f6ea; color:#185c2b; }
  .msg.warning { background:#fff4de; color:#7a4b00; }
  .msg.error { background:#fde8e8; color:#8a1c1c; }
  .msg.info { background:#eef2fb; color:#25407a; }
  .pill { display:inline-block; padding:1px 9px; border-radius:999px; font-size:12px; font-weight:600; color:#fff; background:#8a93a3; }
  .pill.Allow { background:#2e9c4f; } .pill.Warn, .pill.Redact { background:#d48a00; }
  .pill.Audit { background:#6b7280; } .pill.Block { background:#c53030; } .pill.RequireApproval { background:#7b3fc4; }
  .mono { font-family:ui-monospace, Menlo, Consolas, monospace; white-space:pre-wrap; background:#f3f4f6; padding:8px; border-radius:6px; }
  .row { display:flex; align-items:center; gap:10px; padding:6px 0; border-bottom:1px solid var(--line); }
  .row .label { flex:1; }
  .row.off .label { color:#9aa3b2; }
  .hint { color:var(--muted); font-size:13px; }
  .banner { padding:10px 12px; border-radius:8px; background:#fff4de; color:#7a4b00; margin-bottom:14px; }
  .hidden { display:none !important; }
  .filters { display:flex; gap:10px; align-items:center; flex-wrap:wrap; }
  .kv td:first-child { color:var(--muted); width:40%; }
  footer { text-align:center; color:var(--muted); font-size:12px; padding:20px; }
</style>
</head>
<body>
<header>
  <svg width="26" height="26" viewBox="0 0 24 24" aria-hidden="true"><path fill="#2457c5" d="M12 2 4 5v6c0 5.2 3.4 9.9 8 11 4.6-1.1 8-5.8 8-11V5l-8-3z"/><path fill="#fff" d="m10.6 15.6-3.2-3.2 1.4-1.4 1.8 1.8 4.6-4.6 1.4 1.4z"/></svg>
  <h1>Nimbrel Local Console</h1>
</header>
<main>
  <div id="install-banner" class="banner hidden"><strong>⚠️ Browser extension isn't installed yet</strong> — this device is not centrally managed, so your browsers will not install the extension by themselves. Open the <a href="#" id="banner-ext-link">Browser Extension</a> tab to add it by hand.</div>
  <nav class="tabs">
    <button class="tab active" data-tab="test">Test a Message</button>
    <button class="tab" data-tab="history">History</button>
    <button class="tab" data-tab="policy">Policy</button>
    <button class="tab" data-tab="extension">Browser Extension</button>
    <button class="tab" data-tab="status">Status</button>
  </nav>

  <section class="panel active" id="panel-test">
    <h2>Test detection &amp; redaction</h2>
    <p class="hint">Paste a message and see what this Agent would do with it. Nothing is sent anywhere and nothing is recorded.</p>
    <textarea id="test-text" rows="6">Can you check why my upload script fails? It uses the access key AKIAIOSFODNN7EXAMPLE.</textarea>
    <p><button class="primary" id="scan-prompt">Scan as outgoing prompt</button> <button id="scan-response">Scan as AI response</button></p>
    <div id="test-result"></div>
  </section>

  <section class="panel" id="panel-history">
    <h2>Recent activity on this device</h2>
    <p class="hint">Decisions this Agent recorded for this device. Newest first.</p>
    <div class="filters">
      <label>Show the last <select id="hist-days"><option value="1">24 hours</option><option value="7" selected>7 days</option><option value="30">30 days</option></select></label>
      <label>Action <select id="hist-action"><option value="">Any</option><option value="Allow">Allow</option><option value="Warn">Warn</option><option value="Redact">Redact</option><option value="Block">Block</option><option value="Audit">Audit</option><option value="RequireApproval">Require approval</option></select></label>
      <label>App / site <input type="text" id="hist-domain" placeholder="chatgpt.com"></label>
      <button id="hist-refresh">Refresh</button>
    </div>
    <div id="hist-body"></div>
    <div id="hist-paging" class="filters hidden"><span id="hist-range"></span><button id="hist-newer">← Newer</button><button id="hist-older">Older →</button></div>
  </section>

  <section class="panel" id="panel-policy">
    <h2>Policy</h2>
    <div id="pause-box">
      <div id="pause-buttons"><button id="pause-15">Pause 15 minutes</button> <button id="pause-60">Pause 1 hour</button> <button id="pause-240">Pause 4 hours</button></div>
      <div id="pause-banner" class="banner hidden"><span id="pause-text"></span> <button id="resume-now">Resume now</button></div>
    </div>
    <div id="policy-msg"></div>
    <h3>Detection</h3>
    <div id="detector-rows"></div>
    <h3>File uploads that can't be masked</h3>
    <p class="hint">Plain-text files (.txt, .csv, .md, .json, .log, .yaml, .xml, .html) are masked in place. Other files and images can't be rewritten, so this action applies to them instead of masking.</p>
    <div class="row"><span class="label">Unmaskable file/image uploads</span><select id="unmaskable-action"></select></div>
    <h3>AI sites</h3>
    <div id="app-rows"></div>
    <h3>Custom keywords</h3>
    <div id="keyword-rows"></div>
    <div class="row"><input type="text" id="kw-new" placeholder="e.g. Project Bluebird" class="label"><select id="kw-new-action"></select><button id="kw-add">Add</button></div>
    <p><button class="primary" id="policy-apply">Apply changes</button> <button id="policy-reload">Discard &amp; reload</button></p>
    <details>
      <summary>Advanced — edit the raw policy JSON</summary>
      <textarea id="raw-policy" rows="16" spellcheck="false"></textarea>
      <p><button id="raw-apply">Apply raw JSON</button></p>
    </details>
  </section>

  <section class="panel" id="panel-extension">
    <h2>Browser extension</h2>
    <div id="ext-state"></div>
    <ol>
      <li>Open your browser's extension management page in a new tab.</li>
      <li>Turn on <strong>Developer mode</strong>.</li>
      <li>Choose <strong>Load unpacked</strong>.</li>
      <li>Select this folder: <code id="ext-folder">C:\Program Files\Nimbrel\extension\unpacked</code><span id="ext-folder-reason"></span> <button id="copy-path">Copy path</button></li>
      <li>Reload this page and wait for the status above to turn to detected.</li>
    </ol>
  </section>

  <section class="panel" id="panel-status">
    <h2>Agent status</h2>
    <table class="kv" id="status-table"></table>
  </section>
</main>
<footer>Nimbrel Agent — local console, only reachable from this device (127.0.0.1)</footer>
<script>
"use strict";
const POLICY_ACTIONS = ["Allow", "Warn", "Redact", "Block", "Audit", "RequireApproval"];
const POLICY_ACTION_LABELS = { Allow: "Allow", Warn: "Warn only", Redact: "Mask it", Block: "Block the message", Audit: "Allow + flag for audit", RequireApproval: "Hold for approval" };
const DETECTOR_CATEGORIES = [
  ["Pii", "Personal info (names, emails, phone, IDs)"],
  ["Secret", "Secrets & API keys"],
  ["Financial", "Financial data (cards, accounts)"],
  ["Internal", "Internal hostnames & infrastructure"],
  ["CustomKeyword", "Custom keywords (below)"],
  ["PromptInjection", "Prompt-injection attempts"],
  ["Toxicity", "Toxic / unsafe content"]
];
const ACTION_EXPLAINS = {
  Allow: ["success", "Sent as-is. Nothing sensitive matched an enabled detector."],
  Warn: ["warning", "Sent unchanged — but the finding is logged, and the browser shows the user a warning toast."],
  Audit: ["warning", "Sent unchanged — recorded in the audit log with elevated visibility (see the History tab). No user-facing message by design."],
  Redact: ["warning", "The matched values are masked out before the message is sent (see below)."],
  Block: ["error", "The message is NOT sent. The user gets a block notification."],
  RequireApproval: ["error", "The message is NOT sent — it is held for a human approve/deny decision. No approval queue exists yet, so today this behaves exactly like Block."]
};
const HISTORY_PAGE_SIZE = 25;
let currentPolicy = null;
let historyOffset = 0;
let pauseTimer = null;

const $ = (id) => document.getElementById(id);
function esc(v) {
  return String(v).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}
function msg(style, text) { return '<div class="msg ' + style + '">' + esc(text) + '</div>'; }
function pill(action) {
  const known = POLICY_ACTIONS.indexOf(action) >= 0;
  return '<span class="pill' + (known ? ' ' + action : '') + '">' + esc(action) + '</span>';
}
function actionOptions(selected) {
  return POLICY_ACTIONS.map(a => '<option value="' + a + '"' + (a === selected ? ' selected' : '') + '>' + esc(POLICY_ACTION_LABELS[a]) + '</option>').join("");
}
async function getJson(url) {
  const r = await fetch(url, { headers: { "Accept": "application/json" } });
  if (!r.ok) throw new Error("Request failed (" + r.status + ")");
  return r.json();
}
async function postJson(url, body) {
  return fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

// Tabs
function activate(name) {
  document.querySelectorAll(".tab").forEach(t => t.classList.toggle("active", t.dataset.tab === name));
  document.querySelectorAll(".panel").forEach(p => p.classList.toggle("active", p.id === "panel-" + name));
  if (name === "history") loadHistory();
  else if (name === "policy") loadPolicy();
  else if (name === "extension") loadExtension();
  else if (name === "status") loadStatus();
}
document.querySelectorAll(".tab").forEach(t => t.addEventListener("click", () => activate(t.dataset.tab)));
$("banner-ext-link").addEventListener("click", (e) => { e.preventDefault(); activate("extension"); });

// Test a Message
async function scan(url) {
  const out = $("test-result");
  out.innerHTML = msg("info", "Scanning…");
  try {
    const r = await postJson(url, { text: $("test-text").value });
    if (!r.ok) { out.innerHTML = msg("error", "Request failed (" + r.status + ")"); return; }
    const res = await r.json();
    const action = res.action || "Allow";
    const explain = ACTION_EXPLAINS[action] || ["info", ""];
    let html = '<p>' + pill(action) + '</p>' + msg(explain[0], explain[1]);
    const findings = Array.isArray(res.findings) ? res.findings : [];
    if (findings.length === 0) html += '<p>No findings.</p>';
    else {
      html += '<table><tr><th>Category</th><th>Match</th><th>Severity</th></tr>';
      for (const f of findings) html += '<tr><td>' + esc(f.category) + '</td><td>' + esc(f.match_name) + '</td><td>' + esc(f.severity) + '</td></tr>';
      html += '</table>';
    }
    if (typeof res.sanitized_prompt === "string") {
      if (action === "Block" || action === "RequireApproval") html += '<p>This message would be stopped — nothing is sent.</p>';
      else html += '<p>What would actually be sent/shown:</p><div class="mono">' + esc(res.sanitized_prompt) + '</div>';
    }
    out.innerHTML = html;
  } catch (e) { out.innerHTML = msg("error", e.message || String(e)); }
}
$("scan-prompt").addEventListener("click", () => scan("/ui/inspect"));
$("scan-response").addEventListener("click", () => scan("/ui/inspect-response"));

// History
function historyFiltersSet() { return $("hist-action").value !== "" || $("hist-domain").value.trim() !== ""; }
function resetAndLoadHistory() { historyOffset = 0; loadHistory(); }
async function loadHistory() {
  const body = $("hist-body");
  body.innerHTML = msg("info", "Loading…");
  $("hist-paging").classList.add("hidden");
  const days = $("hist-days").value;
  const params = new URLSearchParams({ days: days, limit: String(HISTORY_PAGE_SIZE), offset: String(historyOffset) });
  const action = $("hist-action").value;
  const domain = $("hist-domain").value.trim();
  if (action) params.set("action", action);
  if (domain) params.set("domain", domain);
  try {
    const res = await getJson("/ui/audit/recent?" + params.toString());
    if (res.available === false) { body.innerHTML = msg("info", "No local activity log is configured on this Agent yet."); return; }
    if (res.error) { body.innerHTML = msg("error", res.error); return; }
    const events = Array.isArray(res.events) ? res.events : [];
    const count = typeof res.total_matching === "number" ? res.total_matching : events.length;
    const filtered = historyFiltersSet();
    if (count === 0) {
      body.innerHTML = filtered ? msg("info", "No events match this filter in the selected window.")
                                : msg("success", "Nothing to show — Nimbrel hasn't had to act on anything in this window.");
      return;
    }
    let html = '<p>' + esc(count) + (count === 1 ? ' event' : ' events') + ' in the last ' + esc(res.window_days) + ' day(s)' + (filtered ? ' matching this filter' : '') + '.</p>';
    html += '<table><tr><th>When</th><th>App / site</th><th>Action</th><th>Findings</th></tr>';
    for (const ev of events) {
      const when = ev.timestamp ? new Date(ev.timestamp).toLocaleString() : "—";
      const site = ev.domain || ev.app || "—";
      const findings = Array.isArray(ev.findings) && ev.findings.length
        ? ev.findings.map(f => f.severity ? f.category + " (" + f.severity + ")" : f.category).join(", ") : "—";
      html += '<tr><td>' + esc(when) + '</td><td>' + esc(site) + '</td><td>' + pill(ev.action) + '</td><td>' + esc(findings) + '</td></tr>';
    }
    html += '</table>';
    body.innerHTML = html;
    if (historyOffset > 0 || res.has_more === true) {
      $("hist-range").textContent = (historyOffset + 1) + "–" + (historyOffset + events.length) + " of " + count;
      $("hist-newer").disabled = historyOffset === 0;
      $("hist-older").disabled = res.has_more !== true;
      $("hist-paging").classList.remove("hidden");
    }
  } catch (e) { body.innerHTML = msg("error", e.message || String(e)); }
}
$("hist-days").addEventListener("change", resetAndLoadHistory);
$("hist-action").addEventListener("change", resetAndLoadHistory);
$("hist-domain").addEventListener("change", resetAndLoadHistory);
$("hist-domain").addEventListener("keydown", (e) => { if (e.key === "Enter") resetAndLoadHistory(); });
$("hist-refresh").addEventListener("click", resetAndLoadHistory);
$("hist-newer").addEventListener("click", () => { historyOffset = Math.max(0, historyOffset - HISTORY_PAGE_SIZE); loadHistory(); });
$("hist-older").addEventListener("click", () => { historyOffset += HISTORY_PAGE_SIZE; loadHistory(); });

// Policy
function policyMsg(html) { $("policy-msg").innerHTML = html; }
async function loadPolicy() {
  policyMsg("");
  try {
    currentPolicy = await getJson("/ui/policy");
    drawPolicy();
  } catch (e) { $("detector-rows").innerHTML = msg("error", e.message || String(e)); }
  refreshPause();
}
function drawPolicy() {
  const sec = currentPolicy.security || {};
  const detectors = sec.detectors || {};
  const actions = sec.actions || {};
  $("detector-rows").innerHTML = DETECTOR_CATEGORIES.map(([cat, label]) => {
    const on = detectors[cat] !== false;
    return '<div class="row' + (on ? '' : ' off') + '" data-cat="' + cat + '"><input type="checkbox" class="det-on"' + (on ? ' checked' : '') + '>' +
      '<span class="label">' + esc(label) + '</span><select class="det-action">' + actionOptions(actions[cat] || "Redact") + '</select></div>';
  }).join("");
  document.querySelectorAll("#detector-rows .det-on").forEach(cb => cb.addEventListener("change", () => cb.parentElement.classList.toggle("off", !cb.checked)));
  $("unmaskable-action").innerHTML = actionOptions(sec.unmaskable_file_action || "Block");
  const apps = Array.isArray(currentPolicy.applications) ? currentPolicy.applications : [];
  $("app-rows").innerHTML = apps.length === 0 ? '<p class="hint">No AI sites configured in this policy.</p>' : apps.map((a, i) => {
    const domains = Array.isArray(a.match_domains) && a.match_domains.length ? a.match_domains.join(", ") : "no domains";
    return '<div class="row"><input type="checkbox" class="app-on" data-i="' + i + '"' + (a.enabled ? ' checked' : '') + '><span class="label"><strong>' +
      esc(a.id || "(unnamed)") + '</strong> <span class="hint">' + esc(domains) + '</span></span></div>';
  }).join("");
  const kws = Array.isArray(currentPolicy.custom_keywords) ? currentPolicy.custom_keywords : [];
  $("keyword-rows").innerHTML = kws.length === 0 ? '<p class="hint">None yet.</p>' : kws.map((k, i) =>
    '<div class="row"><span class="label">' + esc(k.pattern) + '</span><select class="kw-action" data-i="' + i + '">' + actionOptions(k.action || "Redact") +
    '</select><button class="kw-remove" data-i="' + i + '" title="Remove">×</button></div>').join("");
  document.querySelectorAll("#keyword-rows .kw-action").forEach(s => s.addEventListener("change", () => { currentPolicy.custom_keywords[+s.dataset.i].action = s.value; }));
  document.querySelectorAll("#keyword-rows .kw-remove").forEach(b => b.addEventListener("click", () => { currentPolicy.custom_keywords.splice(+b.dataset.i, 1); drawPolicy(); }));
  $("kw-new-action").innerHTML = actionOptions("Redact");
  $("raw-policy").value = JSON.stringify(currentPolicy, null, 2);
}
function collectForm() {
  if (!currentPolicy.security) currentPolicy.security = {};
  const sec = currentPolicy.security;
  if (!sec.detectors) sec.detectors = {};
  if (!sec.actions) sec.actions = {};
  document.querySelectorAll("#detector-rows .row").forEach(row => {
    const cat = row.dataset.cat;
    sec.detectors[cat] = row.querySelector(".det-on").checked;
    sec.actions[cat] = row.querySelector(".det-action").value;
  });
  sec.unmaskable_file_action = $("unmaskable-action").value;
  document.querySelectorAll("#app-rows .app-on").forEach(cb => { currentPolicy.applications[+cb.dataset.i].enabled = cb.checked; });
}
async function postPolicy(doc) {
  try {
    const r = await postJson("/ui/policy", doc);
    if (!r.ok) {
      let text = "Request failed (" + r.status + ")";
      try { const j = await r.clone().json(); if (j && typeof j.error === "string") text = j.error; } catch (_) {}
      policyMsg(msg("error", text));
      return false;
    }
    const res = await r.json();
    let html = msg("success", "Applied — this Agent is now using the new policy.");
    if (res.warning) html += msg("warning", res.warning);
    html += '<p class="hint">The browser extension re-checks this Agent every ~15 minutes, so an AI-site change can take a little while to take effect in the browser.</p>';
    policyMsg(html);
    currentPolicy = doc;
    drawPolicy();
    loadStatus();
    return true;
  } catch (e) { policyMsg(msg("error", e.message || String(e))); return false; }
}
$("policy-apply").addEventListener("click", () => { if (!currentPolicy) { policyMsg(msg("error", "Policy not loaded yet.")); return; } collectForm(); postPolicy(currentPolicy); });
$("policy-reload").addEventListener("click", () => { loadPolicy(); loadStatus(); });
$("raw-apply").addEventListener("click", () => {
  let doc;
  try { doc = JSON.parse($("raw-policy").value); } catch (e) { policyMsg(msg("error", "That's not valid JSON: " + e.message)); return; }
  postPolicy(doc);
});
$("kw-add").addEventListener("click", () => {
  const text = $("kw-new").value.trim();
  if (!text) return;
  if (!currentPolicy) { policyMsg(msg("error", "Policy not loaded yet.")); return; }
  if (!Array.isArray(currentPolicy.custom_keywords)) currentPolicy.custom_keywords = [];
  currentPolicy.custom_keywords.push({ pattern: text, action: $("kw-new-action").value, case_sensitive: false });
  $("kw-new").value = "";
  drawPolicy();
});

// Pause
async function setPause(until) {
  try {
    const fresh = await getJson("/ui/policy");
    if (!fresh.security) fresh.security = {};
    fresh.security.paused_until_unix_secs = until;
    await postPolicy(fresh);
  } catch (e) { policyMsg(msg("error", e.message || String(e))); }
  refreshPause();
}
[15, 60, 240].forEach(m => $("pause-" + m).addEventListener("click", () => setPause(Math.floor(Date.now() / 1000) + m * 60)));
$("resume-now").addEventListener("click", () => setPause(null));
function showPause(left) {
  if (pauseTimer) { clearInterval(pauseTimer); pauseTimer = null; }
  if (left > 0) {
    $("pause-buttons").classList.add("hidden");
    $("pause-banner").classList.remove("hidden");
    const draw = () => {
      const m = Math.floor(left / 60), s = left % 60;
      $("pause-text").textContent = "⏸ Protection paused — everything is being allowed through. Resumes automatically in " + m + ":" + String(s).padStart(2, "0") + ".";
    };
    draw();
    pauseTimer = setInterval(() => { left -= 1; if (left <= 0) { clearInterval(pauseTimer); pauseTimer = null; refreshPause(); } else draw(); }, 1000);
  } else {
    $("pause-banner").classList.add("hidden");
    $("pause-buttons").classList.remove("hidden");
  }
}
async function refreshPause() {
  try {
    const st = await getJson("/ui/status");
    showPause(typeof st.paused_seconds_remaining === "number" ? st.paused_seconds_remaining : 0);
  } catch (_) { /* keep what is shown */ }
}

// Browser extension
async function loadExtension() {
  try {
    const st = await getJson("/ui/status");
    if (st.extension_detected === true) {
      const profiles = st.extension_profiles && typeof st.extension_profiles === "object" && !Array.isArray(st.extension_profiles) ? Object.keys(st.extension_profiles).length : 0;
      const suffix = profiles >= 1 ? " (" + profiles + (profiles === 1 ? " browser profile)" : " browser profiles)") : "";
      $("ext-state").innerHTML = msg("success", "✓ Extension detected and checking in" + suffix + ". Browser coverage is active.");
    } else {
      $("ext-state").innerHTML = msg("error", "Extension not detected yet. Follow the steps below, then reload this page.");
    }
    if (typeof st.extension_folder_path === "string") {
      $("ext-folder").textContent = st.extension_folder_path;
      $("ext-folder-reason").textContent = st.extension_folder_kind === "installed" ? " (this machine has an installed copy)"
        : st.extension_folder_kind === "source" ? " (this is a from-source build)" : "";
    } else {
      $("ext-folder").textContent = "C:\\Program Files\\Nimbrel\\extension\\unpacked";
      $("ext-folder-reason").textContent = " (the installed location; for a build from source, use the browser-extension folder of the source tree)";
    }
  } catch (e) { $("ext-state").innerHTML = msg("error", e.message || String(e)); }
}
$("copy-path").addEventListener("click", async () => {
  const b = $("copy-path");
  try { await navigator.clipboard.writeText($("ext-folder").textContent); b.textContent = "Copied!"; setTimeout(() => { b.textContent = "Copy path"; }, 1500); }
  catch (_) { b.textContent = "Select the path above"; }
});

// Status
async function loadStatus() {
  try {
    const st = await getJson("/ui/status");
    $("install-banner").classList.toggle("hidden", !(st.extension_manual_install_needed === true && st.extension_detected !== true));
    const source = (st.policy_source === "local" ? "This device (local edit)" : "Central (synced)") +
      (st.policy_local_override === true ? " — not yet synced to the Control Plane" : "") + " (v" + (st.policy_version || 0) + ")";
    const rows = [
      ["Applications governed", st.applications_count],
      ["Custom keyword rules", st.custom_keywords_count],
      ["Central policy sync", st.policy_sync_active === true ? "active" : "inactive (local policy only)"],
      ["Current policy source", source],
      ["Browser extension check-in", "every ~15 minutes (see note above after applying a policy change)"]
    ];
    $("status-table").innerHTML = rows.map(([k, v]) => '<tr><td>' + esc(k) + '</td><td>' + esc(v) + '</td></tr>').join("");
  } catch (e) { $("status-table").innerHTML = '<tr><td>Error</td><td>' + esc(e.message || String(e)) + '</td></tr>'; }
}

loadStatus();
</script>
</body>
</html>
)PAGE";

}  // namespace

std::string_view console_page_html() { return kPage; }

}  // namespace nimbrel::local_api
