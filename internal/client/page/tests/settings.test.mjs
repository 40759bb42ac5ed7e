// The Settings view: renaming, sharing the network, sharing programs,
// updates and logging out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, status, iso, poll, until, text, calls, shot, noErrors, held, ZERO } from './harness.mjs';

const ready = p => until(p.page, () => document.getElementById('ver').textContent !== '');
const posts = p => p.calls.filter(c => c.key.startsWith('POST')).map(c => [c.key, c.body]);

test('renaming keeps what is typed across polls and takes the answer', async t => {
  const svc = { status: status() };
  svc.api = { 'POST /rename': b => (b.name.trim() === ''
    ? { status: 502, json: { error: 'a device name has 1 to 64 characters' } }
    : (svc.status = status({ node: { ...status().node, name: b.name.trim() } }))) };
  const p = await open(t, svc, { query: '?view=settings' });
  await ready(p);
  assert.equal(await p.page.inputValue('#setName'), 'ann-laptop');
  await p.page.fill('#setName', '   ');
  await poll(p);
  assert.equal(await p.page.inputValue('#setName'), '   ');
  await p.page.click('#setNameSave');
  await until(p.page, () => document.getElementById('setNameSt').classList.contains('bad'));
  assert.equal(await text(p.page, '#setNameSt'), 'a device name has 1 to 64 characters');
  await p.page.fill('#setName', '  Front desk ');
  await p.page.press('#setName', 'Enter');
  await until(p.page, () => document.getElementById('setNameSt').textContent === 'Saved.');
  assert.equal(await p.page.inputValue('#setName'), 'Front desk');
  assert.deepEqual(posts(p).map(c => c[1].name), ['   ', '  Front desk ']);
  noErrors(p);
});

test('sharing a program: printer defaults, the office address check and the answers', async t => {
  const svc = { status: status() };
  svc.api = { 'POST /services/add': b => (b.port === 99999
    ? { status: 409, json: { error: 'shared programs: the port must be between 1 and 65535' } }
    : (svc.status = status({ services: [{ name: b.name, port: b.port, scheme: b.scheme, host: b.host, target_port: b.target_port,
      address: '', flows: 2, total: 5 }] }))) };
  const p = await open(t, svc, { query: '?view=settings' });
  await ready(p);
  assert.equal(await text(p.page, '#svcList'), 'Nothing shared yet.');
  // A printer moves the location to the office network and offers 9100.
  await p.page.selectOption('#svcKind', 'printer');
  assert.equal(await p.page.inputValue('#svcLoc'), 'lan');
  assert.equal(await p.page.getAttribute('#svcTarget', 'placeholder'), 'Its port (9100)');
  assert.equal(await p.page.getAttribute('#svcPort', 'placeholder'), 'Port here');
  await p.page.fill('#svcName', 'Front printer');
  await p.page.click('#svcShare');
  assert.equal(await text(p.page, '#svcSt'), 'Enter the office device\'s address, e.g. 192.168.1.50.');
  await p.page.fill('#svcHost', '192.168.1.50');
  await p.page.fill('#svcPort', '99999');
  await p.page.press('#svcPort', 'Enter');
  await until(p.page, () => document.getElementById('svcSt').textContent === 'Enter the port your other devices will use.');
  await p.page.fill('#svcPort', '');
  await p.page.click('#svcShare');
  await until(p.page, () => document.getElementById('svcSt').classList.contains('good'));
  assert.equal(await text(p.page, '#svcSt'), 'Shared. Your other devices see "Front printer" under this PC.');
  assert.equal(await p.page.inputValue('#svcName'), '');
  assert.match(await text(p.page, '#svcList'), /Front printer\s*printer\s+10\.64\.0\.1:9100 → 192\.168\.1\.50 port 9100 · 2 connections now/);
  await shot(p, 'settings');
  assert.deepEqual(posts(p), [
    ['POST /services/add', { name: 'Front printer', port: 99999, scheme: 'printer', host: '192.168.1.50', target_port: 9100 }],
    ['POST /services/add', { name: 'Front printer', port: 9100, scheme: 'printer', host: '192.168.1.50', target_port: 9100 }],
  ]);
  // Once the user picked "On this PC", a printer leaves it there.
  await p.page.selectOption('#svcLoc', '');
  await p.page.selectOption('#svcKind', 'http');
  await p.page.selectOption('#svcKind', 'printer');
  assert.equal(await p.page.inputValue('#svcLoc'), '');
  noErrors(p);
});

test('the share switch, the update block and logging out', async t => {
  const upd = status().update;
  const svc = { status: status() };
  svc.api = {
    'POST /share': () => ({ status: 409, json: { error: 'sharing needs the network up' } }),
    'POST /update/check': () => ({ status: 502, json: { error: 'the server cannot be reached', update: upd } }),
    'POST /logout': () => { svc.status = status({ state: 'needs_login', logged_in: false, email: undefined }); return { ok: true }; },
  };
  const p = await open(t, svc, { query: '?view=settings' });
  await ready(p);
  await p.page.click('#shareSw');
  await until(p.page, () => document.getElementById('shareSw').getAttribute('aria-checked') === 'false');
  assert.deepEqual(svc.dialogs, ['sharing needs the network up']);

  const lines = [
    [{ checked_at: ZERO }, 'Version 1.4.2. Not checked yet.', false],
    [{ available: true, latest: '1.5.0', supported: false }, 'Version 1.5.0 is available. This PC has 1.4.2. Download it from https://vrin.veldor.example/download.', false],
    [{ available: true, latest: '1.5.0', error: 'disk full' }, 'Version 1.5.0 is available. This PC has 1.4.2. Last try: disk full.', true],
    [{ downloading: true, latest: '1.5.0', downloaded: 1048576, size: 4194304 }, 'Downloading 1.5.0 · 1.0 MB of 4.0 MB', false],
    [{ installing: true, latest: '1.5.0' }, 'Installing 1.5.0… this window closes and opens again in a moment.', false],
  ];
  for (const [over, line, button] of lines) {
    await poll(p, { update: { ...upd, ...over } });
    assert.equal(await text(p.page, '#updSt'), line);
    assert.equal(await p.page.isVisible('#updNow'), button, line);
  }
  await poll(p, { update: upd });
  await p.page.click('#updCheck');
  await until(p.page, () => document.getElementById('updSt').textContent.includes('The last check failed'));
  assert.equal(await text(p.page, '#updSt'), 'Version 1.4.2. The last check failed: the server cannot be reached');

  await p.page.click('#foot a:has-text("Log out")');
  await until(p.page, () => !document.getElementById('login').hidden);
  assert.deepEqual(svc.dialogs.slice(1), ['Log out? This PC will be removed from the network.']);
  assert.deepEqual(posts(p).map(c => c[0]), ['POST /share', 'POST /update/check', 'POST /logout']);
  noErrors(p);
});

test('an update request answered after the service went away leaves its button as it was', async t => {
  const upd = status().update;
  const cases = [
    { name: 'check that fails', button: '#updCheck', label: 'Check for updates', key: 'POST /update/check', answer: null },
    { name: 'install that succeeds', button: '#updNow', label: 'Update now', key: 'POST /update/install',
      update: { available: true, latest: '1.5.0' }, answer: { ...upd, available: true, latest: '1.5.0', installing: true } },
  ];
  for (const c of cases) {
    const hold = held();
    const svc = { status: status({ update: { ...upd, ...c.update } }), api: { [c.key]: hold.route } };
    const p = await open(t, svc, { query: '?view=settings' });
    await ready(p);
    await p.page.click(c.button);
    await until(p.page, sel => document.querySelector(sel).disabled, c.button);
    svc.status = null;
    await p.page.clock.runFor(2000);
    await until(p.page, () => !document.getElementById('down').hidden);
    await hold.answer(c.answer);
    await until(p.page, sel => !document.querySelector(sel).disabled, c.button);
    svc.status = status({ update: { ...upd, ...c.update } });
    await poll(p);
    assert.equal(await text(p.page, c.button), c.label, c.name);
    assert.equal(await p.page.isDisabled(c.button), false, c.name);
    noErrors(p);
  }
});
