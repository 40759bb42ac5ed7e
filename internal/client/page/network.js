// The login panel with its help panel, and the VPN view: this PC and the
// other devices, the public servers, the hero and the detail card.

async function login(e) {
  e.preventDefault();
  const btn = $('loginBtn'), box = $('loginErr');
  if (btn.disabled) return;
  btn.disabled = true;
  btn.textContent = 'Logging in…';
  box.hidden = true;
  try {
    await api('POST', '/login', {
      server_url: '', email: $('email').value.trim(), password: $('password').value, device_name: $('devName').value.trim(),
    });
    $('password').value = '';
    refresh();
  } catch (err) {
    box.textContent = err.message.replace(/^control: unauthorized: /, '');
    box.hidden = false;
  }
  btn.disabled = false;
  btn.textContent = 'Log in';
}

// A switch or one-click button: the answer is the new status; on a
// failure the alert shows and every painted panel is drawn afresh, which
// sets a switch flipped in advance right again.
async function post(path, body) {
  try {
    S = await api('POST', path, body);
  } catch (e) {
    alert(e.message);
    for (const k of Object.keys(LAST)) delete LAST[k];
  }
  render();
}

// Someone helping this PC before anybody logged in: its Vrin ID and PIN.
function renderHelp() {
  const node = S.node || {}, rm = S.remote || {};
  const panel = $('help');
  setHidden(panel, !node.vrin_id);
  if (!node.vrin_id) return;
  let line = null;
  if (rm.enabled) {
    if (rm.active > 0) {
      const s = (rm.sessions || []).find(x => !x.viewer);
      const who = s ? s.peer + (s.who ? ' (' + s.who + ')' : '') : 'Someone';
      line = h('div', { class: 'st good' }, who + ' is viewing this PC now. Click the bar at the top of the screen to end it.');
    } else if (!rm.ready) {
      line = h('div', { class: 'st muted' }, 'Waiting for the VELDOR Vrin tray: sign in to Windows on this PC.');
    } else {
      line = h('div', { class: 'st muted' }, 'Ready. The PIN works once; a new one shows here after it is used.');
    }
  }
  paint(panel, [
    h('h2', null, 'Getting help on this PC?'),
    h('p', { class: 'muted' }, 'Someone helping you, from VELDOR or your IT company, can see and use this PC with VELDOR Vrin without you logging in. Read out this PC\'s Vrin ID and its PIN to them. Nothing is shared until you switch it on.'),
    h('div', { class: 'idbox' }, h('div', { class: 'grow' }, h('div', { class: 'lab' }, 'Vrin ID of this PC'), h('div', { class: 'val' }, node.vrin_id)),
      copyBtn(() => S.node.vrin_id)),
    h('div', { class: 'swrow' }, h('span', { class: 'grow' }, 'Let them see and control this PC'),
      sw(rm.enabled, 'Let them see and control this PC', e => post('/remote', { enabled: flip(e.currentTarget) }))),
    rm.enabled && h('div', { class: 'idbox' }, h('div', { class: 'grow' }, h('div', { class: 'lab' }, 'PIN'), h('div', { class: 'val' }, fmtPIN(rm.pin))),
      h('button', { type: 'button', class: 'btn sm', onclick: () => post('/remote/pin') }, 'New PIN')),
    line,
  ]);
}

// Public servers: cached for 10 minutes; one read at a time.
let exLoad = null, exTimer = 0;
function loadExits() {
  if (EX) return Promise.resolve(EX);
  if (!exLoad) {
    exLoad = api('GET', '/exits').then(r => { EX = r.exits || []; EXERR = ''; }, e => { EX = []; EXERR = e.message; })
      .then(() => {
        exLoad = null;
        clearTimeout(exTimer);
        exTimer = setTimeout(() => { EX = null; }, 600000);
        return EX;
      });
  }
  return exLoad;
}
function openPublic() {
  tab = 'public';
  loadExits().then(render);
  render();
}

async function netAction(path, body, prefix) {
  if (netBusy) return;
  netBusy = true;
  render();
  try {
    S = await api('POST', path, body);
  } catch (e) {
    alert(prefix + e.message);
  }
  netBusy = false;
  refresh();
}
const setVia = id => netAction('/via', { id }, '');
function setExit(id) {
  const x = id && (EX || []).find(e => e.id === id);
  if (id && !x) return;
  netAction('/exit', id ? { id: x.id, country_code: x.country_code, city: x.city } : { id: 0 }, 'Public server: ');
}

function peerState(p) { return p.connected ? 'connected' : p.online ? 'online' : 'offline'; }
const STATE_DOT = { connected: 'on', online: 'mid', offline: 'off' };
function query() { return $('q').value.trim().toLowerCase(); }

// The name has the row's width up to its right end; under it the address,
// always whole, then what else there is to say, which gives way first.
function deviceRow(selected, dotCls, name, ip, backups, tag, right, onclick) {
  return h('div', { class: 'row' + (selected ? ' sel' : ''), tabindex: '0', role: 'button', onclick, onkeydown: rowKey },
    h('span', { class: 'dot ' + dotCls }),
    h('div', { class: 'grow' }, h('div', { class: 'name' }, name || '(unnamed)'),
      h('div', { class: 'sub dev' }, h('span', { class: 'mono ip' }, ip), backups ? h('span', { class: 'more' }, '\u00a0· keeps backups') : null, tag)),
    right);
}
function rowKey(e) {
  if ((e.key === 'Enter' || e.key === ' ') && e.target === e.currentTarget) { e.preventDefault(); e.currentTarget.click(); }
}

function privateRows() {
  const q = query(), node = S.node || {}, peers = S.peers || [];
  const keep = (name, ip) => !q || (name || '').toLowerCase().includes(q) || (ip || '').includes(q);
  const rows = [];
  if (keep(node.name, node.ip)) {
    const dot = S.state === 'connected' ? 'on' : S.state === 'connecting' ? 'mid' : 'off';
    rows.push(deviceRow(sel.kind === 'pc', dot, node.name, node.ip, node.backup_store, null,
      h('span', { class: 'tag' }, 'this PC'), () => { sel = { kind: 'pc' }; render(); }));
  }
  const via = S.via;
  for (const p of peers) {
    if (!keep(p.name, p.ip)) continue;
    const svcs = p.services || [];
    const tag = svcs.length ? h('span', { class: 'tag', title: 'Programs you can open on this device' },
      svcs.length === 1 ? svcs[0].name : svcs.length + ' programs') : null;
    let right;
    if (via && via.device && via.device.id === p.id) {
      right = connBtn(via.active && via.connected, () => setVia(0));
    } else if (p.share_net) {
      right = h('button', { type: 'button', class: 'btn sm', disabled: netBusy || !S.running,
        onclick: e => { e.stopPropagation(); setVia(p.id); } }, 'Connect');
    } else {
      right = h('span', { class: 'tag', title: 'Switch on "Let other devices use this PC\'s network" in Settings on that device' }, 'not sharing');
    }
    rows.push(deviceRow(sel.kind === 'peer' && sel.id === p.id, STATE_DOT[peerState(p)], p.name, p.ip, p.backup_store, tag, right,
      () => { sel = { kind: 'peer', id: p.id }; render(); }));
  }
  if (!peers.length && rows.length === 1) {
    rows.push(h('p', { class: 'muted empty' }, 'No other devices yet. Install VELDOR Vrin on another PC and log in with the same account.'));
  }
  return rows;
}

function publicRows() {
  if (!EX && !exLoad) loadExits().then(render);
  const q = query();
  const list = (EX || []).filter(x => !q || (x.city || '').toLowerCase().includes(q) || country(x.country_code).toLowerCase().includes(q));
  if (!list.length) {
    return [h('p', { class: 'muted empty' }, EXERR || (EX ? 'No public servers available yet.' : 'Loading…'))];
  }
  const groups = new Map();
  for (const x of list) {
    const c = country(x.country_code);
    if (!groups.has(c)) groups.set(c, []);
    groups.get(c).push(x);
  }
  const rows = [];
  const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  for (const c of [...groups.keys()].sort(cmp)) {
    rows.push(h('div', { class: 'group' }, c));
    for (const x of groups.get(c).sort((a, b) => cmp(a.city || '', b.city || ''))) {
      const chosen = S.exit && S.exit.location && S.exit.location.id === x.id;
      const right = chosen ? connBtn(!!S.exit.connected, () => setExit(0))
        : h('button', { type: 'button', class: 'btn sm', disabled: netBusy, onclick: e => { e.stopPropagation(); setExit(x.id); } }, 'Connect');
      rows.push(h('div', { class: 'row' + (sel.kind === 'city' && sel.id === x.id ? ' sel' : ''), tabindex: '0', role: 'button',
        onclick: () => { sel = { kind: 'city', id: x.id }; render(); }, onkeydown: rowKey },
      h('span', { class: 'flag' }, flag(x.country_code) || x.country_code),
      h('div', { class: 'grow' }, h('div', { class: 'name' }, x.city), h('div', { class: 'sub' }, c)),
      right));
    }
  }
  return rows;
}

function meters(since, rx, tx) {
  if (isZero(since)) return null;
  return h('div', { class: 'meters' },
    h('div', null, h('div', { class: 'mv mono', 'data-since': since }), h('div', { class: 'ml' }, 'Connection time')),
    h('div', null, h('div', { class: 'mv mono', 'data-v': 'down' }), h('div', { class: 'ml' }, 'Downloaded')),
    h('div', null, h('div', { class: 'mv mono', 'data-v': 'up' }), h('div', { class: 'ml' }, 'Uploaded')));
}

function hero() {
  const via = S.via, ex = S.exit;
  let title, text, button = null, met = null;
  const vals = {};
  if (via && via.device && via.active) {
    title = ['Using ', h('span', { class: 'acc' }, via.device.name), '\'s network'];
    text = (via.connected ? 'Connected. ' : 'Waiting for a handshake. ') + 'Websites see that device\'s address and its local network is within reach.';
    button = h('button', { type: 'button', class: 'btn stop', onclick: () => setVia(0) }, 'Disconnect');
    met = meters(via.since, via.rx_bytes, via.tx_bytes);
    vals.down = human(via.rx_bytes); vals.up = human(via.tx_bytes);
  } else if (via && via.device) {
    title = [h('span', { class: 'acc' }, via.device.name), '\'s network'];
    text = via.error || 'Connecting…';
    button = h('button', { type: 'button', class: 'btn stop', onclick: () => setVia(0) }, 'Disconnect');
  } else if (ex) {
    const loc = ex.location || {}, place = loc.city + ', ' + country(loc.country_code);
    title = ['Public server ', h('span', { class: 'acc' }, place)];
    text = ex.error || (ex.connected ? 'Connected. Your internet traffic leaves from ' + place + ', encrypted.'
      : ex.running ? 'Connecting…' : 'Connects together with the network.');
    button = h('button', { type: 'button', class: 'btn stop', onclick: () => setExit(0) }, 'Disconnect');
    if (ex.running && ex.connected) {
      met = meters(ex.since, ex.rx_bytes, ex.tx_bytes);
      vals.down = human(ex.rx_bytes); vals.up = human(ex.tx_bytes);
    }
  } else {
    title = ['Your ', h('span', { class: 'acc' }, 'own'), ' connection'];
    text = S.running ? 'Pick a device to browse with its internet and reach its local network, or a public server city for private browsing.'
      : 'Connect the network to use a device or a public server.';
  }
  const node = h('div', { class: 'card hero' },
    h('div', { class: 'grow' }, h('h2', null, title), h('p', { class: 'muted' }, text), met, button && h('div', { class: 'btns' }, button)),
    h('div', { class: 'ipbox' }, h('div', { class: 'ip mono' }, S.internet_ip || '—'),
      h('div', { class: 'lab' }, 'Internet address' + (isZero(S.internet_at) ? '' : ' · ' + ago(S.internet_at)))));
  return [node, vals];
}

// Shared program rows, for this PC's own (own) or another device's.
function svcAddress(s, ip) {
  if (s.address) return s.address;
  return s.scheme === 'http' || s.scheme === 'https' ? s.scheme + '://' + ip + ':' + s.port + '/' : ip + ':' + s.port;
}
function svcRows(list, ip, own) {
  return (list || []).map(s => {
    const addr = svcAddress(s, ip), web = s.scheme === 'http' || s.scheme === 'https';
    let line = addr, bad = false;
    if (own) {
      line += ' → ' + (s.host || 'this PC');
      if (s.target_port && s.target_port !== s.port) line += ' port ' + s.target_port;
      else if (s.host) line += ' port ' + s.port;
      if (s.error) { line += ' · ' + s.error; bad = true; }
      else if (s.direct) line += ' · the program answers on every address itself';
      else if (s.flows > 0) line += ' · ' + plural(s.flows, ' connection', ' connections') + ' now';
    }
    const btns = [web
      ? h('button', { type: 'button', class: 'btn sm' + (own ? '' : ' primary'), onclick: () => ext(addr) }, 'Open')
      : copyBtn(() => addr, 'Copy address')];
    if (own) {
      btns.push(h('button', { type: 'button', class: 'btn sm danger', title: 'Stop sharing', onclick: () => {
        if (confirm('Stop sharing the program on port ' + s.port + '?')) post('/services/remove', { port: s.port });
      } }, 'Remove'));
    }
    const how = !own && s.scheme === 'printer' ? h('p', { class: 'muted small' },
      'Add it once on this PC. On Windows: Printers & scanners › Add a printer › add it as a TCP/IP device at ' + ip +
      ', then a custom Raw protocol on port ' + s.port + '. On a Mac: Printers & Scanners › Add › IP, address ' + ip + ':' + s.port +
      ', protocol HP Jetdirect – Socket.') : null;
    return h('div', { class: 'svc' },
      h('div', { class: 'svcrow' },
        h('div', { class: 'grow' }, h('div', { class: 'name' }, s.name, s.scheme === 'printer' && h('span', { class: 'tag sm' }, 'printer')),
          h('div', { class: 'sub mono' + (bad ? ' bad' : '') }, line)),
        btns),
      how);
  });
}

function kv(...pairs) {
  return h('div', { class: 'kv' }, pairs.filter(Boolean).map(([k, v]) => [h('div', { class: 'k' }, k), h('div', { class: 'v' }, v)]));
}

function goSettings(field, scroll) {
  show('settings');
  setTimeout(() => {
    const el = $(field);
    if (!el) return;
    if (scroll) el.scrollIntoView({ block: 'center' });
    el.focus();
    if (!scroll) el.select();
  }, 50);
}

function detail() {
  const vals = {};
  if (sel.kind === 'city') {
    const x = (EX || []).find(e => e.id === sel.id);
    if (!x) return [[], vals];
    const chosen = S.exit && S.exit.location && S.exit.location.id === x.id;
    return [[card('Public server', null,
      kv(['City', x.city], ['Country', country(x.country_code)]),
      h('p', { class: 'muted' }, 'Your internet traffic leaves from this VELDOR server, encrypted: private on hotel or café Wi-Fi, with that country\'s internet. Your private network keeps working.'),
      h('div', { class: 'btns' }, chosen
        ? h('button', { type: 'button', class: 'btn stop', onclick: () => setExit(0) }, 'Disconnect')
        : h('button', { type: 'button', class: 'btn primary', disabled: netBusy, onclick: () => setExit(x.id) }, 'Connect')))], vals];
  }
  const p = sel.kind === 'peer' && (S.peers || []).find(x => x.id === sel.id);
  if (!p) {
    sel = { kind: 'pc' };
    const node = S.node || {}, net = S.network || {}, sh = S.share || {}, svcs = S.services || [];
    const sharing = sh.enabled ? 'Other devices may use this PC\'s network' + (sh.flows > 0 ? ' · ' + plural(sh.flows, ' connection', ' connections') + ' now' : '') : 'Off';
    return [[card('This PC', null,
      kv(['Name', [h('span', null, node.name), h('button', { type: 'button', class: 'btn sm', onclick: () => goSettings('setName') }, 'Rename')]],
        ['Vrin address', h('span', { class: 'mono' }, node.ip)],
        ['Network', [h('span', null, net.name), h('span', { class: 'muted mono' }, net.cidr)]],
        ['Public endpoint', h('span', { class: 'mono' }, S.public_addr || 'discovering…')],
        ['Interface', h('span', { class: 'mono' }, S.interface || '—')],
        ['Sharing', sharing],
        ['Shared programs', [h('span', null, svcs.length ? svcs.length + ' — ' + svcs.map(s => s.name).join(', ') : 'None'),
          h('button', { type: 'button', class: 'btn sm', onclick: () => goSettings('svcName', true) }, 'Manage')]]),
      h('div', { class: 'btns' }, copyBtn(() => S.node.ip, 'Copy address', 'btn'))),
    S.last_error && h('div', { class: 'box err' }, S.last_error)], vals];
  }
  const st = peerState(p), usingIt = S.via && S.via.device && S.via.device.id === p.id;
  const path = p.path || '';
  const conn = path.startsWith('direct') ? 'Direct (' + path.slice(7) + ')' : path === 'relay' ? 'Via relay' : 'Searching for a path…';
  vals.prx = human(p.rx_bytes); vals.ptx = human(p.tx_bytes);
  const ready = p.remote && S.running && st !== 'offline';
  const out = [card(p.name || '(unnamed)', null,
    kv(['Vrin address', h('span', { class: 'mono' }, p.ip)], ['State', st], ['Connection', conn],
      ['Last handshake', ago(p.last_handshake)], ['Last seen', ago(p.last_seen)],
      ['Total traffic', h('span', null, '↓ ', h('span', { 'data-v': 'prx' }), ' · ↑ ', h('span', { 'data-v': 'ptx' }))],
      ['System', p.os], ['Shares its network', p.share_net ? 'Yes' : 'No — switch it on in Settings on that device'],
      ['Remote control', p.remote ? 'On — type that PC\'s PIN, unless it gave this device unattended access' : 'Off — switch it on under Remote Desktop on that device'],
      p.backup_store && ['Backups', 'Keeps other devices\' backups']),
    h('div', { class: 'btns' },
      p.share_net && (usingIt ? h('button', { type: 'button', class: 'btn stop', onclick: () => setVia(0) }, 'Disconnect')
        : h('button', { type: 'button', class: 'btn primary', disabled: netBusy || !S.running, onclick: () => setVia(p.id) }, 'Use its network')),
      copyBtn(() => p.ip, 'Copy address', 'btn'),
      h('button', { type: 'button', class: 'btn', disabled: !ready, onclick: () => {
        const q = (S.peers || []).find(x => x.id === p.id);
        if (q) window.openRemote(q);
      } }, 'Remote Desktop')))];
  if ((p.services || []).length) out.push(card('Programs and devices at ' + (p.name || '(unnamed)'), null, svcRows(p.services, p.ip, false)));
  out.push(card('Tip', null, h('p', { class: 'muted' },
    'Use the Vrin address ' + p.ip + ' wherever you would type that computer\'s name or IP address: Remote Desktop, business software, an intranet in the browser at http://' +
    p.ip + ', a shared folder at \\\\' + p.ip + '. "Use its network" sends all of this PC\'s internet traffic through it, so its local network (192.168.x.x) is within reach too.')));
  return [out, vals];
}

function renderVPN() {
  $('tabPriv').classList.toggle('on', tab === 'private');
  $('tabPub').classList.toggle('on', tab === 'public');
  setAttr($('tabPriv'), 'aria-selected', tab === 'private');
  setAttr($('tabPub'), 'aria-selected', tab === 'public');
  paint($('list'), tab === 'public' ? publicRows() : privateRows());
  const [hn, hv] = hero();
  paint($('hero'), hn, hv);
  const [dn, dv] = detail();
  paint($('detail'), dn, dv);
}

function bindNetwork() {
  $('loginForm').addEventListener('submit', login);
  $('tabPriv').addEventListener('click', () => { tab = 'private'; render(); });
  $('tabPub').addEventListener('click', openPublic);
  $('q').addEventListener('input', render);
}
