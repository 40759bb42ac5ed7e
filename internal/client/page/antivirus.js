// The Antivirus view: the protection's checks, threats, actions and
// automatic care, and the sidebar badge.

const AV_BUTTONS = [
  ['install', 'Install the virus scanner'],
  ['firewall', 'Turn on the firewall', 'primary'],
  ['remove'],
  ['quick', 'Quick scan'],
  ['full', 'Full scan'],
  ['folder', 'Scan a folder…'],
  ['update'],
];

// The screen's words follow the engine: macOS's own protection speaks of
// this Mac and its malware definitions; any other engine (the command-line
// virus scanner) of this PC, of that engine by name and of its virus
// definitions, the words of the reasons the service gives.
const AV_MAC_ENGINE = 'macOS built-in protection';
function avWords(engine) {
  if (!engine || engine === AV_MAC_ENGINE) {
    return {
      device: 'This Mac', defs: 'malware definitions', onDevice: 'this Mac',
      fine: 'macOS blocks and removes known malware by itself, only runs apps Apple has checked, and its malware definitions are current. VELDOR Vrin watches that it stays that way.',
      scans: () => 'macOS scans for known malware in the background, about once a day while the Mac is on and idle, and removes what it finds by itself. ',
      care: quick => 'Fetches newer malware definitions from Apple as soon as they are out, instead of waiting for macOS to get round to it.' +
        (quick ? ' Keeps the scanner\'s virus definitions current and runs a quick scan every week.' : ''),
    };
  }
  return {
    device: 'This PC', defs: 'virus definitions', onDevice: 'this PC',
    fine: engine + ' is installed and its virus definitions are current. VELDOR Vrin watches that it stays that way.',
    scans: quick => (quick ? engine + ' looks for known viruses when a scan runs: when you ask for one, or every week while automatic care is on. ' : ''),
    care: quick => 'Fetches newer virus definitions for ' + engine + ' as soon as they are out' + (quick ? ' and runs a quick scan every week.' : '.'),
  };
}
const upperFirst = t => t.charAt(0).toUpperCase() + t.slice(1);

async function avRun(action, path) {
  if (AV.busy) return;
  AV.busy = true;
  AV.msg = '';
  renderAV();
  try {
    AV.view = await api('POST', '/antivirus/run', path ? { action, path } : { action });
    AV.at = Date.now();
  } catch (e) {
    AV.msg = e.message;
  }
  AV.busy = false;
  renderAV();
  avBadge();
}
async function avScanFolder() {
  let path = '';
  try { path = await window.pickFolder('Choose a folder to scan'); } catch (e) { return; }
  if (path) avRun('folder', path);
}
async function avAuto(el) {
  const on = flip(el);
  try {
    AV.view = await api('POST', '/antivirus/auto', { auto: on });
  } catch (e) {
    AV.msg = e.message;
  }
  renderAV();
}

function defsAge(t) {
  if (isZero(t)) return 'never';
  const days = Math.floor((Date.now() - new Date(t).getTime()) / 86400000);
  if (days < 1) return ago(t);
  return days === 1 ? '1 day ago' : days + ' days ago';
}

function avButtons(r, running, words) {
  const can = r.can || [], out = [];
  for (const [word, label, cls] of AV_BUTTONS) {
    if (!can.includes(word)) continue;
    let text = label, style = cls || '';
    if (word === 'firewall') {
      const fw = (r.checks || []).find(c => c.key === 'firewall');
      if (!fw || fw.state === 'ok') continue;
    }
    if (word === 'remove') {
      if (r.active > 0) { text = 'Remove threats'; style = 'primary'; }
      else if ((r.threats || []).some(t => t.status === 'Quarantined')) text = 'Empty the quarantine';
      else continue;
    }
    if (word === 'folder' && !window.pickFolder) continue;
    if (word === 'update') text = 'Update ' + words.defs;
    out.push(h('button', { type: 'button', class: 'btn ' + style, disabled: running || AV.busy,
      onclick: () => (word === 'folder' ? avScanFolder() : avRun(word)) }, text));
  }
  return out;
}

function avChecksScreen(v) {
  const r = v.report, can = r.can || [], run = v.running, last = v.last;
  const w = avWords(r.engine || v.engine);
  const LEVEL = {
    protected: ['good', [w.device + ' is ', h('span', { class: 'ok' }, 'protected')], 'shieldOk'],
    attention: ['warn', [w.device + ' ', h('span', { class: 'amber' }, 'needs attention')], 'shieldBang'],
    risk: ['bad', [w.device + ' is ', h('span', { class: 'bad' }, 'at risk')], 'shieldBang'],
  };
  const [style, title, ic] = LEVEL[r.level] || ['', ['Antivirus'], 'shieldOk'];
  const reasons = r.reasons || [];
  const out = [];
  out.push(h('div', { class: 'card avhero ' + style },
    icon(ic, 'shield'),
    h('div', { class: 'grow' },
      h('h2', null, title),
      reasons.length ? h('ul', { class: 'reasons' }, reasons.map(x => h('li', null, x)))
        : h('p', { class: 'muted' }, w.fine),
      can.includes('install') && h('p', { class: 'muted small' }, 'The virus scanner (ClamAV, free software from Cisco) gives you scans on request and checks restored files before they are put back. It is a download of about 170 MB, then its virus definitions.'),
      h('div', { class: 'btns' }, avButtons(r, !!run, w)),
      run && h('div', { class: 'avrun' }, h('div', { class: 'bar busy' }, h('i')),
        h('div', { class: 'st' }, run.name + (run.path ? ' of ' + run.path : '') + ' running · ', h('span', { 'data-since': run.started }),
          run.by === 'account' ? ' · asked from your VELDOR account' : run.by === 'auto' ? ' · automatic' : ''),
        run.kind === 'full' && h('p', { class: 'muted small' }, 'A full scan can take an hour or more. You can close this window; the scan carries on.'),
        run.kind === 'install' && h('p', { class: 'muted small' }, 'This downloads the scanner and its virus definitions, and takes a few minutes. You can close this window.')))));
  if (AV.msg) out.push(h('div', { class: 'box err' }, AV.msg));
  else if (last && last.error) out.push(h('div', { class: 'box err' }, last.name + ' failed: ' + last.error));
  else if (last && !isZero(last.ended) && Date.now() - new Date(last.ended).getTime() < 600000) {
    out.push(h('div', { class: 'box ok' }, last.name + ' finished ' + ago(last.ended) + '.' +
      (['quick', 'full', 'folder'].includes(last.kind) ? ' Anything found is listed under Threats below.' : '')));
  }
  const COLOR = { ok: 'ok', warn: 'amber', bad: 'bad' };
  out.push(h('div', { class: 'meters avm' }, (r.checks || []).map(c =>
    h('div', { class: 'meter', title: c.note || null }, h('div', { class: 'mv ' + (COLOR[c.state] || '') }, c.value), h('div', { class: 'ml' }, c.name)))));
  const threats = r.threats || [];
  out.push(card('Threats', null,
    threats.length ? threats.map(t => h('div', { class: 'threat' },
      h('div', { class: 'grow' }, h('div', { class: 'name' }, t.name),
        h('div', { class: 'sub' }, t.severity + ' severity' + (t.file ? ' · ' + t.file : '')),
        h('div', { class: 'sub' }, 'Found ' + when(t.time))),
      t.active ? h('span', { class: 'tag red' }, 'Active') : h('span', { class: 'tag green' }, t.status)))
      : h('p', null, 'No threats found on ' + w.onDevice + '.'),
    h('p', { class: 'muted small' }, w.scans(can.includes('quick')) +
      (can.includes('remove') ? 'A file a scan finds something in is moved to a quarantine where it cannot run, and deleted after 30 days; Empty the quarantine deletes it now.' : 'Anything found shows here.'))));
  if (can.includes('update')) {
    const quick = can.includes('quick');
    const t = quick ? 'Update and scan automatically' : 'Keep ' + w.defs + ' current automatically';
    out.push(card(t, sw(v.auto, t, e => avAuto(e.currentTarget)), h('p', { class: 'muted' }, w.care(quick))));
  }
  out.push(card('About', null,
    kv(['Protection', r.engine],
      r.sig_version && [upperFirst(w.defs), r.sig_version + (isZero(r.sig_updated) ? '' : ' · installed ' + defsAge(r.sig_updated))],
      ['Checked', ago(r.checked)]),
    h('p', { class: 'muted small' }, 'Your account on the VELDOR Vrin web site shows the protection of every device, and emails you when one is at risk.')));
  return out;
}

function renderAV() {
  const v = AV.view;
  const head = viewHead('Antivirus', 'Vrin Antivirus · ' + ((v && v.engine) || 'macOS built-in protection') + ', looked after by VELDOR Vrin');
  let body;
  if (!v || !v.report) {
    body = [h('p', { class: 'muted' }, 'Reading this device\'s protection…'), v && v.error && h('div', { class: 'box err' }, v.error)];
  } else {
    body = avChecksScreen(v);
  }
  paint($('v-av'), [head, ...[].concat(body)]);
}

function avBadge() {
  const v = AV.view;
  if (v && v.report && v.running) badge('av', 'good', v.running.name + ' running');
  else if (v && v.report && v.report.level === 'risk') badge('av', 'warn', 'Antivirus: this device is at risk');
  else badge('av', '', 'Antivirus');
}
