// The Backup view and its restore card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, status, iso, poll, until, text, calls, shot, noErrors, ZERO } from './harness.mjs';

const ready = p => until(p.page, () => document.getElementById('ver').textContent !== '');
const folders = p => p.page.$$eval('#bkFolders .p', fs => fs.map(f => f.textContent));
function bk(over = {}) {
  return {
    enabled: true, target: 0, local: '/media/ann/usb', folders: ['/home/ann/Documents'], every: '6h', key_escrowed: true,
    network_up: true, targets: [{ id: 2, name: 'office-pc', ip: '10.64.0.2', online: true }],
    last: { time: iso(3 * 3600e3), ok: true, files: 1200, bytes: 5 * 1048576, new_bytes: 1048576, skipped: 1, duration: 1e9,
      skips: [{ path: '/home/ann/Documents/locked.db', reason: 'access denied' }], checked: true },
    next: iso(-3 * 3600e3),
    store: { enabled: false, path: '', default_path: '/var/lib/veldor-vrin/backups', lock: 14, listening: false, sources: 0 },
    acked: [], can_scan: true, scanner: 'ClamAV',
    ...over,
  };
}

test('the backup card: status lines, guard line, skips and the badge', async t => {
  const svc = { status: status(), backup: bk() };
  svc.api = { 'POST /backup/run': () => ({ status: 409, json: { error: 'a backup is already running' } }) };
  const p = await open(t, svc, { query: '?view=backup' });
  await ready(p);
  assert.match(await text(p.page, '#bkSt'), /^Last backup 3 h ago · 1200 files · 5\.0 MB · 1\.0 MB new · 1 skipped · next \d+ \w+ \d\d:\d\d$/);
  assert.equal(await text(p.page, '#bkGuard'), 'Checked for ransomware: no sign of it · Copies on this PC\'s own drive cannot be locked; a device of your network can lock them');
  assert.equal(await text(p.page, '#bkSkips summary'), '1 file could not be read');
  assert.equal(await p.page.getAttribute('.nav[data-view=backup]', 'title'), 'Backup · last 3 h ago');
  await shot(p, 'backup');
  await p.page.click('#bkNow');
  await until(p.page, () => document.getElementById('bkSt').classList.contains('bad'));
  assert.equal(await text(p.page, '#bkSt'), 'a backup is already running');
  const lines = [
    [{ running: { phase: 'scanning', files: 40, bytes: 0, done: 0, sent: 0, current: '' } }, 'Looking for files… 40 so far', 'Backup running…'],
    [{ running: { phase: 'copying', files: 12, bytes: 2097152, done: 1048576, sent: 512, current: '/home/ann/a.txt' } },
      'Copying 12 files · 1.0 MB of 2.0 MB read · 512 B sent', 'Backup running…'],
    [{ enabled: false }, 'Off. Switch it on below and choose where to keep the copies.', 'Backup'],
    [{ local_error: 'the drive is not plugged in' }, 'Waiting: the drive is not plugged in', 'Backup · last 3 h ago'],
    [{ last: { time: iso(600e3), ok: false, error: 'store full', files: 0, bytes: 0, new_bytes: 0, skipped: 0 } }, /^Failed 10 min ago: store full · next try /, 'Backup failed: store full'],
  ];
  for (const [over, line, badge] of lines) {
    svc.backup = bk(over);
    await poll(p);
    if (line instanceof RegExp) assert.match(await text(p.page, '#bkSt'), line); else assert.equal(await text(p.page, '#bkSt'), line);
    assert.equal(await p.page.getAttribute('.nav[data-view=backup]', 'title'), badge);
  }
  assert.equal(await p.page.isVisible('#bkCancel'), false);
  noErrors(p);
});

test('editing what to back up survives the poll; Save sends the card', async t => {
  const svc = { status: status(), backup: bk({ target: 9, local: '' }) };
  svc.api = { 'POST /backup/settings': b => (svc.backup = bk({ ...b, enabled: b.enabled })) };
  const homes = `window.homeFolders = async () => [{ name: 'Documents', path: '/home/ann/documents' }, { name: 'Pictures', path: '/home/ann/Pictures' }];`;
  const p = await open(t, svc, { query: '?view=backup', bindings: homes });
  await ready(p);
  const options = await p.page.$$eval('#bkPlace option', os => os.map(o => o.textContent));
  assert.deepEqual(options, ['This PC: a folder or external drive', 'office-pc · 10.64.0.2', 'Device 9 (not on the network now)']);
  assert.equal(await p.page.inputValue('#bkPlace'), '9');
  // Linux tells folders apart by letter case: both Documents stay.
  await until(p.page, () => document.querySelectorAll('#bkChips .chip').length === 2);
  await p.page.fill('#bkAddText', '/home/ann/Documents');
  await p.page.press('#bkAddText', 'Enter');
  await p.page.click('#bkChips .chip:has-text("Documents")');
  assert.deepEqual(await folders(p), ['/home/ann/Documents', '/home/ann/documents']);
  assert.deepEqual(await p.page.$$eval('#bkChips .chip', cs => cs.map(c => c.textContent)), ['+ Pictures']);
  await p.page.selectOption('#bkPlace', 'local');
  await p.page.fill('#bkLocal', '');
  await poll(p);
  assert.deepEqual(await folders(p), ['/home/ann/Documents', '/home/ann/documents'], 'edits survive the poll');
  await p.page.click('#bkSave');
  assert.equal(await text(p.page, '#bkMsg'), 'Choose the folder or drive that keeps the copies.');
  await p.page.fill('#bkLocal', ' /media/ann/usb ');
  await p.page.selectOption('#bkEvery', '24h');
  await p.page.click('#bkSave');
  await until(p.page, () => document.getElementById('bkMsg').textContent === 'Saved. The first backup starts now.');
  assert.deepEqual(calls(p, 'POST /backup/settings').map(c => c.body), [{ enabled: true, target: 0, local: '/media/ann/usb',
    folders: ['/home/ann/Documents', '/home/ann/documents'], every: '24h' }]);
  noErrors(p);
});

test('on a Mac folders that differ only in case are one folder', async t => {
  const s = status();
  s.node.os = 'darwin';
  const p = await open(t, { status: s, backup: bk() }, { query: '?view=backup' });
  await ready(p);
  await p.page.fill('#bkAddText', '/home/ann/DOCUMENTS');
  await p.page.press('#bkAddText', 'Enter');
  assert.deepEqual(await folders(p), ['/home/ann/Documents']);
  noErrors(p);
});

test('the ransomware alert and keeping other devices\' backups', async t => {
  const alert = { level: 'ransomware', first: 'snap-2', since: '2026-03-09T08:30:00Z', reasons: ['310 files were scrambled.'],
    examples: ['/home/ann/Documents/a.docx.locked'] };
  const svc = { status: status(), backup: bk({ alert, store: { enabled: false, path: '', default_path: '/srv/backups', lock: 3, listening: false, sources: 0 } }) };
  svc.api = {
    'POST /backup/alert/ack': () => (svc.backup = bk()),
    'POST /backup/store': b => (svc.backup = bk({ store: { enabled: b.enabled, path: b.path, default_path: '/srv/backups', lock: b.lock_days, listening: true, sources: 2 } })),
  };
  const p = await open(t, svc, { query: '?view=backup' });
  await ready(p);
  assert.match(await text(p.page, '#bkAlert'), /The backup of 9 Mar 08:30 shows changes that look like ransomware\. Vrin Backup checks every backup for them\.[\s\S]*310 files were scrambled\.[\s\S]*restore below from a version made before 9 Mar 08:30\./);
  assert.equal(await p.page.getAttribute('.nav[data-view=backup]', 'title'), 'Backup: possible ransomware');
  assert.equal(await text(p.page, '#bkGuard'), 'Marked as possible ransomware · Copies on this PC\'s own drive cannot be locked; a device of your network can lock them');
  assert.equal(await p.page.inputValue('#stPath'), '/srv/backups');
  assert.equal(await p.page.$eval('#stLock', s => s.selectedOptions[0].textContent), '3 days');
  await shot(p, 'backup-alert');
  await p.page.click('#bkAlert button');
  await until(p.page, () => document.getElementById('bkAlert').hidden);

  // The store switch stays as flipped until saved.
  await p.page.click('#stSw');
  await poll(p);
  assert.equal(await p.page.getAttribute('#stSw', 'aria-checked'), 'true');
  await p.page.selectOption('#stLock', '30');
  await p.page.click('#stSave');
  await until(p.page, () => document.getElementById('stSt').classList.contains('good'));
  assert.equal(await text(p.page, '#stSt'), 'Ready: other devices can back up to /srv/backups · 2 devices backed up here · each backup locked for 30 days');
  assert.deepEqual(p.calls.filter(c => c.key.startsWith('POST')).map(c => [c.key, c.body]), [['POST /backup/alert/ack', undefined],
    ['POST /backup/store', { enabled: true, path: '/srv/backups', lock_days: 30 }]]);
  noErrors(p);
});
