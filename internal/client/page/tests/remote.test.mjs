// The Remote Desktop view: the device list, a PC outside the network,
// remote control of this PC and unattended access.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, status, peer, iso, poll, until, text, calls, shot, noErrors } from './harness.mjs';

const ready = p => until(p.page, () => document.getElementById('ver').textContent !== '');
const posts = p => p.calls.filter(c => c.key.startsWith('POST')).map(c => [c.key, c.body]);
const names = p => p.page.$$eval('#rmList .row .name', ns => ns.map(n => n.textContent));

test('devices ordered by readiness, the search box from seven peers on', async t => {
  const peers = [
    peer({ id: 2, name: 'zeta', ip: '10.64.0.2', remote: true, online: true }),
    peer({ id: 3, name: 'alpha', ip: '10.64.0.3', remote: true, online: false, last_seen: iso(2 * 3600e3) }),
    peer({ id: 4, name: 'beta', ip: '10.64.0.4', remote: false, online: true }),
    peer({ id: 5, name: 'Gamma', ip: '10.64.0.5', remote: true, online: true, connected: true }),
    peer({ id: 6, name: 'delta', ip: '10.64.0.6', online: false }),
    peer({ id: 7, name: 'epsilon', ip: '10.64.0.7', online: false }),
  ];
  const svc = { status: status({ peers }) };
  const p = await open(t, svc, { query: '?view=remote' });
  await ready(p);
  assert.deepEqual(await names(p), ['Gamma', 'zeta', 'beta', 'alpha', 'delta', 'epsilon']);
  assert.equal(await p.page.isVisible('#rmQ'), false);
  const alpha = (await text(p.page, '#rmList .row:has-text("alpha")')).replace(/\s+/g, ' ');
  assert.equal(alpha, 'alpha 10.64.0.3 · windows · offline, last seen 2 h ago Connect');
  assert.equal(await p.page.isDisabled('#rmList .row:has-text("alpha") button'), true);
  assert.match(await text(p.page, '#rmList .row:has-text("beta")'), /Remote control is off on that PC/);
  await p.page.evaluate(() => { window.openRemote = r => { window.opened = [r.id, r.name]; }; });
  await p.page.click('#rmList .row:has-text("zeta") button');
  assert.deepEqual(await p.page.evaluate(() => window.opened), [2, 'zeta']);
  await shot(p, 'remote');

  await poll(p, { peers: [...peers, peer({ id: 8, name: 'eta', ip: '10.64.0.8' })] });
  assert.equal(await p.page.isVisible('#rmQ'), true);
  await p.page.fill('#rmQ', '10.64.0.8');
  await until(p.page, () => document.querySelectorAll('#rmList .row').length === 1);
  await p.page.fill('#rmQ', 'nothing');
  await until(p.page, () => document.getElementById('rmList').textContent === 'No device matches.');
  noErrors(p);
});

test('connecting to a PC outside the network', async t => {
  const svc = { status: status() };
  svc.api = { 'POST /remote/connect': b => (b.pin === '000000'
    ? { status: 409, json: { error: 'control: unauthorized: that PIN is not valid' } }
    : { session: 77, name: 'Customer PC', ends: iso(-3600e3) }) };
  const p = await open(t, svc, { query: '?view=remote' });
  await ready(p);
  await p.page.evaluate(() => { window.openRemote = r => { window.opened = r; }; });
  await p.page.fill('#rmID', '123 456 789');
  await p.page.fill('#rmPIN', '000000');
  await p.page.click('#rmGo');
  await until(p.page, () => document.getElementById('rmSt').classList.contains('bad'));
  assert.equal(await text(p.page, '#rmSt'), 'That PIN is not valid.');
  await p.page.fill('#rmPIN', '482913');
  await p.page.press('#rmPIN', 'Enter');
  await until(p.page, () => window.opened);
  assert.deepEqual(await p.page.evaluate(() => window.opened), { id: 0, session: 77, name: 'Customer PC' });
  assert.deepEqual([await p.page.inputValue('#rmID'), await p.page.inputValue('#rmPIN'), await text(p.page, '#rmSt')], ['123 456 789', '', '']);
  assert.deepEqual(calls(p, 'POST /remote/connect').map(c => c.body), [
    { vrin_id: '123 456 789', pin: '000000' }, { vrin_id: '123 456 789', pin: '482913' }]);
  noErrors(p);
});

test('remote control of this PC: switch, PIN, unattended grants and the badge', async t => {
  const s = status();
  const on = { enabled: true, ready: true, active: 0, signin: true, pin: '482913',
    unattended: [{ key: 'b2ZmaWNl', name: 'office-pc' }, { key: 'Z29uZQ==', name: 'old laptop' }] };
  const svc = { status: s };
  svc.api = {
    'POST /remote': b => (svc.status = status({ remote: b.enabled ? on : { ...s.remote } })),
    'POST /remote/unattended': () => svc.status,
  };
  const p = await open(t, svc, { query: '?view=remote' });
  await ready(p);
  assert.equal(await text(p.page, '#rmState'), 'Off. Other devices cannot view or control this PC.');
  assert.equal(await p.page.isVisible('#rmOn'), false);
  await p.page.click('#rmSw');
  await until(p.page, () => !document.getElementById('rmOn').hidden);
  assert.equal(await text(p.page, '#rmPin'), '482 913');
  const rows = await p.page.$$eval('#rmUnatt .row', rs => rs.map(r => [r.innerText.replace(/\s+/g, ' ').trim(), r.querySelector('.sw').getAttribute('aria-checked')]));
  assert.deepEqual(rows, [['nas 10.64.0.3 · windows', 'false'], ['office-pc 10.64.0.2 · windows', 'true'], ['old laptop No longer on your network', 'true']]);
  assert.match(await text(p.page, '#rmUnatt'), /also when it is locked or nobody is signed in to Windows\./);
  await p.page.click('#rmUnatt .row:has-text("nas") .sw');
  await p.page.click('#rmUnatt .row:has-text("old laptop") .sw');
  await until(p.page, () => true);
  await shot(p, 'remote-control');
  for (const [active, line, badge] of [[1, '1 viewer is connected now.', 'Someone is viewing this PC now'],
    [2, '2 viewers are connected now.', '2 people are viewing this PC now']]) {
    await poll(p, { remote: { ...on, active } });
    assert.equal(await text(p.page, '#rmState'), line);
    assert.equal(await p.page.getAttribute('.nav[data-view=remote]', 'title'), badge);
  }
  assert.deepEqual(posts(p), [['POST /remote', { enabled: true }],
    ['POST /remote/unattended', { device: '3', enabled: true }], ['POST /remote/unattended', { device: 'Z29uZQ==', enabled: false }]]);
  noErrors(p);
});
