// Restoring from backups: sources, versions and their marks, browsing,
// ticking, the request sent and the restore followed by the poll.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, status, iso, poll, until, text, calls, shot, noErrors, held, eventually, ZERO } from './harness.mjs';

const ready = p => until(p.page, () => document.getElementById('ver').textContent !== '');
const VIEW = { enabled: true, target: 0, local: '/media/ann/usb', folders: ['/home/ann'], every: '1h', network_up: true, targets: [],
  next: ZERO, store: { enabled: false, path: '', default_path: '/srv', lock: 14, listening: false, sources: 0 },
  acked: [], can_scan: true, scanner: 'ClamAV' };
const SOURCES = { sources: [
  { id: 1, name: 'ann-laptop', snapshots: 3, latest: '2026-03-10T08:00:00Z', this: true, has_key: true },
  { id: 4, name: 'old-pc', snapshots: 1, latest: ZERO, this: false, has_key: false },
  { id: 5, name: 'office-pc', snapshots: 2, latest: '2026-03-08T08:00:00Z', this: false, has_key: true },
] };
const SNAPS = { snapshots: [
  { name: 's3', time: '2026-03-10T08:00:00Z', files: 10, bytes: 2048, checked: true, alert: { level: 'ransomware', first: 's2' } },
  { name: 's2', time: '2026-03-09T08:00:00Z', files: 10, bytes: 2048, checked: true, alert: { level: 'ransomware', first: 's2' } },
  { name: 's1', time: '2026-03-08T08:00:00Z', files: 9, bytes: 1024, checked: true },
] };
const TREE = {
  '': [{ name: '/home/ann', path: '/home/ann', dir: true, size: 0, mod_time: ZERO }],
  '/home/ann': [{ name: 'Documents', path: '/home/ann/Documents', dir: true, size: 0, mod_time: ZERO },
    { name: 'notes <b>.txt', path: '/home/ann/notes <b>.txt', dir: false, size: 1536, mod_time: '2026-03-01T09:05:00Z' }],
  '/home/ann/Documents': [],
};

function service() {
  const svc = { status: status(), backup: { ...VIEW } };
  svc.api = {
    'GET /backup/sources': () => SOURCES,
    'GET /backup/snapshots': (b, url) => (url.searchParams.get('source') === '1' ? SNAPS : { snapshots: [SNAPS.snapshots[2]] }),
    'GET /backup/browse': (b, url) => ({ entries: TREE[url.searchParams.get('dir')] }),
    'POST /backup/restore': b => (svc.backup = { ...VIEW, restore: { running: true, since: iso(0), progress: { phase: 'restoring', files: 3, bytes: 4096, done: 1024, sent: 0, current: '/home/ann/notes.txt' } } }),
  };
  return svc;
}

test('versions with their marks, browsing and restoring into place', async t => {
  const svc = service();
  const p = await open(t, svc, { query: '?view=backup' });
  await ready(p);
  await p.page.click('#rsBrowse');
  await until(p.page, () => document.querySelectorAll('#rsTree .entry').length === 1);
  const sources = await p.page.$$eval('#rsSource option', os => os.map(o => [o.textContent, o.disabled]));
  assert.deepEqual(sources, [['This PC · 3 versions · latest 10 Mar 08:00', false], ['old-pc · 1 version · no key', true],
    ['office-pc · 2 versions · latest 8 Mar 08:00', false]]);
  const versions = await p.page.$$eval('#rsSnap option', os => os.map(o => o.textContent));
  assert.deepEqual(versions, ['10 Mar 08:00 · 10 files · 2.0 KB · ⚠ possible ransomware', '9 Mar 08:00 · 10 files · 2.0 KB · ⚠ possible ransomware',
    '8 Mar 08:00 · 9 files · 1.0 KB · clean']);
  assert.equal(await text(p.page, '#rsNote'), 'This version was made after changes that look like ransomware: its files may be scrambled. The last clean version is 8 Mar 08:00.');
  assert.equal(await text(p.page, '#rsCount'), 'Tick what to restore, or restore everything');

  await p.page.click('#rsTree button.nm');
  await until(p.page, () => document.querySelectorAll('#rsTree .entry').length === 2);
  assert.match(await text(p.page, '#rsTree'), /notes <b>\.txt\s+1\.5 KB · 1 Mar 09:05/);
  assert.equal(await text(p.page, '#rsCount'), 'Nothing ticked: the whole folder "ann" will be restored');
  await p.page.check('#rsTree .entry:has-text("notes") input');
  assert.equal(await text(p.page, '#rsCount'), '1 selected');
  await shot(p, 'restore');
  await p.page.click('#rsGo');
  await until(p.page, () => document.getElementById('rsSt').textContent.startsWith('Restoring'));
  assert.equal(await text(p.page, '#rsSt'), 'Restoring 3 files · 1.0 KB of 4.0 KB · /home/ann/notes.txt');
  assert.deepEqual(svc.dialogs, ['Restore 1 item to where they were, replacing the current files?']);
  assert.deepEqual(calls(p, 'POST /backup/restore').map(c => c.body), [{ source: 1, snapshot: 's3', paths: ['/home/ann/notes <b>.txt'], dest: '', scan: true }]);
  assert.deepEqual(calls(p, 'GET /backup/browse').map(c => c.query), [{ source: '1', snapshot: 's3', dir: '' }, { source: '1', snapshot: 's3', dir: '/home/ann' }]);

  // The finished restore, as the poll brings it.
  svc.backup = { ...VIEW, restore: { running: false, since: iso(0), progress: {}, result: { files: 2, bytes: 3072, scanned: true,
    held: [{ path: '/home/ann/x.exe', reason: 'Win.Test.EICAR found' }] } } };
  await poll(p);
  assert.equal(await text(p.page, '#rsSt'), 'Restored 2 files (3.0 KB) to their original places · checked by ClamAV · 1 held back and not restored: /home/ann/x.exe — Win.Test.EICAR found');
  assert.match(await p.page.getAttribute('#rsSt', 'class'), /bad/);

  // After the alert is acknowledged the marks go.
  svc.backup = { ...VIEW, acked: ['s2'] };
  await poll(p);
  await p.page.selectOption('#rsSource', '0');
  await until(p.page, () => document.querySelector('#rsSnap option')?.textContent.endsWith('clean'));
  assert.equal(await p.page.isVisible('#rsNote'), false);
  noErrors(p);
});

test('another device\'s backups go into a folder; everything of a version', async t => {
  const svc = service();
  const p = await open(t, svc, { query: '?view=backup' });
  await ready(p);
  await p.page.click('#rsBrowse');
  await until(p.page, () => document.querySelectorAll('#rsTree .entry').length === 1);
  await p.page.selectOption('#rsSource', '2');
  await until(p.page, () => document.getElementById('rsHome').disabled && document.querySelectorAll('#rsSnap option').length === 1 && document.querySelectorAll('#rsTree .entry').length === 1);
  assert.equal(await p.page.isChecked('#rsInto'), true);
  await p.page.click('#rsGo');
  assert.equal(await text(p.page, '#rsSt'), 'Choose the folder to restore into.');
  await p.page.fill('#rsDest', '/tmp/restored');
  await p.page.uncheck('#rsScan');
  await p.page.click('#rsGo');
  await until(p.page, () => document.getElementById('rsSt').textContent.startsWith('Restoring'));
  assert.deepEqual(svc.dialogs, ['Restore everything in this version into /tmp/restored?']);
  assert.deepEqual(calls(p, 'POST /backup/restore').map(c => c.body), [{ source: 5, snapshot: 's1', paths: [], dest: '/tmp/restored', scan: false }]);
  noErrors(p);
});

test('only the answer to the newest list request changes the card, and a restore sends what it shows', async t => {
  const svc = service();
  const answers = { browse: svc.api['GET /backup/browse'], snaps: svc.api['GET /backup/snapshots'] };
  const p = await open(t, svc, { query: '?view=backup' });
  await ready(p);
  await p.page.click('#rsBrowse');
  await until(p.page, () => document.querySelectorAll('#rsTree .entry').length === 1);
  const names = () => p.page.$$eval('#rsTree .nm', es => es.map(e => e.textContent));
  const browse = held(), snaps = held();
  svc.api['GET /backup/browse'] = browse.route;
  svc.api['GET /backup/snapshots'] = snaps.route;
  // A late answer has reached the page's script once its request finished
  // and one more task ran there.
  let finished = 0;
  p.page.on('requestfinished', r => { if (/\/backup\/(browse|snapshots)/.test(r.url())) finished++; });
  const late = async (list, v) => {
    const n = finished + 1;
    await list.answer(v);
    await eventually(() => finished >= n, 'the late answer');
    await p.page.evaluate(() => new Promise(r => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); }));
  };

  // Into a folder, then back to the top before the folder's answer came:
  // the top's answer is shown, the folder's late one is dropped.
  await p.page.click('#rsTree button.nm');
  await p.page.click('#rsCrumbs button');
  await browse.answer(answers.browse, 1);
  await until(p.page, () => document.querySelectorAll('#rsTree .entry').length === 1);
  await late(browse, answers.browse);
  assert.deepEqual(await names(), ['/home/ann']);
  assert.equal(await p.page.locator('#rsCrumbs button').count(), 1);
  assert.equal(await text(p.page, '#rsCount'), 'Tick what to restore, or restore everything');

  // Another device, and back to this PC, before either's versions came:
  // while none is shown nothing can be restored; then this PC's versions
  // are shown and the other device's late ones dropped.
  await p.page.selectOption('#rsSource', '2');
  await p.page.selectOption('#rsSource', '0');
  assert.equal(await p.page.isDisabled('#rsGo'), true);
  await snaps.answer(answers.snaps, 1);
  await browse.answer(answers.browse);
  await until(p.page, () => document.querySelectorAll('#rsTree .entry').length === 1);
  await late(snaps, answers.snaps);
  svc.api['GET /backup/browse'] = answers.browse;
  await p.page.check('#rsTree .entry input');
  await p.page.check('#rsHome');
  await p.page.click('#rsGo');
  await until(p.page, () => document.getElementById('rsSt').textContent.startsWith('Restoring'));
  assert.deepEqual(await p.page.$$eval('#rsSnap option', os => os.length), 3);
  assert.deepEqual(calls(p, 'POST /backup/restore').map(c => c.body), [{ source: 1, snapshot: 's3', paths: ['/home/ann'], dest: '', scan: true }]);
  noErrors(p);
});
