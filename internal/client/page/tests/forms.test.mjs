// Every form of the page sends its request once: its button is disabled
// while the request runs (polls meanwhile do not enable it again), and
// Enter in the form presses the button, so it does nothing meanwhile either.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, status, poll, until, calls, held, eventually, noErrors, ZERO } from './harness.mjs';

const BACKUP = { enabled: true, target: 0, local: '/media/ann/usb', folders: ['/home/ann'], every: '1h', network_up: true, targets: [],
  next: ZERO, store: { enabled: false, path: '', default_path: '/srv', lock: 14, listening: false, sources: 0 }, acked: [] };

const FORMS = [
  { name: 'rename', view: 'settings', fill: { '#setName': 'front-desk' }, button: '#setNameSave', enter: '#setName',
    key: 'POST /rename', answer: () => status() },
  { name: 'shared program', view: 'settings', fill: { '#svcName': 'Billing', '#svcPort': '8080' }, button: '#svcShare', enter: '#svcPort',
    key: 'POST /services/add', answer: () => status() },
  { name: 'connect outside', view: 'remote', fill: { '#rmID': '123 456 789', '#rmPIN': '482913' }, button: '#rmGo', enter: '#rmPIN',
    key: 'POST /remote/connect', answer: () => ({ session: 9, name: 'shop-pc' }) },
  { name: 'log in', status: { state: 'needs_login', logged_in: false }, fill: { '#email': 'ann@example.com', '#password': 'pw' },
    button: '#loginBtn', enter: '#password', key: 'POST /login', answer: () => ({}) },
  { name: 'back up now', view: 'backup', button: '#bkNow', key: 'POST /backup/run', answer: () => BACKUP },
];

test('a form sends once while its request runs, and Enter presses its button', async t => {
  for (const c of FORMS) {
    const svc = { status: status(c.status), backup: BACKUP };
    const hold = held();
    svc.api = { [c.key]: hold.route };
    const p = await open(t, svc, { query: c.view ? '?view=' + c.view : '' });
    // The viewer a session opens goes nowhere.
    await p.page.routeWebSocket(/\/remote\/view/, () => {});
    await until(p.page, sel => { const b = document.querySelector(sel); return b && b.offsetParent && !b.disabled; }, c.button);
    for (const [sel, v] of Object.entries(c.fill || {})) await p.page.fill(sel, v);
    const press = () => (c.enter ? p.page.press(c.enter, 'Enter') : p.page.click(c.button));
    await press();
    await eventually(() => calls(p, c.key).length === 1, c.name + ': the request');
    // Pressed again, both ways, and a poll, while the request runs.
    await p.page.$eval(c.button, b => b.click());
    if (c.enter) await p.page.press(c.enter, 'Enter');
    await poll(p);
    assert.equal(await p.page.isDisabled(c.button), true, c.name);
    await hold.answer(c.answer());
    await until(p.page, sel => !document.querySelector(sel).disabled, c.button);
    assert.equal(calls(p, c.key).length, 1, c.name);
    noErrors(p);
  }
});
