// The Antivirus view: the checks screen, its actions and the badge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, status, iso, poll, until, text, calls, shot, noErrors, held, ZERO } from './harness.mjs';

const ready = p => until(p.page, () => document.getElementById('ver').textContent !== '');
const check = (key, name, state, value, note) => ({ key, name, state, value, ...(note ? { note } : {}) });
function av(over = {}, report = {}) {
  return {
    supported: true, engine: 'macOS built-in protection', primary: true, tamper: false, auto: true,
    report: {
      level: 'attention', reasons: ['The firewall is off. Turn it on.'], engine: 'macOS built-in protection',
      real_time: true, sig_version: '5290', sig_updated: iso(3 * 86400e3), active: 0, threats: [], checked: iso(90e3),
      checks: [check('xprotect', 'Malware protection', 'ok', 'On'), check('firewall', 'Firewall', 'warn', 'Off', 'Turn on the firewall.')],
      can: ['update', 'firewall', 'install'], ...report,
    },
    ...over,
  };
}

test('without the scanner: the offered actions, the hero and the care card', async t => {
  const svc = { status: status(), antivirus: av() };
  const p = await open(t, svc, { query: '?view=av' });
  await until(p.page, () => document.querySelector('#v-av .avhero'));
  const buttons = await p.page.$$eval('#v-av .avhero button', bs => bs.map(b => b.textContent));
  assert.deepEqual(buttons, ['Install the virus scanner', 'Turn on the firewall', 'Update malware definitions']);
  const all = (await text(p.page, '#v-av')).replace(/\s+/g, ' ');
  for (const want of ['This Mac needs attention', 'The firewall is off. Turn it on.', 'about 170 MB',
    'Keep malware definitions current automatically', 'No threats found on this Mac.', 'Anything found shows here.',
    'Malware definitions 5290 · installed 3 days ago']) {
    assert.ok(all.toLowerCase().includes(want.toLowerCase()), want + ' in ' + all);
  }
  assert.equal(await p.page.getAttribute('.meter:has-text("Firewall")', 'title'), 'Turn on the firewall.');
  await shot(p, 'antivirus');
  noErrors(p);
});

test('a scan: buttons wait for the answer, the running line, a refusal and the finished note', async t => {
  const threats = [{ id: 't1', name: 'Eicar-Test', severity: 'high', file: '/Users/ann/eicar.com', time: iso(3600e3), status: 'Quarantined', active: false }];
  const scanner = { can: ['update', 'install', 'quick', 'full', 'remove', 'folder'], threats };
  const svc = { status: status(), antivirus: av({}, scanner) };
  // Each action waits for the test's answer.
  const { route, answer } = held();
  svc.api = { 'POST /antivirus/run': route };
  const p = await open(t, svc, { query: '?view=av', bindings: 'window.pickFolder = async () => "/Users/ann/Downloads";' });
  await until(p.page, () => document.querySelector('#v-av .avhero'));
  const buttons = await p.page.$$eval('#v-av .avhero button', bs => bs.map(b => b.textContent));
  assert.deepEqual(buttons, ['Install the virus scanner', 'Empty the quarantine', 'Quick scan', 'Full scan', 'Scan a folder…', 'Update malware definitions']);
  await p.page.click('text=Quick scan');
  await until(p.page, () => [...document.querySelectorAll('#v-av .avhero button')].every(b => b.disabled));
  await p.page.click('text=Full scan', { force: true });
  const running = { kind: 'full', name: 'Full scan', by: 'account', started: iso(75e3) };
  await answer(svc.antivirus = av({ running }, scanner));
  await until(p.page, () => document.querySelector('.avrun'));
  assert.match(await text(p.page, '.avrun'), /^Full scan running · 00:01:15 · asked from your VELDOR account\s+A full scan can take an hour or more/);
  assert.equal(await p.page.getAttribute('.nav[data-view=av]', 'title'), 'Full scan running');
  assert.match(await p.page.getAttribute('.nav[data-view=av]', 'class'), /good/);
  await shot(p, 'antivirus-scan');

  // The folder scan is refused while the full scan runs.
  svc.antivirus = av({}, scanner);
  await poll(p);
  await p.page.click('text=Scan a folder…');
  await answer({ status: 409, json: { error: 'another antivirus action is running' } });
  await until(p.page, () => document.querySelector('#v-av .box.err'));
  assert.equal(await text(p.page, '#v-av .box.err'), 'another antivirus action is running');
  assert.deepEqual(calls(p, 'POST /antivirus/run').map(c => c.body), [{ action: 'quick' }, { action: 'folder', path: '/Users/ann/Downloads' }]);

  // Finished nine minutes ago: the note; eleven: none.
  for (const [ended, note] of [[9 * 60e3, true], [11 * 60e3, false]]) {
    svc.antivirus = av({ last: { kind: 'quick', name: 'Quick scan', by: 'you', started: iso(ended + 60e3), ended: iso(ended) } }, scanner);
    await p.page.click('text=Update malware definitions');
    await answer(svc.antivirus);
    // The click clears the refusal at once; the answer is in once the buttons wait no more.
    await until(p.page, () => !document.querySelector('#v-av .box.err') &&
      [...document.querySelectorAll('#v-av .avhero button')].every(b => !b.disabled));
    assert.equal(await p.page.isVisible('#v-av .box.ok'), note);
  }
  assert.match(await text(p.page, '#v-av'), /Eicar-Test[\s\S]*high severity · \/Users\/ann\/eicar\.com[\s\S]*Quarantined/);
  noErrors(p);
});

test('the badge away from the screen, read at most every 30 s', async t => {
  const svc = { status: status(), antivirus: av({}, { level: 'risk', reasons: ['Malware protection is off.'] }) };
  const p = await open(t, svc);
  await ready(p);
  assert.equal(await p.page.getAttribute('.nav[data-view=av]', 'title'), 'Antivirus: this device is at risk');
  await poll(p);
  assert.equal(calls(p, 'GET /antivirus').length, 1);
  for (let i = 0; i < 15; i++) await poll(p);
  assert.equal(calls(p, 'GET /antivirus').length, 2);
  noErrors(p);
});

test('with the command-line scanner as the engine the screen speaks of this PC, the scanner and its virus definitions', async t => {
  const reason = 'ClamAV\'s virus definitions have not been downloaded yet. Use Update virus definitions, or wait a few minutes after installing.';
  const scanner = { engine: 'ClamAV', can: ['update', 'quick', 'full', 'folder', 'remove'], sig_version: '27850',
    checks: [check('scanner', 'Virus scanner', 'ok', 'ClamAV 1.4.6')] };
  const cases = [
    { level: 'attention', reasons: [reason], title: 'This PC needs attention' },
    { level: 'protected', reasons: [], title: 'This PC is protected',
      text: 'ClamAV is installed and its virus definitions are current. VELDOR Vrin watches that it stays that way.' },
    { level: 'risk', reasons: ['1 threat found and not dealt with yet.'], title: 'This PC is at risk' },
  ];
  const svc = { status: status() };
  const p = await open(t, svc, { query: '?view=av' });
  for (const c of cases) {
    svc.antivirus = av({ engine: 'ClamAV' }, { ...scanner, level: c.level, reasons: c.reasons });
    await poll(p);
    await until(p.page, title => document.querySelector('#v-av .avhero h2')?.textContent === title, c.title);
    const all = (await text(p.page, '#v-av')).replace(/\s+/g, ' ');
    assert.doesNotMatch(all, /Mac|Apple|malware/i, c.level);
    for (const want of [c.text, 'Vrin Antivirus · ClamAV, looked after by VELDOR Vrin', 'No threats found on this PC.',
      'ClamAV looks for known viruses when a scan runs', 'Update and scan automatically', 'Virus definitions 27850 · installed 3 days ago']) {
      if (want) assert.ok(all.toLowerCase().includes(want.toLowerCase()), want + ' in ' + all);
    }
    const buttons = await p.page.$$eval('#v-av .avhero button', bs => bs.map(b => b.textContent));
    assert.deepEqual(buttons, ['Quick scan', 'Full scan', 'Update virus definitions'], c.level);
    if (c.level === 'attention') {
      // The button the reason names is there.
      assert.ok(reason.includes(buttons[2]));
      await shot(p, 'antivirus-pc');
    }
  }
  noErrors(p);
});
