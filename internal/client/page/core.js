'use strict';
// The page's machinery: state, the local API, the poll, render and paint,
// the text functions and the small actions every view uses.

// The service's web address (build setting) and its download page.
const WEB_URL = '@WEB_URL@';
const DOWNLOAD_URL = WEB_URL + '/download';
const VIEWS = ['vpn', 'backup', 'remote', 'av', 'pw', 'settings'];

let S = null;              // last status, none while the service cannot be reached
let view = 'vpn';
let tab = 'private';
let sel = { kind: 'pc' };  // this PC, {kind:'peer', id} or {kind:'city', id}
let busy = false;          // the header switch's request
let netBusy = false;       // a via or public-server request
const LAST = {};           // per panel id, the markup it was last given
let EX = null, EXERR = '';
const BK = { view: null, dirty: false, key: '', homes: [], built: false, starting: false };
const AV = { view: null, at: 0, msg: '', busy: false };
let RD = null;
let PW = null, PWEMAIL = '';

const $ = id => document.getElementById(id);

// Builds an element: props set attributes ("class", "onclick"-style
// listeners, anything else as an attribute); children are elements or
// plain text. Data from the service only ever enters as text.
function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const kid of kids.flat(Infinity)) {
    if (kid == null || kid === false || kid === '') continue;
    el.append(kid instanceof Node ? kid : String(kid));
  }
  return el;
}

const SVGNS = 'http://www.w3.org/2000/svg';
const ICONS = {
  shieldOk: ['M12 3l8 3v6c0 4.5-3.4 8.2-8 9-4.6-.8-8-4.5-8-9V6z', 'M8.5 12l2.5 2.5 4.5-5'],
  shieldBang: ['M12 3l8 3v6c0 4.5-3.4 8.2-8 9-4.6-.8-8-4.5-8-9V6z', 'M12 8v5', 'M12 16v.5'],
  folder: ['M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'],
  file: ['M6 3h8l4 4v14H6z', 'M14 3v4h4'],
  globe: ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M3 12h18', 'M12 3c2.5 2.6 3.6 5.6 3.6 9s-1.1 6.4-3.6 9c-2.5-2.6-3.6-5.6-3.6-9S9.5 5.6 12 3z'],
  home: ['M4 11l8-7 8 7', 'M6 10v10h12V10'],
};
function icon(name, cls) {
  const s = document.createElementNS(SVGNS, 'svg');
  s.setAttribute('viewBox', '0 0 24 24');
  s.setAttribute('class', 'ic' + (cls ? ' ' + cls : ''));
  for (const d of ICONS[name]) {
    const p = document.createElementNS(SVGNS, 'path');
    p.setAttribute('d', d);
    s.append(p);
  }
  return s;
}

// The one request function: JSON both ways; a failure carries the answer's
// error text, or "HTTP " and the status when it has none.
async function api(method, path, body) {
  const init = { method, headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(path, init);
  const data = await res.json();
  if (res.status < 200 || res.status > 299) {
    throw new Error((data && data.error) || 'HTTP ' + res.status);
  }
  return data;
}

// Runs the request behind a button once: the button is disabled until it
// has finished, and a press meanwhile (a click, or Enter in its form, which
// presses the button) does nothing.
async function pressed(btn, fn) {
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await fn();
  } finally {
    btn.disabled = false;
  }
}
// Enter in a form's field does what its button would.
function enterPresses(field, btn) {
  field.addEventListener('keydown', e => { if (e.key === 'Enter') btn.click(); });
}

// Text functions.
function isZero(t) { return !t || String(t).startsWith('0001'); }
function human(n) {
  n = Number(n) || 0;
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return i === 0 ? Math.round(n) + ' B' : n.toFixed(1) + ' ' + units[i];
}
function ago(t) {
  if (isZero(t)) return '—';
  const s = (Date.now() - new Date(t).getTime()) / 1000;
  if (s < 60) return 'just now';
  if (s < 3600) return Math.floor(s / 60) + ' min ago';
  if (s < 86400) return Math.floor(s / 3600) + ' h ago';
  return new Date(t).toLocaleDateString();
}
const pad2 = n => String(n).padStart(2, '0');
function when(t) {
  if (isZero(t)) return '—';
  const d = new Date(t);
  return d.getDate() + ' ' + d.toLocaleString('en', { month: 'short' }) + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}
function dur(t) {
  if (isZero(t)) return '—';
  let s = Math.max(0, Math.floor((Date.now() - new Date(t).getTime()) / 1000));
  const d = Math.floor(s / 86400); s -= d * 86400;
  const hh = Math.floor(s / 3600); s -= hh * 3600;
  const mm = Math.floor(s / 60); s -= mm * 60;
  return (d ? d + 'd ' : '') + pad2(hh) + ':' + pad2(mm) + ':' + pad2(s);
}
function stop(t) { return /[.!?"]$/.test(t) ? t : t + '.'; }
function sentence(t) {
  t = String(t || '').replace(/^control: unauthorized: /, '');
  return stop(t.charAt(0).toUpperCase() + t.slice(1));
}
let regionNames = null;
function country(code) {
  try {
    regionNames = regionNames || new Intl.DisplayNames(['en'], { type: 'region' });
    return regionNames.of(String(code).toUpperCase()) || code;
  } catch (e) {
    return code;
  }
}
function flag(code) {
  if (!/^[A-Za-z]{2}$/.test(code || '')) return '';
  return String.fromCodePoint(...[...code.toUpperCase()].map(c => 127397 + c.charCodeAt(0)));
}
function fmtPIN(pin) { pin = pin || ''; return pin.length === 6 ? pin.slice(0, 3) + ' ' + pin.slice(3) : pin; }
function plural(n, one, many) { return n + (n === 1 ? one : many); }

// Actions.
function ext(url) {
  if (window.openExternal) window.openExternal(url);
  else window.open(url, '_blank', 'noopener');
}
function copy(text, btn) {
  if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).catch(() => {});
  if (btn) {
    const label = btn.textContent;
    btn.textContent = 'Copied';
    setTimeout(() => { btn.textContent = label; }, 1500);
  }
}
function copyBtn(getText, label = 'Copy', cls = 'btn sm') {
  return h('button', { type: 'button', class: cls, onclick: e => copy(getText(), e.currentTarget) }, label);
}
// The connection button of a list row.
function connBtn(connected, onOff) {
  return h('button', {
    type: 'button', class: 'conn' + (connected ? '' : ' wait'), title: 'Disconnect',
    onclick: e => { e.stopPropagation(); onOff(); },
  }, h('span', { class: 'nrm' }, connected ? 'Connected' : 'Connecting…'), h('span', { class: 'hov' }, 'Disconnect'));
}
function sw(on, title, onclick, disabled, id) {
  return h('button', {
    id, type: 'button', class: 'sw' + (on ? ' on' : ''), role: 'switch', 'aria-checked': on ? 'true' : 'false',
    title, 'aria-label': title, disabled: !!disabled, onclick,
  });
}
// Flips a switch at once, before its request goes out.
function flip(el) {
  const on = !el.classList.contains('on');
  el.classList.toggle('on', on);
  el.setAttribute('aria-checked', on ? 'true' : 'false');
  return on;
}
function setSw(el, on) {
  el.classList.toggle('on', !!on);
  setAttr(el, 'aria-checked', on ? 'true' : 'false');
}
function setSt(el, cls, text) {
  setAttr(el, 'class', 'st' + (cls ? ' ' + cls : ''));
  setText(el, text);
}
function card(title, extra, ...body) {
  return h('div', { class: 'card' }, h('div', { class: 'ct' }, h('span', { class: 'title' }, title), extra), ...body);
}
function viewHead(title, sub) {
  return h('div', { class: 'vhead' }, h('h1', null, title), h('p', { class: 'muted' }, sub));
}

// paint: the redraw rule of every repainted panel. The nodes replace the
// panel's contents only when their markup differs from the last; live
// values (data-v) and durations (data-since) are set in place.
function paint(panel, nodes, values) {
  const list = [nodes].flat(Infinity).filter(n => n != null && n !== false && n !== '');
  const markup = list.map(n => (n instanceof Element ? n.outerHTML : String(n))).join('');
  if (LAST[panel.id] !== markup) {
    LAST[panel.id] = markup;
    panel.replaceChildren(...list);
  }
  if (values) {
    for (const el of panel.querySelectorAll('[data-v]')) {
      const v = values[el.dataset.v];
      if (v !== undefined && el.textContent !== String(v)) el.textContent = v;
    }
  }
  tick();
}
function tick() {
  for (const el of document.querySelectorAll('[data-since]')) {
    const text = dur(el.dataset.since);
    if (el.textContent !== text) el.textContent = text;
  }
}

function mark(v) {
  view = v;
  for (const b of document.querySelectorAll('#rail .nav')) {
    const on = b.dataset.view === v;
    b.classList.toggle('active', on);
    setAttr(b, 'aria-current', on ? 'page' : null);
  }
  for (const k of VIEWS) setHidden($('v-' + k), k !== v);
}
function show(v) { mark(v); render(); }
function badge(v, state, title) {
  const b = document.querySelector('#rail .nav[data-view="' + v + '"]');
  b.classList.toggle('warn', state === 'warn');
  b.classList.toggle('good', state === 'good');
  setAttr(b, 'title', title || null);
}
function setWidth(el, pct) {
  const w = pct > 0 ? Math.min(100, pct) + '%' : '0px';
  if (el.style.width !== w) el.style.width = w;
}
function setText(el, text) {
  if (el.textContent !== String(text)) el.textContent = text;
}
function setHidden(el, hidden) {
  if (el.hidden !== !!hidden) el.hidden = !!hidden;
}
// Sets an attribute only when it changes (null removes it), so a redraw
// with the same data touches nothing.
function setAttr(el, name, value) {
  if (value == null) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== String(value)) {
    el.setAttribute(name, value);
  }
}

// The poll: status, backup and (on its screen, or every 30 s) antivirus.
async function refresh() {
  const wantAV = view === 'av' || Date.now() - AV.at > 30000;
  const [st, bk, av] = await Promise.allSettled([
    api('GET', '/status'),
    api('GET', '/backup'),
    wantAV ? api('GET', '/antivirus').then(v => { AV.at = Date.now(); return v; }) : Promise.resolve(AV.view),
  ]);
  S = st.status === 'fulfilled' ? st.value : null;
  BK.view = bk.status === 'fulfilled' ? bk.value : null;
  AV.view = av.status === 'fulfilled' ? av.value : null;
  render();
}

const STATE_TEXT = { needs_login: 'Not logged in', disconnected: 'Disconnected', connecting: 'Connecting…', connected: 'Connected' };

function render() {
  const sw0 = $('sw');
  if (!S) {
    setHidden($('body'), true);
    setHidden($('login'), true);
    setHidden($('down'), false);
    setText($('stateText'), 'Service not running');
    setAttr($('stateDot'), 'class', 'dot off');
    setAttr(sw0, 'disabled', '');
    setSw(sw0, false);
    return;
  }
  setHidden($('down'), true);
  // A logout from elsewhere (tray, command line, a new registration) must
  // not leave the vault open for whoever uses this window next.
  if (PW && (!S.logged_in || (S.email || '') !== PWEMAIL)) closePW();
  setText($('ver'), 'v' + S.version);
  setText($('acct'), S.logged_in ? (S.email ? 'Signed in as ' + S.email : 'Signed in') : 'Not signed in');
  setHidden($('logoutLink'), !S.logged_in);
  const upd = !!(S.update && S.update.available);
  setHidden($('updPill'), !upd);
  badge('settings', upd ? 'warn' : '', '');

  setText($('stateText'), STATE_TEXT[S.state] || S.state);
  setAttr($('stateDot'), 'class', 'dot ' + (S.state === 'connected' ? 'on' : S.state === 'connecting' ? 'mid' : 'off'));
  setAttr(sw0, 'disabled', busy || S.state === 'needs_login' ? '' : null);
  setSw(sw0, S.running);

  const node = S.node || {}, net = S.network || {};
  setText($('sub'), S.logged_in
    ? node.name + ' · ' + node.ip + (net.name ? ' · ' + net.name : '')
    : 'Private network for your business');

  if (S.state === 'needs_login') {
    setHidden($('body'), true);
    setHidden($('login'), false);
    if (!$('devName').value) $('devName').value = S.hostname || '';
    renderHelp();
    return;
  }
  setHidden($('login'), true);
  setHidden($('body'), false);
  backupBadge();
  remoteBadge();
  avBadge();
  if (view === 'backup') renderBackup();
  else if (view === 'remote') renderRemote();
  else if (view === 'av') renderAV();
  else if (view === 'pw') renderPW();
  else if (view === 'settings') renderSettings();
  else renderVPN();
  tick();
}

// The header switch.
async function toggleNet() {
  if (!S || busy) return;
  busy = true;
  render();
  try {
    await api('POST', S.running ? '/down' : '/up');
  } catch (e) {
    alert(e.message);
  }
  busy = false;
  refresh();
}

// The Password Manager view: the vault, mounted once per e-mail.
function renderPW() {
  const email = S.email || '';
  if (PW && email === PWEMAIL) return;
  closePW();
  PWEMAIL = email;
  const base = (S.server_url || WEB_URL).replace(/\/+$/, '');
  const root = $('pwRoot');
  if (!window.ZKVaultUI) {
    root.replaceChildren(viewHead('Password Manager', 'The password manager could not be loaded. Reopen this window to try again.'));
    return;
  }
  PW = window.ZKVaultUI.mount(root, {
    api: base, client: 'app', email, fixedEmail: !!email,
    accountURL: base + '/login', webURL: base + '/vault', open: ext,
    copy: async text => {
      if (window.copySecret) return window.copySecret(text);
      if (navigator.clipboard) await navigator.clipboard.writeText(text);
      return false;
    },
    download: (name, text) => {
      if (window.saveTextFile) return window.saveTextFile(name, text);
      const url = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
      const a = h('a', { href: url, download: name });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    },
  });
}
function closePW() {
  if (PW) {
    try { PW.destroy(); } catch (e) { console.warn(e); }
  }
  PW = null;
  PWEMAIL = '';
}
