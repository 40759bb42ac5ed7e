// The frame: header, sidebar, footer, the poll and its redraw rule, the
// service-down panel, the text functions and the vault's mounting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, status, peer, iso, poll, until, text, calls, shot, noErrors } from './harness.mjs';

const ready = p => until(p.page, () => document.getElementById('ver').textContent !== '');

test('text functions', async t => {
  const p = await open(t, { status: status() });
  const got = await p.page.evaluate(() => {
    const now = Date.now();
    const ago_ = s => new Date(now - s * 1000).toISOString();
    return {
      human: [0, 1023, 1024, 1572864, 5 * 1024 ** 5].map(human),
      dur: [dur(ago_(90061)), dur(ago_(-5)), dur('0001-01-01T00:00:00Z')],
      ago: [ago(ago_(30)), ago(ago_(2 * 3600)), ago(ago_(125)), ago('')],
      sentence: [sentence('control: unauthorized: wrong password'), sentence('stop it!'), sentence('say "hi"')],
      pin: [fmtPIN('123456'), fmtPIN('12345')],
      flag: [flag('de'), flag('DEU')],
    };
  });
  assert.deepEqual(got, {
    human: ['0 B', '1023 B', '1.0 KB', '1.5 MB', '5120.0 TB'],
    dur: ['1d 01:01:01', '00:00:00', '—'],
    ago: ['just now', '2 h ago', '2 min ago', '—'],
    sentence: ['Wrong password.', 'Stop it!', 'Say "hi"'],
    pin: ['123 456', '12345'],
    flag: ['🇩🇪', ''],
  });
});

test('header, footer and the view the address asks for', async t => {
  const cases = [
    { query: '?view=settings', over: {}, view: 'settings', state: 'Connected', dot: 'on' },
    { query: '?view=foo', over: { state: 'connecting' }, view: 'vpn', state: 'Connecting…', dot: 'mid' },
    { query: '', over: { state: 'disconnected', running: false }, view: 'vpn', state: 'Disconnected', dot: 'off' },
    { query: '', over: { state: 'upgrading' }, view: 'vpn', state: 'upgrading', dot: 'off' },
  ];
  for (const c of cases) {
    const p = await open(t, { status: status(c.over) }, { query: c.query });
    await ready(p);
    const got = await p.page.evaluate(() => ({
      view: [...document.querySelectorAll('.view')].filter(v => !v.hidden).map(v => v.id).join(),
      active: document.querySelector('.nav.active').dataset.view,
      state: document.getElementById('stateText').textContent,
      dot: document.getElementById('stateDot').className,
      sub: document.getElementById('sub').textContent,
      acct: document.getElementById('acct').textContent,
      out: !document.getElementById('logoutLink').hidden,
    }));
    assert.deepEqual(got, {
      view: 'v-' + c.view, active: c.view, state: c.state, dot: 'dot ' + c.dot,
      sub: 'ann-laptop · 10.64.0.1 · Ann & Co', acct: 'Signed in as ann@example.com', out: true,
    }, c.query + ' ' + c.over.state);
    noErrors(p);
  }
});

test('an update on offer shows the pill and marks Settings', async t => {
  const p = await open(t, { status: status({ update: { ...status().update, available: true, latest: '1.5.0' } }) });
  await ready(p);
  assert.equal(await p.page.isVisible('#updPill'), true);
  assert.match(await p.page.getAttribute('.nav[data-view=settings]', 'class'), /warn/);
  await p.page.click('#updPill');
  assert.equal(await p.page.isVisible('#v-settings'), true);
});

test('the service going away and coming back', async t => {
  const p = await open(t, { status: status() });
  await ready(p);
  p.svc.status = null;
  await p.page.clock.runFor(2000);
  await until(p.page, () => !document.getElementById('down').hidden);
  assert.equal(await text(p.page, '#stateText'), 'Service not running');
  assert.equal(await p.page.isDisabled('#sw'), true);
  assert.equal(await p.page.isVisible('#body'), false);
  assert.match(await text(p.page, '#down'), /The VELDOR Vrin service is not running\s+Run the installer again from https?:\/\/\S+\/download; it restarts the service\. Your login and settings are kept\./);
  await shot(p, 'service-down');
  await poll(p, status());
  assert.equal(await p.page.isVisible('#down'), false);
  assert.equal(await text(p.page, '#stateText'), 'Connected');
  noErrors(p);
});

test('a poll with the same data leaves every panel alone; live numbers change in place', async t => {
  const p = await open(t, { status: status() });
  await ready(p);
  await p.page.click('text=office-pc');
  await until(p.page, () => document.querySelector('#detail h2, #detail .title')?.textContent === 'office-pc');
  await p.page.hover('#list .row.sel');
  await p.page.evaluate(() => {
    window.changed = [];
    new MutationObserver(ms => ms.forEach(m => window.changed.push(m.target.nodeName + ':' + m.type)))
      .observe(document.getElementById('body'), { subtree: true, childList: true, attributes: true, characterData: true });
    window.row = document.querySelector('#list .row.sel');
  });
  const before = calls(p, 'GET /status').length;
  await poll(p);
  await poll(p);
  assert.equal(calls(p, 'GET /status').length, before + 2);
  assert.deepEqual(await p.page.evaluate(() => window.changed), []);

  const s = status();
  s.peers[0].rx_bytes = 3 * 1048576;
  await poll(p, { peers: s.peers });
  const got = await p.page.evaluate(() => ({
    same: window.row === document.querySelector('#list .row.sel'),
    changed: window.changed,
    traffic: document.querySelector('[data-v=prx]').textContent,
  }));
  assert.deepEqual(got, { same: true, changed: ['SPAN:childList'], traffic: '3.0 MB' });
  noErrors(p);
});

test('the header switch sends /down and /up and shows a refusal', async t => {
  const svc = { status: status() };
  svc.api = {
    'POST /down': () => (svc.status = status({ running: false, state: 'disconnected' })),
    'POST /up': () => ({ status: 502, json: { error: 'cannot create the tunnel device' } }),
  };
  const p = await open(t, svc);
  await ready(p);
  await p.page.click('#sw');
  await until(p.page, () => document.getElementById('stateText').textContent === 'Disconnected');
  assert.equal(await p.page.getAttribute('#sw', 'aria-checked'), 'false');
  await p.page.click('#sw');
  await until(p.page, () => !document.getElementById('sw').disabled && document.getElementById('sw').getAttribute('aria-checked') === 'false');
  await until(p.page, () => true);
  const posts = p.calls.filter(c => c.key.startsWith('POST'));
  assert.deepEqual(posts.map(c => [c.key, c.body, c.type]), [
    ['POST /down', undefined, 'application/json'], ['POST /up', undefined, 'application/json']]);
  assert.deepEqual(svc.dialogs, ['cannot create the tunnel device']);
  assert.ok(p.calls.every(c => c.type === 'application/json'), 'every call says JSON');
});

test('names from the network are shown as text, never run as markup', async t => {
  const evil = '<img src=x onerror="window.pwned=1">';
  const s = status({ network: { id: 7, name: evil, cidr: '10.64.0.0/16' },
    peers: [peer({ id: 2, name: evil, ip: '10.64.0.2', services: [{ name: '<b>x</b>', port: 80, scheme: 'http' }] })] });
  const p = await open(t, { status: s });
  await ready(p);
  await p.page.click('#list .row:nth-child(2)');
  await until(p.page, () => document.querySelectorAll('#detail .card').length === 3);
  for (const v of ['remote', 'settings', 'vpn']) {
    await p.page.click(`.nav[data-view=${v}]`);
  }
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#body img, #body b').length), 0);
  assert.equal(await p.page.evaluate(() => window.pwned), undefined);
  assert.ok((await text(p.page, '#list')).includes(evil));
  assert.ok((await text(p.page, '#sub')).includes(evil));
});

// A stand-in for the vault scripts: counts mounts and destroys.
const VAULT = `window.mounts = []; window.destroyed = 0;
window.ZKVaultUI = { mount(el, o) { window.mounts.push(o); el.textContent = 'vault for ' + o.email; return { destroy() { window.destroyed++; el.textContent = ''; } }; } };`;

test('the vault is mounted once per e-mail and closed by a logout from elsewhere', async t => {
  const svc = { status: status({ server_url: 'https://vrin.example.test//' }) };
  const p = await open(t, svc, { vault: VAULT, query: '?view=pw' });
  await until(p.page, () => window.mounts && window.mounts.length === 1);
  const o = await p.page.evaluate(() => {
    const o = window.mounts[0];
    return { api: o.api, client: o.client, email: o.email, fixedEmail: o.fixedEmail, accountURL: o.accountURL, webURL: o.webURL };
  });
  assert.deepEqual(o, { api: 'https://vrin.example.test', client: 'app', email: 'ann@example.com', fixedEmail: true,
    accountURL: 'https://vrin.example.test/login', webURL: 'https://vrin.example.test/vault' });
  await poll(p);
  await p.page.click('.nav[data-view=vpn]');
  await p.page.click('.nav[data-view=pw]');
  assert.deepEqual(await p.page.evaluate(() => [window.mounts.length, window.destroyed]), [1, 0]);

  // Logged out by the tray while another view is open.
  await p.page.click('.nav[data-view=settings]');
  await poll(p, status({ state: 'needs_login', logged_in: false, email: undefined, running: false }));
  assert.deepEqual(await p.page.evaluate(() => [window.destroyed, document.getElementById('pwRoot').textContent]), [1, '']);
  noErrors(p);
});

test('without the vault scripts the Password Manager says so', async t => {
  const p = await open(t, { status: status() }, { query: '?view=pw' });
  await ready(p);
  assert.match(await text(p.page, '#v-pw'), /could not be loaded/);
  noErrors(p);
});

test('the sidebar opens under the pointer and for keyboard focus, and a click does not keep it open', async t => {
  const p = await open(t, { status: status() });
  await ready(p);
  const open_ = await p.page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--rail-open')));
  assert.ok(open_ > 100, 'the measured open width: ' + open_);
  const width = want => until(p.page, w => document.getElementById('rail').getBoundingClientRect().width === w, want);
  await p.page.click('.nav[data-view=backup]');
  await width(open_);
  await p.page.mouse.move(600, 300);
  await width(60);
  await shot(p, 'sidebar-after-click');
  await p.page.keyboard.press('Tab');
  await width(open_);
  assert.equal(await p.page.evaluate(() => document.activeElement.dataset.view), 'remote');
  await p.page.keyboard.press('Enter');
  await until(p.page, () => !document.getElementById('v-remote').hidden);
  await p.page.mouse.click(600, 300);
  await width(60);
  noErrors(p);
});
