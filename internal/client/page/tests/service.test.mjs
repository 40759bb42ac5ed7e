// The page served by a real service (userspace network) that logs in to
// the test control server: the routes' headers, the guard, logging in from
// the page, the network view and the connect switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, theBrowser, until, shot, run, stopStarted, freePort, get } from './harness.mjs';

test('the page against a real service', async t => {
  const dir = mkdtempSync(join(tmpdir(), 'zarkel-page-'));
  t.after(async () => {
    await stopStarted(t);
    rmSync(dir, { recursive: true, force: true });
  });
  const [control] = await run(t, [join(BIN, 'testing/fakecontrol/fake-control'), '--listen', '127.0.0.1:0',
    '--account', 'ann@example.com:s3cret'], {}, /http:\/\/127\.0\.0\.1:\d+/);
  const api = '127.0.0.1:' + (await freePort());
  await run(t, [join(BIN, 'cmd/zarkel/zarkel'), 'daemon', '--userspace', '--state-dir', join(dir, 'state'), '--local-api', api],
    { ZARKEL_SERVER: control, ZARKEL_STUN_SERVERS: '', ZARKEL_IP_ECHO: '', ZARKEL_AV_MIRROR: '', ZARKEL_STATE_DIR: join(dir, 'default') },
    /idle: no identity yet/);

  // The two routes and the guard in front of them.
  const page = await get(api, '/?view=backup');
  assert.equal(page.status, 200);
  assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(page.headers['cache-control'], 'no-store');
  assert.match(page.body.toString(), /^<!DOCTYPE html>[\s\S]*<title>VELDOR Vrin<\/title>/);
  const head = await get(api, '/', { method: 'HEAD' });
  assert.deepEqual([head.status, head.body.length], [200, 0]);
  for (const path of ['/index.html', '/favicon.ico']) {
    const r = await get(api, path);
    assert.deepEqual([r.status, r.body.toString()], [404, '404 page not found\n'], path);
  }
  const logo = await get(api, '/logo-white.png');
  assert.equal(logo.headers['content-type'], 'image/png');
  assert.equal(logo.headers['cache-control'], 'max-age=3600');
  assert.deepEqual([logo.body.readUInt32BE(16), logo.body.readUInt32BE(20), logo.body[24], logo.body[25]], [730, 144, 8, 6]);
  for (const host of ['vrin.example.test', '192.0.2.1:' + api.split(':')[1]]) {
    const r = await get(api, '/', { host });
    assert.deepEqual([r.status, r.body.toString()], [403, 'forbidden\n'], host);
  }

  // Log in from the page, then switch the network off and on.
  const ctx = await theBrowser().newContext({ viewport: { width: 960, height: 640 } });
  t.after(() => ctx.close());
  const tab = await ctx.newPage();
  const errors = [], posts = [];
  tab.on('pageerror', e => errors.push(String(e)));
  // The vault files and the backup and antivirus routes belong to their
  // own packages; a service built without them answers 404 there.
  const elsewhere = /\/vault\/|\/backup$|\/antivirus$/;
  tab.on('console', m => {
    if (m.type() === 'error' && !elsewhere.test(m.location().url || '') && !elsewhere.test(m.text().split("'")[1] || '')) {
      errors.push(m.text());
    }
  });
  tab.on('request', r => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  await tab.goto('http://' + api + '/');
  await tab.waitForSelector('#login:not([hidden])');
  await tab.fill('#email', 'ann@example.com');
  await tab.fill('#password', 's3cret');
  await tab.fill('#devName', 'front-desk');
  await tab.click('#loginBtn');
  await until(tab, () => document.getElementById('stateText').textContent === 'Connected');
  assert.match(await tab.innerText('#sub'), /^front-desk · 100\.\d+\.\d+\.\d+|^front-desk · \d+\.\d+\.\d+\.\d+/);
  assert.match(await tab.innerText('#list'), /front-desk[\s\S]*this PC/);
  assert.match(await tab.innerText('#acct'), /Signed in as ann@example\.com/);
  await shot({ page: tab }, 'service-vpn');

  await tab.click('#sw');
  await until(tab, () => document.getElementById('stateText').textContent === 'Disconnected');
  assert.equal(await tab.getAttribute('#sw', 'aria-checked'), 'false');
  await tab.click('#sw');
  await until(tab, () => document.getElementById('stateText').textContent === 'Connected');
  assert.deepEqual(posts, ['/login', '/down', '/up']);
  assert.deepEqual(errors, []);
});
