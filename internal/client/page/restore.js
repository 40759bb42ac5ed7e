// The "Restore files" card of the Backup view: sources, versions, browsing
// a version's folders, ticking what to restore, and following the restore.
// Lists load only on the user's request; the restore status follows the poll.

const RS = { sources: [], snaps: [], source: null, snap: null, dir: '', trail: [], ticked: new Set(), entries: [], asked: 0, posting: false };

function restoreCard() {
  return card('Restore files', h('button', { id: 'rsBrowse', type: 'button', class: 'btn sm', onclick: browseBackups }, 'Browse backups'),
    h('div', { id: 'rsBody', hidden: true },
      h('div', { class: 'bkform' },
        h('label', { class: 'k', for: 'rsSource' }, 'Backups of'), h('div', null, h('select', { id: 'rsSource' })),
        h('label', { class: 'k', for: 'rsSnap' }, 'Version'), h('div', null, h('select', { id: 'rsSnap' }))),
      h('div', { id: 'rsNote', class: 'st bad small', hidden: true }),
      h('div', { id: 'rsCrumbs', class: 'crumbs' }),
      h('div', { id: 'rsTree', class: 'tree' }),
      h('div', { class: 'opts' },
        h('label', null, h('input', { id: 'rsHome', type: 'radio', name: 'rsDest', checked: true }), 'Put files back where they were'),
        h('label', null, h('input', { id: 'rsInto', type: 'radio', name: 'rsDest' }), 'Into a folder:',
          h('input', { id: 'rsDest', type: 'text', placeholder: 'D:\\Restored', 'aria-label': 'Folder to restore into' }),
          chooseBtn('rsPick', async () => { const f = await pick('Choose where to restore to'); if (f) { $('rsDest').value = f; $('rsInto').checked = true; } })),
        h('label', { id: 'rsScanRow' }, h('input', { id: 'rsScan', type: 'checkbox', checked: true }), h('span', { id: 'rsScanText' }))),
      h('div', { class: 'btns' }, h('button', { id: 'rsGo', type: 'button', class: 'btn primary', onclick: startRestore }, 'Restore selected'),
        h('span', { id: 'rsCount', class: 'muted', style: 'align-self:center' }))),
    h('div', { id: 'rsSt', class: 'st' }),
    h('div', { id: 'rsBar', class: 'bar', hidden: true }, h('i')));
}

function rsStatus(cls, text) { setSt($('rsSt'), cls, text); }
const scannerName = () => (BK.view && BK.view.scanner) || 'the antivirus';

// Every list the card asks for takes the next number, and only the answer
// to the newest request may change the card: an answer overtaken by a later
// click is dropped (null here), so what a restore sends is what is shown.
async function rsList(path) {
  const n = ++RS.asked;
  try {
    const a = await api('GET', path);
    return n === RS.asked ? a : null;
  } catch (e) {
    if (n !== RS.asked) return null;
    throw e;
  }
}

// "Restore selected" waits for a version to be shown and for its own request.
function drawGo() {
  $('rsGo').disabled = RS.posting || !RS.snap;
}

async function browseBackups() {
  const btn = $('rsBrowse');
  btn.disabled = true;
  rsStatus('muted', 'Looking for backups…');
  try {
    const got = await rsList('/backup/sources');
    if (!got) return;
    RS.sources = got.sources || [];
    if (!RS.sources.length) {
      rsStatus('muted', 'No backups on that device yet.');
    } else {
      $('rsSource').replaceChildren(...RS.sources.map((s, i) => h('option', { value: i, disabled: !s.has_key },
        (s.this ? 'This PC' : s.name) + ' · ' + plural(s.snapshots, ' version', ' versions') +
        (isZero(s.latest) ? '' : ' · latest ' + when(s.latest)) + (s.has_key ? '' : ' · no key'))));
      const first = RS.sources.findIndex(s => s.has_key);
      if (first < 0) {
        rsStatus('muted', 'No key on file for these backups.');
      } else {
        $('rsSource').value = String(first);
        $('rsBody').hidden = false;
        rsStatus('', '');
        await loadVersions();
      }
    }
  } catch (e) {
    rsStatus('bad', e.message);
  } finally {
    btn.disabled = false;
  }
}

function suspect(snap) {
  const a = snap.alert;
  return a && a.level === 'ransomware' && !((BK.view && BK.view.acked) || []).includes(a.first);
}
function snapLabel(s) {
  const mark = suspect(s) ? ' · ⚠ possible ransomware' : s.alert && s.alert.level === 'threat' ? ' · ⚠ threat found' : s.checked ? ' · clean' : '';
  return when(s.time) + ' · ' + s.files + ' files · ' + human(s.bytes) + mark;
}

async function loadVersions() {
  RS.source = RS.sources[Number($('rsSource').value)];
  // Nothing of the source shown before stays to be restored.
  Object.assign(RS, { snaps: [], snap: null, dir: '', trail: [], ticked: new Set(), entries: [] });
  drawGo();
  $('rsSnap').replaceChildren(h('option', null, 'Loading…'));
  $('rsTree').replaceChildren();
  $('rsCrumbs').replaceChildren();
  setText($('rsCount'), '');
  setHidden($('rsNote'), true);
  const own = !!RS.source.this;
  $('rsHome').disabled = !own;
  if (!own) $('rsInto').checked = true;
  let got;
  try {
    got = await rsList('/backup/snapshots?source=' + RS.source.id);
  } catch (e) {
    $('rsSnap').replaceChildren();
    return rsStatus('bad', e.message);
  }
  if (!got) return;
  RS.snaps = got.snapshots || [];
  $('rsSnap').replaceChildren(...RS.snaps.map((s, i) => h('option', { value: i }, snapLabel(s))));
  if (!RS.snaps.length) {
    setHidden($('rsNote'), true);
    return rsStatus('muted', 'No versions yet.');
  }
  await chooseVersion();
}

function drawNote() {
  const i = Number($('rsSnap').value), s = RS.snaps[i], note = $('rsNote');
  let text = '';
  if (s && suspect(s)) {
    text = 'This version was made after changes that look like ransomware: its files may be scrambled.';
    const clean = RS.snaps.find(x => !x.alert && new Date(x.time) < new Date(s.time));
    if (clean) text += ' The last clean version is ' + when(clean.time) + '.';
  } else if (s && s.alert && s.alert.level === 'threat') {
    text = 'The antivirus found a threat in the backed-up folders when this version was made. Keep the antivirus check on when you restore from it.';
  }
  setText(note, text);
  setHidden(note, !text);
}

async function chooseVersion() {
  RS.snap = RS.snaps[Number($('rsSnap').value)];
  RS.ticked = new Set();
  drawGo();
  drawNote();
  await browseTo('', []);
}

const lastPart = p => p.split(/[/\\]/).filter(Boolean).pop() || p;

async function browseTo(dir, trail) {
  RS.dir = dir;
  RS.trail = trail;
  const tree = $('rsTree');
  tree.replaceChildren(h('p', { class: 'muted' }, 'Loading…'));
  drawCrumbs();
  RS.entries = [];
  let got;
  try {
    const q = '?source=' + RS.source.id + '&snapshot=' + encodeURIComponent(RS.snap.name) + '&dir=' + encodeURIComponent(dir);
    got = await rsList('/backup/browse' + q);
  } catch (e) {
    tree.replaceChildren();
    return rsStatus('bad', e.message);
  }
  if (!got) return;
  RS.entries = got.entries || [];
  drawTree();
}

function drawCrumbs() {
  const parts = [h('button', { type: 'button', onclick: () => browseTo('', []) }, 'All folders')];
  RS.trail.forEach((p, i) => {
    parts.push(h('span', { class: 'muted' }, '›'),
      h('button', { type: 'button', onclick: () => browseTo(p, RS.trail.slice(0, i + 1)) }, i === 0 ? p : lastPart(p)));
  });
  $('rsCrumbs').replaceChildren(...parts);
}

function drawTree() {
  const tree = $('rsTree');
  if (!RS.entries.length) {
    tree.replaceChildren(h('p', { class: 'muted' }, 'Empty folder'));
  } else {
    tree.replaceChildren(...RS.entries.map(e => h('div', { class: 'entry' },
      h('input', { type: 'checkbox', 'aria-label': e.name, checked: RS.ticked.has(e.path), onchange: ev => {
        if (ev.target.checked) RS.ticked.add(e.path); else RS.ticked.delete(e.path);
        drawCount();
      } }),
      icon(e.dir ? 'folder' : 'file'),
      e.dir ? h('button', { type: 'button', class: 'nm', onclick: () => browseTo(e.path, [...RS.trail, e.path]) }, e.name) : h('span', { class: 'nm' }, e.name),
      h('span', { class: 'meta' }, (e.dir ? 'folder' : human(e.size)) + (isZero(e.mod_time) ? '' : ' · ' + when(e.mod_time))))));
  }
  drawCount();
}

function drawCount() {
  const n = RS.ticked.size;
  setText($('rsCount'), n ? n + ' selected'
    : RS.dir ? 'Nothing ticked: the whole folder "' + lastPart(RS.dir) + '" will be restored' : 'Tick what to restore, or restore everything');
}

async function startRestore() {
  if (RS.posting || !RS.snap) return;
  const into = $('rsInto').checked, dest = into ? $('rsDest').value.trim() : '';
  if (into && !dest) return rsStatus('bad', 'Choose the folder to restore into.');
  const paths = RS.ticked.size ? [...RS.ticked] : RS.dir ? [RS.dir] : [];
  const what = paths.length ? plural(paths.length, ' item', ' items') : 'everything in this version';
  if (!confirm('Restore ' + what + (into ? ' into ' + dest : ' to where they were, replacing the current files') + '?')) return;
  RS.posting = true;
  drawGo();
  rsStatus('muted', 'Starting…');
  try {
    await bkPost('/backup/restore', { source: RS.source.id, snapshot: RS.snap.name, paths, dest,
      scan: !!(BK.view && BK.view.can_scan) && $('rsScan').checked }, m => rsStatus('bad', m));
  } finally {
    RS.posting = false;
    drawGo();
  }
}

// Part of the Backup view's update on every render.
function followRestore(v) {
  setHidden($('rsScanRow'), !v.can_scan);
  setText($('rsScanText'), 'Check the files with ' + scannerName() + ' before putting them back');
  const r = v.restore;
  if (!r) return;
  const bar = $('rsBar'), pr = r.progress || {};
  if (r.running) {
    setHidden(bar, false);
    if (pr.phase === 'checking') {
      rsStatus('', scannerName() + ' is checking the ' + pr.files + ' restored files before they are put back…');
      setWidth(bar.firstChild, 100);
    } else {
      rsStatus('', 'Restoring ' + pr.files + ' files · ' + human(pr.done) + ' of ' + human(pr.bytes) + (pr.current ? ' · ' + pr.current : ''));
      setWidth(bar.firstChild, pr.bytes > 0 ? (100 * pr.done) / pr.bytes : 0);
    }
    return;
  }
  if (!r.result && !r.error) return;
  setHidden(bar, true);
  const res = r.result || {}, held = res.held || [], errs = res.errors || [];
  if (r.error) return rsStatus('bad', 'Restore failed: ' + r.error);
  rsStatus(held.length || errs.length ? 'bad' : 'good', 'Restored ' + res.files + ' files (' + human(res.bytes) + ')' +
    (r.dest ? ' into ' + r.dest : ' to their original places') + (res.scanned ? ' · checked by ' + scannerName() : '') +
    (held.length ? ' · ' + held.length + ' held back and not restored: ' + held[0].path + ' — ' + held[0].reason : '') +
    (errs.length ? ' · ' + errs.length + ' could not be written: ' + errs[0].path + ' — ' + errs[0].reason : ''));
}

function bindRestore() {
  $('rsSource').addEventListener('change', loadVersions);
  $('rsSnap').addEventListener('change', chooseVersion);
  $('rsDest').addEventListener('input', () => { $('rsInto').checked = true; });
}
