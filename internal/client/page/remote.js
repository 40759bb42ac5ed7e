// The Remote Desktop view: the other devices, a PC outside the network by
// its Vrin ID and PIN, and remote control of this PC with unattended
// access. Built once; renders update it.

let rmBuilt = false;

function buildRemote() {
  $('v-remote').replaceChildren(
    viewHead('Remote Desktop', 'Vrin Remote Desktop · see and use your other PCs as if you were sitting at them'),
    card('Your devices', null,
      h('p', { id: 'rmOff', class: 'muted', hidden: true }, 'VELDOR Vrin is switched off on this PC. Switch it on at the top right to reach your devices.'),
      h('input', { id: 'rmQ', class: 'search', type: 'search', placeholder: 'Search devices', autocomplete: 'off', hidden: true }),
      h('div', { id: 'rmList' })),
    card('Connect to a PC outside your network', null,
      h('p', { class: 'muted' }, 'To help a customer or reach a PC that is not on your VELDOR Vrin network, type that PC\'s Vrin ID and the PIN the person there reads out to you. They see a bar at the top of their screen while you are connected.'),
      h('div', { class: 'pair' },
        h('label', null, 'Vrin ID', h('input', { id: 'rmID', type: 'text', inputmode: 'numeric', autocomplete: 'off', placeholder: '123 456 789', maxlength: '11' })),
        h('label', null, 'PIN', h('input', { id: 'rmPIN', type: 'text', inputmode: 'numeric', autocomplete: 'off', placeholder: '6 digits', maxlength: '7' })),
        h('button', { id: 'rmGo', type: 'button', class: 'btn primary' }, 'Connect')),
      h('div', { id: 'rmSt', class: 'st' })),
    card('Let other devices control this PC', sw(false, 'Let other devices control this PC', e => post('/remote', { enabled: flip(e.currentTarget) }), false, 'rmSw'),
      h('p', { class: 'muted' }, 'When this is on, another device on your own Vrin network can open this PC\'s screen and use its mouse and keyboard: with the PIN below, or at any time if this PC gives that device unattended access. Someone outside your network types this PC\'s Vrin ID and the PIN. It stays off until you switch it on here. While someone is viewing, a bar shows at the top of this PC\'s screen; clicking it ends the session.'),
      h('div', { class: 'idbox' }, h('div', { class: 'grow' }, h('div', { class: 'lab' }, 'Vrin ID of this PC'), h('div', { id: 'rmMyID', class: 'val' })),
        copyBtn(() => (S.node && S.node.vrin_id) || '')),
      h('div', { id: 'rmState', class: 'st muted' }),
      h('div', { id: 'rmOn', hidden: true },
        h('div', { class: 'idbox' }, h('div', { class: 'grow' }, h('div', { class: 'lab' }, 'PIN for this PC'), h('div', { id: 'rmPin', class: 'val' })),
          copyBtn(() => (S.remote && S.remote.pin) || ''),
          h('button', { type: 'button', class: 'btn sm', onclick: () => post('/remote/pin') }, 'New PIN')),
        h('p', { class: 'muted small' }, 'Give the PIN to the person who wants to connect: on your network they pick this PC under Remote Desktop and type it; from outside they type this PC\'s Vrin ID and this PIN. Each PIN works once; a new one shows here as soon as it has been used.'),
        h('h3', null, 'Unattended access'),
        h('div', { id: 'rmUnatt' }))));
  $('rmQ').addEventListener('input', render);
  $('rmGo').addEventListener('click', connectOutside);
  enterPresses($('rmPIN'), $('rmGo'));
  rmBuilt = true;
}

function connectOutside() {
  const st = $('rmSt');
  return pressed($('rmGo'), async () => {
    setSt(st, 'muted', 'Asking VELDOR Vrin for a session…');
    try {
      const r = await api('POST', '/remote/connect', { vrin_id: $('rmID').value, pin: $('rmPIN').value });
      setSt(st, '', '');
      $('rmPIN').value = '';
      window.openRemote({ id: 0, session: r.session, name: r.name });
    } catch (e) {
      setSt(st, 'bad', sentence(e.message));
    }
  });
}

const byName = (a, b) => (a.name || '').localeCompare(b.name || '');
function peerReady(p) { return p.remote && S.running && peerState(p) !== 'offline'; }

function remoteDevices() {
  const peers = S.peers || [];
  setHidden($('rmQ'), peers.length < 7);
  const q = peers.length < 7 ? '' : $('rmQ').value.trim().toLowerCase();
  const rank = p => (peerReady(p) ? 0 : peerState(p) !== 'offline' ? 1 : 2);
  const list = peers.filter(p => !q || (p.name || '').toLowerCase().includes(q) || (p.ip || '').includes(q))
    .sort((a, b) => rank(a) - rank(b) || byName(a, b));
  if (!peers.length) return [h('p', { class: 'muted' }, 'No other devices yet. Install VELDOR Vrin on another PC and log in with the same account; it shows up here.')];
  if (!list.length) return [h('p', { class: 'muted' }, 'No device matches.')];
  const rows = list.map(p => {
    const st = peerState(p), off = st === 'offline';
    return h('div', { class: 'row static' },
      h('span', { class: 'dot ' + STATE_DOT[st] }),
      h('div', { class: 'grow' }, h('div', { class: 'name' }, p.name || '(unnamed)'),
        h('div', { class: 'sub' }, h('span', { class: 'mono' }, p.ip), (p.os ? ' · ' + p.os : '') + ' · ' + (off ? 'offline, last seen ' + ago(p.last_seen) : 'online'))),
      !off && h('span', { class: 'note muted' }, p.remote ? 'Asks for its PIN, unless it gave this PC unattended access' : 'Remote control is off on that PC'),
      h('button', { type: 'button', class: 'btn sm primary', disabled: !peerReady(p), onclick: () => {
        const cur = (S.peers || []).find(x => x.id === p.id);
        if (cur) window.openRemote(cur);
      } }, 'Connect'));
  });
  rows.push(h('p', { class: 'muted small' }, 'A device appears with Connect once someone there switches on "Let other devices control this PC" under Remote Desktop.'));
  return rows;
}

function unattended(rm) {
  const peers = [...(S.peers || [])].sort(byName), grants = rm.unattended || [];
  const grant = (device, on) => post('/remote/unattended', { device, enabled: on });
  const rows = peers.map(p => h('div', { class: 'row static' },
    h('div', { class: 'grow' }, h('div', { class: 'name' }, p.name || '(unnamed)'),
      h('div', { class: 'sub' }, h('span', { class: 'mono' }, p.ip), p.os ? ' · ' + p.os : '')),
    sw(grants.some(g => g.key === p.public_key), 'Connect without a PIN', e => grant(String(p.id), flip(e.currentTarget)))));
  for (const g of grants) {
    if (peers.some(p => p.public_key === g.key)) continue;
    rows.push(h('div', { class: 'row static' },
      h('div', { class: 'grow' }, h('div', { class: 'name' }, g.name), h('div', { class: 'sub' }, 'No longer on your network')),
      sw(true, 'Take unattended access away', e => grant(g.key, flip(e.currentTarget)))));
  }
  return [h('p', { class: 'muted small' }, 'These devices can connect to this PC at any time without a PIN' +
    (rm.signin ? ', also when it is locked or nobody is signed in to Windows.' : ', while someone is signed in to Windows here.')),
  rows.length ? rows : h('p', { class: 'muted' }, 'No other devices on your network yet.')];
}

function renderRemote() {
  if (!rmBuilt) buildRemote();
  const rm = S.remote || {}, node = S.node || {};
  setHidden($('rmOff'), !!S.running);
  paint($('rmList'), remoteDevices());
  setSw($('rmSw'), rm.enabled);
  setText($('rmMyID'), node.vrin_id || 'Not yet: it comes from ' + WEB_URL + ' once this PC is online');
  $('rmMyID').classList.toggle('wait', !node.vrin_id);
  setText($('rmState'), !rm.enabled ? 'Off. Other devices cannot view or control this PC.'
    : rm.active > 0 ? (rm.active === 1 ? '1 viewer is connected now.' : rm.active + ' viewers are connected now.')
      : rm.ready ? 'Ready. Nobody is viewing this PC right now.'
        : 'On, but the screen can be shared only while someone is signed in to Windows here with the VELDOR Vrin tray running.');
  setHidden($('rmOn'), !rm.enabled);
  if (rm.enabled) {
    setText($('rmPin'), fmtPIN(rm.pin));
    paint($('rmUnatt'), unattended(rm));
  }
}

function remoteBadge() {
  const n = (S.remote && S.remote.active) || 0;
  if (n > 0) badge('remote', 'good', n === 1 ? 'Someone is viewing this PC now' : n + ' people are viewing this PC now');
  else badge('remote', '', '');
}
