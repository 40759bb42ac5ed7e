// The page in headless chromium, with the local API answered by canned
// records (a small in-test service) and the clock under the test's hand.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const SRC = process.env.ZARKEL_SOURCE_DIR;
export const BIN = process.env.ZARKEL_BINARY_DIR;
if (!SRC || !BIN) throw new Error('ZARKEL_SOURCE_DIR and ZARKEL_BINARY_DIR must be set (run through ctest)');
export const ORIGIN = 'http://127.0.0.1:41821';
const PAGE = () => readFileSync(join(BIN, 'internal/client/page/app-page.html'));
const LOGO = () => readFileSync(join(SRC, 'internal/client/page/logo-white.png'));
export const SHOTS = join(BIN, 'app-page-screens');
mkdirSync(SHOTS, { recursive: true });

// A fixed moment for every canned page: 10:00 local time on a weekday.
export const NOW = new Date('2026-03-10T10:00:00Z').getTime();
export const iso = msAgo => new Date(NOW - msAgo).toISOString();
export const ZERO = '0001-01-01T00:00:00Z';

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'], headless: true });
});
after(async () => { await browser?.close(); });
export const theBrowser = () => browser;

// A logged-in, connected device with two peers.
export function status(over = {}) {
  return {
    version: '1.4.2', state: 'connected', logged_in: true, running: true, since: iso(3600e3),
    relay_addr: '127.0.0.1:3478', relay_connected: true, public_addr: '198.51.100.4:41641',
    server_url: 'https://vrin.example.test', email: 'ann@example.com',
    node: { id: 1, name: 'ann-laptop', ip: '10.64.0.1', public_key: '', os: 'linux', online: false, last_seen: ZERO,
      exit_node: false, backup_store: false, share_net: false, remote: false, vrin_id: '123 456 789' },
    network: { id: 7, name: 'Ann & Co', cidr: '10.64.0.0/16' },
    interface: 'utun4',
    peers: [
      peer({ id: 2, name: 'office-pc', ip: '10.64.0.2', share_net: true, connected: true, online: true, remote: true,
        path: 'direct 192.0.2.7:41641', backup_store: true, public_key: 'b2ZmaWNl' }),
      peer({ id: 3, name: 'nas', ip: '10.64.0.3', online: false, last_seen: iso(5 * 3600e3), public_key: 'bmFz',
        services: [{ name: 'Files', port: 8080, scheme: 'http' }, { name: 'Printer', port: 9100, scheme: 'printer' }] }),
    ],
    last_sync: iso(5e3),
    share: { enabled: false, flows: 0, total: 0, rx_bytes: 0, tx_bytes: 0 },
    hostname: 'ann-laptop', internet_ip: '203.0.113.9', internet_at: iso(120e3),
    update: { current: '1.4.2', available: false, supported: true, auto: true, checked_at: iso(600e3), downloading: false,
      downloaded: 0, size: 0, installing: false },
    remote: { enabled: false, ready: false, active: 0, signin: false },
    services: null,
    file_share: { supported: false, enabled: false },
    ...over,
  };
}
export function peer(over) {
  return { id: 0, name: '', ip: '', public_key: '', os: 'windows', online: true, last_seen: iso(60e3), exit_node: false,
    backup_store: false, share_net: false, remote: false, last_handshake: iso(30e3), rx_bytes: 1572864, tx_bytes: 2048,
    connected: false, path: 'relay', ...over };
}

// Opens the page against a canned service. `api` maps "METHOD /path" to
// a function (body, url) => answer; an answer is {status, json} or a bare
// record (200). `svc.status` etc. are what the poll reads; a function in
// their place decides per request, and `null` makes the read fail.
export async function open(t, svc, { query = '', bindings = null, vault = null } = {}) {
  const ctx = await browser.newContext({ viewport: { width: 960, height: 640 }, locale: 'en-GB', timezoneId: 'UTC' });
  const page = await ctx.newPage();
  const errors = [];
  page.on('console', m => {
    if (m.type() !== 'error') return;
    // A refused or failing API call is logged by the browser itself; the
    // tests that cause one check what the page made of it.
    const path = new URL(m.location().url || ORIGIN).pathname;
    if (/^Failed to load resource/.test(m.text()) && !['/', '/logo-white.png'].includes(path) && !path.startsWith('/vault/')) return;
    errors.push(m.text() + ' at ' + path);
  });
  page.on('pageerror', e => errors.push(String(e)));
  page.on('dialog', d => { svc.dialogs = (svc.dialogs || []).concat(d.message()); d.type() === 'confirm' && svc.refuse ? d.dismiss() : d.accept(); });
  const calls = [];
  svc.calls = calls;
  await page.route('**/*', async route => {
    const req = route.request(), url = new URL(req.url());
    if (url.origin !== ORIGIN) return route.abort();
    const key = req.method() + ' ' + url.pathname;
    if (key === 'GET /') return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: PAGE() });
    if (key === 'GET /logo-white.png') return route.fulfill({ status: 200, contentType: 'image/png', body: LOGO() });
    if (url.pathname.startsWith('/vault/')) {
      const body = url.pathname === '/vault/vault-ui.js' && vault ? vault : '';
      return route.fulfill({ status: 200, contentType: url.pathname.endsWith('.css') ? 'text/css' : 'text/javascript', body });
    }
    let body;
    try { body = req.postData() ? JSON.parse(req.postData()) : undefined; } catch { body = req.postData(); }
    calls.push({ key, body, query: Object.fromEntries(url.searchParams), type: req.headers()['content-type'] });
    const read = { 'GET /status': 'status', 'GET /backup': 'backup', 'GET /antivirus': 'antivirus' }[key];
    let answer;
    if (svc.api && svc.api[key]) answer = await svc.api[key](body, url);
    else if (read) answer = typeof svc[read] === 'function' ? svc[read]() : svc[read];
    else return route.fulfill({ status: 404, contentType: 'application/json', body: JSON.stringify({ error: 'no such route in the test' }) });
    if (answer === null) return route.abort('connectionrefused');
    if (answer === undefined) return route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found' });
    const res = answer && answer.json !== undefined && answer.status ? answer : { status: 200, json: answer };
    return route.fulfill({ status: res.status, contentType: 'application/json', body: JSON.stringify(res.json) });
  });
  // The page's time stands still at NOW and moves only with runFor.
  await page.clock.install({ time: NOW - 5000 });
  await page.clock.pauseAt(NOW);
  if (bindings) await page.addInitScript(bindings);
  await page.goto(ORIGIN + '/' + query, { waitUntil: 'domcontentloaded' });
  const p = { page, svc, calls, errors };
  t.after(async () => {
    await ctx.close();
  });
  return p;
}

// Waits until fn (run in the page) gives a truthy value; fails after ms.
export async function until(page, fn, arg, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > end) assert.fail('timed out waiting for ' + fn.toString());
    await new Promise(r => setTimeout(r, 15));
  }
}
export const text = (page, sel) => page.locator(sel).innerText();
export const calls = (p, key) => p.calls.filter(c => c.key === key);

// One poll: the next status read carries `version` so the test knows when
// its render has run.
export async function poll(p, over = {}) {
  const version = 'poll-' + Math.random().toString(36).slice(2, 8);
  const base = typeof p.svc.status === 'function' ? p.svc.status() : p.svc.status;
  p.svc.status = { ...base, ...over, version };
  await p.page.clock.runFor(2000);
  await until(p.page, v => document.getElementById('ver').textContent === 'v' + v, version);
}

export async function shot(p, name) {
  await p.page.screenshot({ path: join(SHOTS, name + '.png') });
}
export function noErrors(p) {
  assert.deepEqual(p.errors, []);
}

// Polls fn (in this process, may be async) until it gives a truthy value;
// fails after ms.
export async function eventually(fn, what, ms = 5000) {
  const stop = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > stop) assert.fail('timed out waiting for ' + (what || fn.toString()));
    await new Promise(r => setTimeout(r, 15));
  }
}

// A route whose requests wait for the test: answer(v) answers the oldest
// request once it has reached the service, with v or, if v is a function,
// with v(body, url); answer(v, n) answers the one n places after the
// oldest once that many wait.
export function held() {
  const pending = [];
  return {
    route: (body, url) => new Promise(r => pending.push({ body, url, r })),
    answer: async (v, n = 0) => {
      await eventually(() => pending.length > n, 'a request waiting for an answer');
      const [{ body, url, r }] = pending.splice(n, 1);
      r(typeof v === 'function' ? v(body, url) : v);
    },
  };
}

// The programs each test started, to end them before its files go.
const started = new WeakMap();
// Ends (by pid) the programs t started and waits until they exited; one
// still there after 10 s is killed.
export async function stopStarted(t) {
  await Promise.all((started.get(t) || []).map(child => new Promise(resolve => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.on('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  })));
}

// Starts a program of the build; it is ended (by its own pid) when the
// test ends, if stopStarted did not end it first. output() is what it
// printed so far, both streams together; ready(re) waits until that
// matches re and gives the match.
export function start(t, argv, env = {}) {
  const child = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  started.set(t, (started.get(t) || []).concat(child));
  let out = '', exited = null;
  const waiting = new Set();
  const check = () => {
    for (const w of waiting) {
      const m = out.match(w.re);
      if (!m && !exited) continue;
      waiting.delete(w);
      clearTimeout(w.timer);
      if (m) w.resolve(m); else w.reject(new Error(exited + ':\n' + out));
    }
  };
  child.stdout.on('data', d => { out += d; check(); });
  child.stderr.on('data', d => { out += d; check(); });
  child.on('exit', code => { exited = argv[0] + ' exited with ' + code; check(); });
  t.after(() => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM'); });
  return {
    child,
    output: () => out,
    ready: (re, ms = 30000) => new Promise((resolve, reject) => {
      const w = { re, resolve, reject };
      w.timer = setTimeout(() => { waiting.delete(w); reject(new Error(argv[0] + ' never printed ' + re + ':\n' + out)); }, ms);
      waiting.add(w);
      check();
    }),
  };
}
// Starts a program and waits until its output matches ready.
export const run = (t, argv, env, ready) => start(t, argv, env).ready(ready);

export function freePort() {
  return new Promise(resolve => {
    const s = createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// One HTTP request to host:port.
export function get(addr, path, { method = 'GET', host } = {}) {
  return new Promise((resolve, reject) => {
    const [hostname, port] = addr.split(':');
    const req = request({ hostname, port, path, method, headers: host ? { Host: host } : {} }, res => {
      const parts = [];
      res.on('data', d => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.end();
  });
}
