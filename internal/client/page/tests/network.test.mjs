// The login panel with its help panel, and the VPN view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, status, peer, iso, poll, until, text, calls, shot, noErrors, held } from './harness.mjs';

const ready = p => until(p.page, () => document.getElementById('ver').textContent !== '');
const posts = p => p.calls.filter(c => c.key.startsWith('POST')).map(c => [c.key, c.body]);
const EXITS = { exits: [
  { id: 11, country_code: 'DE', city: 'Frankfurt' }, { id: 12, country_code: 'DE', city: 'Berlin' },
  { id: 13, country_code: 'NL', city: 'Amsterdam' }, { id: 14, country_code: 'US', city: 'Albany' },
] };

const loggedOut = (over = {}) => status({ state: 'needs_login', logged_in: false, running: false, email: undefined, peers: null,
  node: { id: 0, name: '', ip: '', vrin_id: '987 654 321' }, network: { id: 0, name: '', cidr: '' }, hostname: 'ann-mac', ...over });

test('logging in: the form, its errors and the body it sends', async t => {
  const svc = { status: loggedOut() };
  let tries = 0;
  svc.api = { 'POST /login': () => (++tries === 1
    ? { status: 502, json: { error: 'control: unauthorized: wrong email or password' } }
    : (svc.status = status())) };
  const p = await open(t, svc);
  await ready(p);
  assert.equal(await p.page.isVisible('#login'), true);
  assert.equal(await p.page.inputValue('#devName'), 'ann-mac');
  await p.page.fill('#devName', '  front desk ');
  await poll(p);
  assert.equal(await p.page.inputValue('#devName'), '  front desk ', 'a typed name stays');
  await p.page.fill('#email', ' ann@example.com ');
  await p.page.fill('#password', 'pw with space ');
  await shot(p, 'login');
  await p.page.press('#password', 'Enter');
  await until(p.page, () => !document.getElementById('loginErr').hidden);
  assert.equal(await text(p.page, '#loginErr'), 'wrong email or password');
  assert.equal(await p.page.inputValue('#password'), 'pw with space ', 'the password stays after a failure');
  assert.equal(await text(p.page, '#loginBtn'), 'Log in');
  await p.page.click('#loginBtn');
  await until(p.page, () => !document.getElementById('body').hidden);
  assert.equal(await p.page.inputValue('#password'), '');
  assert.deepEqual(calls(p, 'POST /login').map(c => c.body), Array(2).fill(
    { server_url: '', email: 'ann@example.com', password: 'pw with space ', device_name: 'front desk' }));
  noErrors(p);
});

test('the help panel: Vrin ID, the switch, the PIN and who is viewing', async t => {
  const remote = { enabled: true, ready: true, active: 0, signin: false, pin: '482913' };
  const svc = { status: loggedOut({ remote: { enabled: false, ready: false, active: 0, signin: false } }) };
  svc.api = {
    'POST /remote': b => (svc.status = loggedOut({ remote: { ...remote, enabled: b.enabled } })),
    'POST /remote/pin': () => (svc.status = loggedOut({ remote: { ...remote, pin: '111222' } })),
  };
  const p = await open(t, svc);
  await ready(p);
  assert.match(await text(p.page, '#help'), /Getting help on this PC\?[\s\S]*987 654 321/);
  assert.equal(await p.page.isVisible('#help .idbox:nth-of-type(2)'), false);
  await p.page.click('#help .sw');
  await until(p.page, () => document.getElementById('help').textContent.includes('482 913'));
  assert.match(await text(p.page, '#help'), /Ready\. The PIN works once; a new one shows here after it is used\./);
  await p.page.click('text=New PIN');
  await until(p.page, () => document.getElementById('help').textContent.includes('111 222'));
  const lines = [
    [{ ready: false }, 'Waiting for the VELDOR Vrin tray: sign in to Windows on this PC.'],
    [{ active: 1, sessions: [{ id: 5, peer: 'Helpdesk', peer_id: 0, viewer: false, guest: true, until: iso(0), who: 'Bob' }] },
      'Helpdesk (Bob) is viewing this PC now. Click the bar at the top of the screen to end it.'],
    [{ active: 1 }, 'Someone is viewing this PC now. Click the bar at the top of the screen to end it.'],
  ];
  for (const [over, line] of lines) {
    await poll(p, loggedOut({ remote: { ...remote, ...over } }));
    assert.equal(await text(p.page, '#help .st'), line);
  }
  await shot(p, 'login-help');
  assert.deepEqual(posts(p), [['POST /remote', { enabled: true }], ['POST /remote/pin', undefined]]);
  noErrors(p);
});

test('the private network: rows, search, tags and the detail of each device', async t => {
  const s = status();
  s.peers.push(peer({ id: 4, name: '', ip: '10.64.1.9', online: true, share_net: false,
    services: [{ name: 'Intranet', port: 80, scheme: 'http' }] }));
  const p = await open(t, { status: s });
  await ready(p);
  const rows = () => p.page.$$eval('#list .row', rs => rs.map(r => r.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(await rows(), [
    'ann-laptop 10.64.0.1 this PC',
    'office-pc 10.64.0.2 · keeps backups Connect',
    'nas 10.64.0.3 2 programs not sharing',
    '(unnamed) 10.64.1.9 Intranet not sharing',
  ]);
  assert.match(await text(p.page, '#hero'), /Your own connection\s+Pick a device[\s\S]*203\.0\.113\.9\s+Internet address · 2 min ago/);
  assert.match(await text(p.page, '#detail'), /Vrin address\s+10\.64\.0\.1[\s\S]*Public endpoint\s+198\.51\.100\.4:41641[\s\S]*Shared programs\s+None/);
  await shot(p, 'vpn');
  await p.page.fill('#q', '10.64.0');
  await until(p.page, () => document.querySelectorAll('#list .row').length === 3);
  await p.page.fill('#q', 'OFFICE');
  await until(p.page, () => document.querySelectorAll('#list .row').length === 1);
  await p.page.fill('#q', '');
  await p.page.click('#list .row:has-text("office-pc")');
  await until(p.page, () => document.querySelector('#detail .title')?.textContent === 'office-pc');
  const d = (await text(p.page, '#detail')).replace(/\s+/g, ' ');
  for (const want of ['Connection Direct (192.0.2.7:41641)', 'State connected', 'Total traffic ↓ 1.5 MB · ↑ 2.0 KB', 'Shares its network Yes', 'Backups Keeps other devices\' backups']) {
    assert.ok(d.includes(want), want + ' in ' + d);
  }
  assert.equal(await p.page.isEnabled('#detail button:has-text("Remote Desktop")'), true);
  await p.page.evaluate(() => { window.openRemote = r => { window.opened = r.id; }; });
  await p.page.click('#detail button:has-text("Remote Desktop")');
  assert.equal(await p.page.evaluate(() => window.opened), 2);
  await shot(p, 'vpn-peer');

  await p.page.click('#list .row:has-text("nas")');
  await until(p.page, () => document.querySelector('#detail .title')?.textContent === 'nas');
  const nas = await text(p.page, '#detail');
  assert.match(nas, /Via relay[\s\S]*Programs and devices at nas[\s\S]*Files\s+http:\/\/10\.64\.0\.3:8080\/[\s\S]*Printer\s*printer\s+10\.64\.0\.3:9100[\s\S]*HP Jetdirect/i);
  assert.equal(await p.page.isDisabled('#detail button:has-text("Remote Desktop")'), true);

  // The peer leaves the network: the detail falls back to this PC.
  await poll(p, { peers: s.peers.filter(x => x.id !== 3) });
  assert.equal(await p.page.locator('#detail .title').first().innerText(), 'THIS PC');
  noErrors(p);
});

test('using a device\'s network: the hero, the row button and one request at a time', async t => {
  const svc = { status: status() };
  const via = held();
  svc.api = { 'POST /via': via.route };
  const release = () => via.answer(b => (svc.status = b.id
    ? status({ via: { device: { id: 2, name: 'office-pc' }, active: true, connected: true, since: iso(65e3), rx_bytes: 2048, tx_bytes: 10 } })
    : status()));
  const p = await open(t, svc);
  await ready(p);
  await p.page.click('#list .row:has-text("office-pc") button');
  await until(p.page, () => document.querySelector('#list .row:nth-child(2) button').disabled);
  await p.page.click('#list .row:has-text("office-pc") button', { force: true });
  await release();
  await until(p.page, () => document.querySelector('#list .conn'));
  assert.equal(calls(p, 'POST /via').length, 1, 'a second click while busy sends nothing');
  assert.match(await text(p.page, '#hero'), /Using office-pc's network\s+Connected\. Websites see that device's address[\s\S]*00:01:05\s+Connection time\s+2\.0 KB\s+Downloaded\s+10 B\s+Uploaded/);
  await p.page.clock.runFor(3000);
  await until(p.page, () => document.querySelector('#hero [data-since]').textContent === '00:01:08');
  await shot(p, 'vpn-via');
  await p.page.click('#list .conn');
  await release();
  await until(p.page, () => !document.querySelector('#list .conn'));
  assert.deepEqual(posts(p), [['POST /via', { id: 2 }], ['POST /via', { id: 0 }]]);
  noErrors(p);
});

test('public servers: grouped list, search, choosing and a refusal', async t => {
  const svc = { status: status() };
  svc.api = {
    'GET /exits': () => EXITS,
    'POST /exit': b => (b.id === 13 ? { status: 502, json: { error: 'no capacity' } }
      : (svc.status = status({ exit: { location: b, running: true, connected: true, since: iso(10e3), rx_bytes: 0, tx_bytes: 0 } }))),
  };
  const p = await open(t, svc);
  await ready(p);
  await p.page.click('#tabPub');
  await until(p.page, () => document.querySelectorAll('#list .row').length === 4);
  const list = await p.page.$$eval('#list > *', rs => rs.map(r => r.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(list, ['GERMANY', '🇩🇪 Berlin Germany Connect', '🇩🇪 Frankfurt Germany Connect', 'NETHERLANDS',
    '🇳🇱 Amsterdam Netherlands Connect', 'UNITED STATES', '🇺🇸 Albany United States Connect']);
  await p.page.fill('#q', 'BER');
  await until(p.page, () => document.querySelectorAll('#list .row').length === 1);
  await p.page.fill('#q', 'nether');
  await until(p.page, () => document.querySelectorAll('#list .row').length === 1);
  await p.page.click('#list .row button');
  await until(p.page, () => (window.alertSeen = 1));
  await p.page.fill('#q', '');
  await p.page.click('#list .row:has-text("Frankfurt")');
  await p.page.click('#detail button:has-text("Connect")');
  await until(p.page, () => document.getElementById('hero').textContent.includes('Public server Frankfurt, Germany'));
  assert.match(await text(p.page, '#hero'), /Connected\. Your internet traffic leaves from Frankfurt, Germany, encrypted\./);
  assert.equal(await text(p.page, '#list .row:has-text("Frankfurt") .conn .nrm'), 'Connected');
  await shot(p, 'vpn-public');
  assert.deepEqual(posts(p), [['POST /exit', { id: 13, country_code: 'NL', city: 'Amsterdam' }],
    ['POST /exit', { id: 11, country_code: 'DE', city: 'Frankfurt' }]]);
  assert.deepEqual(svc.dialogs, ['Public server: no capacity']);
  assert.equal(calls(p, 'GET /exits').length, 1, 'the list is cached');
  // Ten minutes later the list is read again.
  await p.page.clock.runFor(600000);
  await until(p.page, () => true);
  await poll(p);
  await until(p.page, () => document.querySelectorAll('#list .row').length === 4);
  assert.equal(calls(p, 'GET /exits').length, 2);
  noErrors(p);
});

test('a failed public-server list shows its error in place of the list', async t => {
  const svc = { status: status(), api: { 'GET /exits': () => ({ status: 502, json: { error: 'the server cannot be reached' } }) } };
  const p = await open(t, svc);
  await ready(p);
  await p.page.click('#tabPub');
  await until(p.page, () => document.getElementById('list').textContent === 'the server cannot be reached');
  noErrors(p);
});

test('at the smallest window a device row shows its address whole and gives the name the row\'s room', async t => {
  const s = status({ node: { ...status().node, name: 'reception-desk-pc', ip: '100.64.0.1' }, peers: [
    peer({ id: 2, name: 'accounting-laptop', ip: '100.64.0.12', share_net: true, services: [{ name: 'Billing system', port: 8080, scheme: 'http' }] }),
    peer({ id: 3, name: 'office-nas-storage', ip: '100.64.100.200', backup_store: true,
      services: [{ name: 'Files', port: 80, scheme: 'http' }, { name: 'Printer', port: 9100, scheme: 'printer' }] }),
    peer({ id: 4, name: 'scanner', ip: '100.64.255.254', share_net: true }),
  ], via: { device: { id: 4, name: 'scanner' }, active: true, connected: true } });
  const p = await open(t, { status: s });
  await until(p.page, () => document.querySelectorAll('#list .row').length === 4);
  await shot(p, 'vpn-narrow');
  // Whole: nothing of it is hidden, and it ends inside its row.
  const whole = await p.page.$$eval('#list .row', rs => rs.map(r => {
    const inside = e => e.scrollWidth <= e.clientWidth && e.getBoundingClientRect().right <= r.getBoundingClientRect().right;
    return [r.querySelector('.sub .mono').textContent, inside(r.querySelector('.sub .mono')) && inside(r.querySelector('.sub')), inside(r.querySelector('.name'))];
  }));
  assert.deepEqual(whole, [['100.64.0.1', true, true], ['100.64.0.12', true, true], ['100.64.100.200', true, true], ['100.64.255.254', true, true]]);
  noErrors(p);
});
