// The Backup view: this PC's backup, what is backed up and where, the
// ransomware alert, and keeping other devices' backups here. Built once;
// the user's edits in "What to back up" survive the poll (BK.dirty).

const EVERY = [['15m', 'Every 15 minutes'], ['1h', 'Every hour'], ['6h', 'Every 6 hours'], ['24h', 'Once a day']];
const LOCKS = [[-1, 'No lock'], [7, '7 days'], [14, '14 days'], [30, '30 days'], [90, '90 days']];
let bkFolders = [], bkStoreSwTouched = false, bkLockTouched = false, bkSaveTimer = 0;

// Folders that differ only in letter case are one folder where the file
// system ignores case, and two where it does not (Linux).
function samePath(a, b) {
  return S && S.node && S.node.os === 'linux' ? a === b : a.toLowerCase() === b.toLowerCase();
}

function chooseBtn(id, onclick) {
  return h('button', { id, type: 'button', class: 'btn choose', hidden: true, onclick }, 'Choose…');
}
async function pick(title) {
  try { return (await window.pickFolder(title)) || ''; } catch (e) { return ''; }
}

function buildBackup() {
  $('v-backup').replaceChildren(
    viewHead('Backup', 'Vrin Backup · encrypted copies of this PC\'s folders on an external drive or on another device of your network'),
    h('div', { id: 'bkAlert', class: 'card alertcard', hidden: true }),
    card('This PC\'s backup', [h('button', { id: 'bkNow', type: 'button', class: 'btn sm primary', onclick: backupNow }, 'Back up now'),
      h('button', { id: 'bkCancel', type: 'button', class: 'btn sm danger', hidden: true, onclick: () => bkPost('/backup/cancel') }, 'Cancel')],
    h('div', { id: 'bkSt', class: 'st' }),
    h('div', { id: 'bkBar', class: 'bar', hidden: true }, h('i')),
    h('div', { id: 'bkCur', class: 'st muted small mono' }),
    h('div', { id: 'bkGuard', class: 'st small' }),
    h('details', { id: 'bkSkips', hidden: true }, h('summary'), h('ul'))),
    card('What to back up', sw(false, 'Back up this PC', e => { flip(e.currentTarget); BK.dirty = true; }, false, 'bkSw'),
      h('div', { class: 'bkform' },
        h('label', { class: 'k', for: 'bkPlace' }, 'Keep the copies on'),
        h('div', null, h('select', { id: 'bkPlace' }), h('p', { id: 'bkHint', class: 'muted small' })),
        h('span', { class: 'k bkLocalRow' }, 'Folder'),
        h('div', { class: 'field bkLocalRow' }, h('input', { id: 'bkLocal', type: 'text', placeholder: 'E:\\VELDOR Vrin Backups', 'aria-label': 'Backup folder' }),
          chooseBtn('bkLocalPick', async () => { const f = await pick('Choose the folder or drive that keeps the copies'); if (f) { $('bkLocal').value = f; BK.dirty = true; } })),
        h('label', { class: 'k', for: 'bkEvery' }, 'How often'),
        h('div', null, h('select', { id: 'bkEvery' }, EVERY.map(([v, l]) => h('option', { value: v }, l)))),
        h('span', { class: 'k' }, 'Folders'),
        h('div', null, h('div', { id: 'bkFolders', class: 'folders' }),
          h('div', { class: 'field', style: 'margin-top:8px' },
            h('button', { id: 'bkAddPick', type: 'button', class: 'btn choose', hidden: true,
              onclick: async () => addFolder(await pick('Choose a folder to back up')) }, 'Add folder…'),
            h('input', { id: 'bkAddText', type: 'text', placeholder: 'or type a folder, e.g. C:\\Users\\you\\Documents', 'aria-label': 'Folder to add' }),
            h('button', { id: 'bkAdd', type: 'button', class: 'btn' }, 'Add')),
          h('div', { id: 'bkChips', class: 'chips', style: 'margin-top:8px' }))),
      h('div', { class: 'btns' }, h('button', { id: 'bkSave', type: 'button', class: 'btn primary', onclick: saveBackup }, 'Save'),
        h('span', { id: 'bkMsg', class: 'st', style: 'margin:0;align-self:center' }))),
    restoreCard(),
    card('Keep other devices\' backups on this PC', sw(false, 'Keep other devices\' backups on this PC', e => { flip(e.currentTarget); bkStoreSwTouched = true; }, false, 'stSw'),
      h('p', { class: 'muted' }, 'Switch this on on the office server, NAS or spare PC that has the disk space. Other PCs then pick it under "Keep the copies on". They only ever send encrypted data.'),
      h('div', { class: 'field' }, h('input', { id: 'stPath', type: 'text', placeholder: 'D:\\VELDOR Vrin Backups', 'aria-label': 'Folder for other devices\' backups' }),
        chooseBtn('stPick', async () => { const f = await pick('Choose the folder that keeps the backups'); if (f) $('stPath').value = f; })),
      h('div', { class: 'field', style: 'margin-top:10px' }, h('label', { class: 'muted', for: 'stLock' }, 'Lock each backup against deletion for'),
        h('select', { id: 'stLock' }, LOCKS.map(([v, l]) => h('option', { value: v }, l))),
        h('button', { id: 'stSave', type: 'button', class: 'btn primary', onclick: saveStore }, 'Save')),
      h('p', { class: 'muted small' }, 'While a backup is locked, this PC refuses to delete or change it, whichever device asks. Ransomware on the PC that made the backup cannot take the copies away.'),
      h('div', { id: 'stSt', class: 'st' })));

  $('bkPlace').addEventListener('change', () => { BK.dirty = true; placeChanged(); });
  $('bkEvery').addEventListener('change', () => { BK.dirty = true; });
  $('bkLocal').addEventListener('input', () => { BK.dirty = true; });
  $('bkAdd').addEventListener('click', () => { addFolder($('bkAddText').value.trim()); $('bkAddText').value = ''; });
  $('bkAddText').addEventListener('keydown', e => { if (e.key === 'Enter') $('bkAdd').click(); });
  $('stLock').addEventListener('change', () => { bkLockTouched = true; });
  bindRestore();
  if (window.pickFolder) for (const b of document.querySelectorAll('#v-backup .choose')) b.hidden = false;
  if (window.homeFolders) {
    Promise.resolve().then(() => window.homeFolders()).then(list => { BK.homes = list || []; drawFolders(); }, () => {});
  }
  BK.dirty = false;
  BK.key = '';
  BK.built = true;
}

function addFolder(path) {
  if (!path || bkFolders.some(f => samePath(f, path))) return;
  bkFolders.push(path);
  BK.dirty = true;
  drawFolders();
}
function drawFolders() {
  $('bkFolders').replaceChildren(...bkFolders.map((f, i) => h('div', { class: 'folder' }, h('span', { class: 'p', title: f }, f),
    h('button', { type: 'button', class: 'btn sm', onclick: () => { bkFolders.splice(i, 1); BK.dirty = true; drawFolders(); } }, 'Remove'))));
  $('bkChips').replaceChildren(...BK.homes.filter(hf => !bkFolders.some(f => samePath(f, hf.path)))
    .map(hf => h('button', { type: 'button', class: 'chip', title: hf.path, onclick: () => addFolder(hf.path) }, '+ ' + hf.name)));
}
function placeChanged() {
  const v = BK.view, local = $('bkPlace').value === 'local';
  for (const el of document.querySelectorAll('.bkLocalRow')) setHidden(el, !local);
  setText($('bkHint'), local ? 'A folder on this PC or an external drive. Plug the drive in when a backup is due; a missed one runs when it is back.'
    : v && !(v.targets || []).length ? 'Or open VELDOR Vrin on your office server or spare PC and switch on "Keep other devices\' backups on this PC".' : '');
}

function fingerprint(v) {
  return JSON.stringify([v.enabled, v.target, v.local, v.folders, v.every, (v.targets || []).map(t => [t.id, t.name, t.online])]);
}
function fillSettings(v) {
  setSw($('bkSw'), v.enabled);
  $('bkEvery').value = v.every || '1h';
  const targets = v.targets || [];
  const opts = [h('option', { value: 'local' }, 'This PC: a folder or external drive')];
  for (const t of targets) opts.push(h('option', { value: t.id }, t.name + ' · ' + t.ip + (t.online ? '' : ' · offline')));
  if (v.target && !targets.some(t => t.id === v.target)) opts.push(h('option', { value: v.target }, 'Device ' + v.target + ' (not on the network now)'));
  if (!targets.length) opts.push(h('option', { value: '0' }, 'No device of your network keeps backups yet'));
  $('bkPlace').replaceChildren(...opts);
  $('bkPlace').value = v.local || !v.target ? 'local' : String(v.target);
  const field = $('bkLocal');
  if (document.activeElement !== field) {
    field.value = v.local || '';
    if (!field.value && v.store) field.value = v.store.default_path || '';
  }
  bkFolders = [...(v.folders || [])];
  drawFolders();
  placeChanged();
  BK.key = fingerprint(v);
  BK.dirty = false;
}

async function bkPost(path, body, onErr) {
  try {
    BK.view = await api('POST', path, body);
    renderBackup();
    backupBadge();
    return true;
  } catch (e) {
    if (onErr) onErr(e.message);
    return false;
  }
}
// "Back up now" stays disabled while its request runs, whatever the poll
// draws meanwhile.
async function backupNow() {
  if (BK.starting) return;
  BK.starting = true;
  setAttr($('bkNow'), 'disabled', '');
  await bkPost('/backup/run', undefined, m => setSt($('bkSt'), 'bad', m));
  BK.starting = false;
  drawBackupNow(BK.view);
}
function drawBackupNow(v) {
  setAttr($('bkNow'), 'disabled', BK.starting || !v.enabled || (!v.local && !v.network_up) || v.local_error ? '' : null);
}

async function saveBackup() {
  const btn = $('bkSave'), msg = $('bkMsg');
  btn.disabled = true;
  clearTimeout(bkSaveTimer);
  setSt(msg, 'muted', 'Saving…');
  const local = $('bkPlace').value === 'local';
  if (local && !$('bkLocal').value.trim()) {
    setSt(msg, 'bad', 'Choose the folder or drive that keeps the copies.');
    btn.disabled = false;
    return;
  }
  const target = local ? 0 : parseInt($('bkPlace').value, 10) || 0;
  const body = { enabled: $('bkSw').classList.contains('on'), target, local: local ? $('bkLocal').value.trim() : '',
    folders: [...bkFolders], every: $('bkEvery').value };
  const ok = await bkPost('/backup/settings', body, m => setSt(msg, 'bad', m));
  if (ok) {
    BK.dirty = false;
    BK.key = '';
    renderBackup();
    setSt(msg, 'good', BK.view.enabled ? 'Saved. The first backup starts now.' : 'Saved.');
    bkSaveTimer = setTimeout(() => setSt(msg, '', ''), 4000);
  }
  btn.disabled = false;
}

async function saveStore() {
  const btn = $('stSave');
  btn.disabled = true;
  bkStoreSwTouched = false;
  bkLockTouched = false;
  const lock = parseInt($('stLock').value, 10);
  await bkPost('/backup/store', { enabled: $('stSw').classList.contains('on'), path: $('stPath').value.trim(), lock_days: isNaN(lock) ? 14 : lock },
    m => setSt($('stSt'), 'bad', m));
  btn.disabled = false;
}

function drawAlert(a) {
  const card = $('bkAlert');
  setHidden(card, !a);
  if (!a) return;
  const dated = !isZero(a.since), date = dated ? when(a.since) : '';
  const lead = (a.inherited ? 'The backup' + (dated ? ' of ' + date : ' before this one') + ' showed changes that look like ransomware, and nobody has said they were their own. '
    : (dated ? 'The backup of ' + date : 'The last backup') + ' shows changes that look like ransomware. ') + 'Vrin Backup checks every backup for them.';
  const ex = a.examples || [];
  paint(card, [
    h('div', { class: 'ct' }, h('span', { class: 'title' }, 'Possible ransomware on this PC'),
      h('button', { type: 'button', class: 'btn sm', onclick: ackAlert }, 'These changes are mine')),
    h('p', null, lead),
    (a.reasons || []).length && h('ul', { class: 'reasons' }, a.reasons.map(r => h('li', null, r))),
    ex.length && h('details', null, h('summary', null, 'Some of the files'), h('ul', null, ex.map(e => h('li', { class: 'mono' }, e)))),
    h('p', null, h('b', null, 'If these files cannot be opened:'), ' disconnect this PC from the network and the internet, then restore below from a version made before ' +
      (dated ? date : 'the alert') + '. Nothing older is cleaned up while this alert is open.'),
    h('div', { id: 'bkAlertMsg', class: 'st bad' })]);
}
function ackAlert() {
  if (!confirm('Only choose this if you changed these files yourself, for example by encrypting or converting many of them. Backups will no longer be marked, and old versions are cleaned up again.')) return;
  bkPost('/backup/alert/ack', undefined, m => setText($('bkAlertMsg'), m));
}

function statusLine(v) {
  const r = v.running, last = v.last;
  if (r) {
    const text = r.phase === 'scanning' ? 'Looking for files… ' + r.files + ' so far' : r.phase === 'finishing' ? 'Finishing…'
      : 'Copying ' + r.files + ' files · ' + human(r.done) + ' of ' + human(r.bytes) + ' read · ' + human(r.sent) + ' sent';
    return ['', text];
  }
  if (!v.enabled) return ['muted', 'Off. Switch it on below and choose where to keep the copies.'];
  if (v.local_error) return ['bad', 'Waiting: ' + v.local_error];
  if (!last) return ['muted', v.local || v.network_up ? 'Waiting for the first run…' : 'Will run when the network connects.'];
  if (!last.ok) return ['bad', 'Failed ' + ago(last.time) + ': ' + last.error + ' · next try ' + when(v.next)];
  return [v.alert ? '' : 'good', 'Last backup ' + ago(last.time) + ' · ' + last.files + ' files · ' + human(last.bytes) +
    (last.new_bytes ? ' · ' + human(last.new_bytes) + ' new' : '') + (last.skipped ? ' · ' + last.skipped + ' skipped' : '') + ' · next ' + when(v.next)];
}
function guardLine(v) {
  const last = v.last;
  if (!v.enabled || v.running || !last || !last.ok) return [];
  const parts = [];
  if (v.alert) parts.push(h('span', { class: 'bad' }, 'Marked as possible ransomware'));
  else if (last.alert && last.alert.level === 'threat') parts.push(h('span', { class: 'bad' }, 'The antivirus found a threat in the backed-up folders: ' + (last.alert.reasons || []).join(' ')));
  else if (last.checked && !last.alert) parts.push(h('span', { class: 'ok' }, 'Checked for ransomware: no sign of it'));
  if (last.lock_days) parts.push(h('span', { class: 'muted' }, 'Locked: the device keeping the copies will not delete this backup for ' + plural(last.lock_days, ' day', ' days')));
  else if (v.local) parts.push(h('span', { class: 'muted' }, 'Copies on this PC\'s own drive cannot be locked; a device of your network can lock them'));
  return parts.flatMap((p, i) => (i ? [' · ', p] : [p]));
}

function storeUpdate(st) {
  const path = $('stPath');
  if (!path.value && document.activeElement !== path && st && 'path' in st) path.value = st.path || st.default_path || '';
  if (!bkStoreSwTouched) setSw($('stSw'), st.enabled);
  const lock = $('stLock'), inForce = st.lock > 0 ? st.lock : -1;
  if (!bkLockTouched && document.activeElement !== lock) {
    if (![...lock.options].some(o => Number(o.value) === inForce)) lock.append(h('option', { value: inForce }, inForce + ' days'));
    if (lock.value !== String(inForce)) lock.value = String(inForce);
  }
  if (!st.enabled) return setSt($('stSt'), 'muted', 'Off.');
  const head = st.listening ? 'Ready: other devices can back up to ' + st.path : st.error ? 'Not listening: ' + st.error : 'Waiting for the network to connect';
  setSt($('stSt'), st.listening ? 'good' : st.error ? 'bad' : 'muted', head + ' · ' + plural(st.sources, ' device', ' devices') + ' backed up here' +
    (st.lock > 0 ? ' · each backup locked for ' + st.lock + ' days' : ' · no lock'));
}

function renderBackup() {
  if (!BK.built) buildBackup();
  const v = BK.view;
  if (!v) return;
  if (!BK.dirty && BK.key !== fingerprint(v)) fillSettings(v);
  setHidden($('bkCancel'), !v.running);
  setHidden($('bkNow'), !!v.running);
  drawBackupNow(v);
  const [cls, line] = statusLine(v);
  setSt($('bkSt'), cls, line);
  setHidden($('bkBar'), !v.running);
  setWidth($('bkBar').firstChild, v.running && v.running.bytes > 0 ? (100 * v.running.done) / v.running.bytes : 0);
  setText($('bkCur'), (v.running && v.running.current) || '');
  paint($('bkGuard'), guardLine(v));
  const skips = (v.last && v.last.skips) || [];
  setHidden($('bkSkips'), !skips.length);
  if (skips.length) {
    paint($('bkSkips'), [h('summary', null, plural(v.last.skipped, ' file', ' files') + ' could not be read'),
      h('ul', null, skips.map(s => h('li', null, s.path + ' — ' + s.reason)))]);
  }
  drawAlert(v.alert);
  storeUpdate(v.store || {});
  followRestore(v);
}

function backupBadge() {
  const v = BK.view;
  if (!v) return badge('backup', '', '');
  if (v.alert) return badge('backup', 'warn', 'Backup: possible ransomware');
  if (v.running) return badge('backup', 'good', 'Backup running…');
  if (v.enabled && v.last && !v.last.ok) return badge('backup', 'warn', 'Backup failed: ' + v.last.error);
  if (v.enabled && v.last) return badge('backup', '', 'Backup · last ' + ago(v.last.time));
  badge('backup', '', 'Backup');
}
