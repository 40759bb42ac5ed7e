// The remote-desktop viewer: the overlay over the whole window that shows
// another PC's screen and sends it this PC's mouse and keyboard. It speaks
// the remote-desktop messages over the service's WebSocket /remote/view:
// a type byte, the payload length (u32 little-endian) and the payload, in
// WebSocket messages whose boundaries need not match the messages'.
// openRemote takes a peer record ({id, name}) or, for a PC outside the
// network, {id: 0, session, name}.

const RDM = {
  hello: 1, frame: 2, cursor: 3, end: 4, ping: 5, pin: 8, notice: 9,
  mouse: 16, key: 17, refresh: 18, pinAnswer: 19, cad: 20, viewSize: 21,
};
// No writer sends a longer payload: a length above it means the stream is
// out of step or hostile, and the view ends.
const RD_MAX_PAYLOAD = 0xa000000;
// The largest screen the other PC may announce: the picture and every
// frame's pixels are held at that size, so a bigger one (no real screen
// is) ends the view rather than the page's memory. Two 8K screens side by
// side fit.
const RD_MAX_SIDE = 16384;
const RD_MAX_PIXELS = 2 * 7680 * 4320;
// Compressed bytes given to the inflater at a time. DEFLATE expands at most
// about 1000 times, so one step yields a few megabytes at worst, and a frame
// stops taking steps once its rectangles are filled.
const RD_INFLATE_STEP = 16384;

let rdBuilt = false;
let rdFS = false;                 // the viewer's full-screen style is on
let rdBarTimer = 0, rdOnBar = false;
const rdShortcuts = new Set();    // Ctrl+Alt shortcut keys held ("End", "Pause")
let rdMove = null, rdMoveFrame = 0;  // the latest pointer move, sent at the next frame
let rdActual = false;             // actual size instead of fitting the window
let rdNoteTimer = 0;

// Bytes that arrive in pieces and are taken from the front in other sizes.
class ByteQueue {
  constructor() { this.chunks = []; this.length = 0; }
  push(bytes) {
    if (!bytes.length) return;
    this.chunks.push(bytes);
    this.length += bytes.length;
  }
  // The first n bytes (at most length): whole chunks are consumed from the
  // front and the first remaining one is cut.
  take(n) {
    this.length -= n;
    const first = this.chunks[0];
    if (first && first.length >= n) {
      if (first.length === n) this.chunks.shift();
      else this.chunks[0] = first.subarray(n);
      return first.subarray(0, n);
    }
    const out = new Uint8Array(n);
    for (let at = 0; at < n;) {
      const c = this.chunks[0], k = Math.min(c.length, n - at);
      out.set(c.subarray(0, k), at);
      at += k;
      if (k === c.length) this.chunks.shift();
      else this.chunks[0] = c.subarray(k);
    }
    return out;
  }
}

// Payloads: little-endian integers; a text is a u16 length and UTF-8.
const rdView = p => new DataView(p.buffer, p.byteOffset, p.byteLength);
function rdText(p) {
  if (p.length < 2) return '';
  return new TextDecoder().decode(p.subarray(2, 2 + (p[0] | p[1] << 8)));
}
function rdPayload(size, fill) {
  const b = new Uint8Array(size);
  fill(new DataView(b.buffer), b);
  return b;
}
function rdTextPayload(text, extra = 0) {
  const t = new TextEncoder().encode(text).subarray(0, 0xffff);
  return rdPayload(2 + t.length + extra, (v, b) => { v.setUint16(0, t.length, true); b.set(t, 2); });
}

// Sends one message as one binary WebSocket message, only while the
// session's socket is open.
function rdSend(type, payload = new Uint8Array(0)) {
  const ws = RD && RD.socket;
  if (!ws || ws.readyState !== WebSocket.OPEN) return;
  ws.send(rdPayload(5 + payload.length, (v, b) => {
    b[0] = type;
    v.setUint32(1, payload.length, true);
    b.set(payload, 5);
  }));
}

// The overlay: the bar, and the stage with the picture, the other PC's
// pointer, the message layer and the notice. Built once.
function rdBuild() {
  if (rdBuilt) return;
  rdBuilt = true;
  const btn = (id, title, label, onclick, cls = 'btn sm') => h('button', { id, type: 'button', class: cls, title, onclick }, label);
  const svg = document.createElementNS(SVGNS, 'svg');
  svg.setAttribute('viewBox', '0 0 18 18');
  const path = document.createElementNS(SVGNS, 'path');
  path.setAttribute('d', 'M1.5 1.5v13l3.4-3.2 2.4 5.3 2.3-1-2.4-5.2h4.7z');
  svg.append(path);
  const arrow = h('div', { id: 'rdPtr', hidden: true }, svg);
  $('rd').replaceChildren(
    h('div', { id: 'rdBar', class: 'rdbar' },
      h('span', { class: 'rdtitle' }, h('span', { class: 'rdpre' }, 'Remote Desktop · '), h('span', { id: 'rdName', class: 'acc' })),
      h('div', { class: 'rdstats' },
        h('div', null, h('span', { id: 'rdSt', class: 'rdst' }), h('span', { id: 'rdTime' })),
        h('div', null, h('span', { id: 'rdData' }), h('span', { id: 'rdSize' }))),
      h('span', { class: 'grow' }),
      btn('rdCAD', 'Press Ctrl+Alt+Del on the other PC, e.g. to unlock it (or press Ctrl+Alt+End)', 'Ctrl+Alt+Del', rdCAD),
      btn('rdStart', 'Press the Windows key on the other PC', 'Start menu', rdStartMenu),
      btn('rdRefresh', 'Send the whole screen again', 'Refresh', () => { rdSend(RDM.refresh); $('rdStage').focus(); }),
      btn('rdMatch', 'While you view it, the other PC switches to the screen size closest to yours, so the picture fills your screen. It goes back when you disconnect.', '', rdToggleMatch),
      btn('rdActual', null, 'Actual size', rdToggleActual),
      btn('rdFS', 'Ctrl+Alt+Pause', 'Full screen', () => rdFull(!rdFS)),
      btn('rdEnd', null, 'Disconnect', rdClose, 'btn sm stop')),
    h('div', { class: 'rdview' },
      h('div', { id: 'rdStage', class: 'rdstage', tabindex: '0' }, h('canvas', { id: 'rdPic', width: 0, height: 0 }), arrow),
      h('div', { id: 'rdMsg', class: 'rdmsg', hidden: true }),
      h('div', { id: 'rdNote', class: 'rdnote', hidden: true })));

  const pic = $('rdPic'), stage = $('rdStage'), bar = $('rdBar');
  pic.addEventListener('mousemove', e => {
    const pos = rdPos(e);
    if (!pos) return;
    rdMove = [pos, e.buttons & 7];
    if (!rdMoveFrame) rdMoveFrame = requestAnimationFrame(rdSendMove);
  });
  const press = e => {
    e.preventDefault();
    stage.focus();
    rdMove = null;
    const pos = rdPos(e);
    if (pos) rdMouse(pos, e.buttons & 7, 0, 0);
  };
  pic.addEventListener('mousedown', press);
  pic.addEventListener('mouseup', press);
  pic.addEventListener('contextmenu', e => e.preventDefault());
  pic.addEventListener('wheel', rdWheel, { passive: false });
  pic.addEventListener('mouseenter', () => { if (RD) { RD.over = true; rdPlacePointer(); } });
  pic.addEventListener('mouseleave', () => { if (RD) { RD.over = false; rdPlacePointer(); } });
  stage.addEventListener('keydown', rdKeyDown);
  stage.addEventListener('keyup', rdKeyUp);
  stage.addEventListener('blur', () => { if (RD) rdRelease(RD); });
  stage.addEventListener('scroll', rdPlacePointer);
  new ResizeObserver(rdFit).observe(stage);
  window.addEventListener('resize', rdFit);
  $('rd').addEventListener('mousemove', e => { if (e.clientY <= 3) rdShowBar(2500); });
  bar.addEventListener('mouseenter', () => { rdOnBar = true; rdShowBar(0); });
  bar.addEventListener('mouseleave', () => {
    rdOnBar = false;
    clearTimeout(rdBarTimer);
    rdBarTimer = setTimeout(rdHideBar, 900);
  });
  document.addEventListener('fullscreenchange', () => {
    // The user left the browser's full screen (Escape).
    if (window.setFullScreen || document.fullscreenElement || !rdFS) return;
    rdFS = false;
    $('rd').classList.remove('fs');
    setText($('rdFS'), 'Full screen');
    setTimeout(rdFit, 80);
  });
}

window.openRemote = function openRemote(rec) {
  rdClose();
  rdBuild();
  const name = String(rec.name || '');
  setText($('rdName'), name);
  setText($('rdSize'), '');
  setText($('rdData'), '');
  const pic = $('rdPic');
  pic.width = 0;
  pic.height = 0;
  setHidden($('rd'), false);
  rdMatchLabel();
  rdSessionButtons(true);
  rdFull(true);
  rdStatus('', 'Connecting…');
  rdMsg('Connecting to ' + name + '…', h('p', { class: 'muted' }, 'The other PC shows a bar at the top of its screen while you are viewing it.'));
  const query = rec.session ? 'session=' + encodeURIComponent(rec.session) : 'id=' + encodeURIComponent(rec.id || 0);
  const ws = new WebSocket('ws://' + location.host + '/remote/view?' + query);
  ws.binaryType = 'arraybuffer';
  const rd = RD = {
    id: rec.id || 0, session: rec.session || 0, name, socket: ws,
    queue: new ByteQueue(), type: null, need: 0,
    width: 0, height: 0, held: new Set(), chain: Promise.resolve(), received: 0,
    over: false, connected: false, endText: '', cursor: { x: 0, y: 0, visible: false }, seconds: 0, timer: 0,
  };
  ws.onmessage = e => { if (RD === rd && rd.socket === ws && e.data instanceof ArrayBuffer) rdFeed(rd, ws, e.data); };
  ws.onclose = () => {
    if (RD !== rd || rd.socket !== ws) return;
    rd.socket = null;
    rdEnded(rd);
  };
  rd.timer = setInterval(() => rdSecond(rd), 1000);
};

function rdSecond(rd) {
  setText($('rdData'), rd.connected ? '↓ ' + human(rd.received) : '');
  if (!rd.connected || !rd.socket) return;
  rd.seconds++;
  if (rd.seconds % 15 === 0) rdSend(RDM.ping);
}

// Reassembly: messages from the received bytes, handled in order.
function rdFeed(rd, ws, buf) {
  rd.queue.push(new Uint8Array(buf));
  rd.received += buf.byteLength;
  for (;;) {
    if (rd.type === null) {
      if (rd.queue.length < 5) return;
      const head = rd.queue.take(5);
      const n = rdView(head).getUint32(1, true);
      if (n > RD_MAX_PAYLOAD) {
        rdRefuse(rd, 'the other PC sent a message of ' + n + ' bytes, more than a message may have');
        return;
      }
      rd.type = head[0];
      rd.need = n;
    }
    if (rd.queue.length < rd.need) return;
    const type = rd.type, payload = rd.queue.take(rd.need);
    rd.type = null;
    rdHandle(rd, type, payload);
    if (RD !== rd || rd.socket !== ws) return;
  }
}

function rdHandle(rd, type, p) {
  if (type === RDM.hello) rdHello(rd, p);
  else if (type === RDM.frame) rdQueueFrame(rd, p);
  else if (type === RDM.cursor && p.length >= 9) {
    const v = rdView(p);
    rd.cursor = { x: v.getInt32(0, true), y: v.getInt32(4, true), visible: p[8] === 1 };
    rdPlacePointer();
  } else if (type === RDM.end) rd.endText = rdText(p);
  else if (type === RDM.pin) rdPinPrompt(rd, rdText(p));
  else if (type === RDM.notice) rdNotice(rdText(p));
}

function rdHello(rd, p) {
  if (p.length < 8) return;
  const v = rdView(p), w = v.getUint32(0, true), ht = v.getUint32(4, true);
  if (w > RD_MAX_SIDE || ht > RD_MAX_SIDE || w * ht > RD_MAX_PIXELS) {
    rdRefuse(rd, 'the other PC announced a screen of ' + w + ' × ' + ht + ' pixels, larger than a screen can be');
    return;
  }
  const pic = $('rdPic');
  if (pic.width !== w || pic.height !== ht) {
    pic.width = w;
    pic.height = ht;
  }
  rd.width = w;
  rd.height = ht;
  setText($('rdSize'), w + ' × ' + ht);
  if (!rd.connected) {
    rd.connected = true;
    $('rdTime').dataset.since = new Date().toISOString();
    tick();
    rdSendViewSize();
  }
  rdStatus('good', 'Connected');
  rdMsg(null);
  rdFit();
  $('rdStage').focus();
}

// Frames: decoded one after the other so they are drawn in arrival order;
// a bad frame is dropped and the next one is drawn as usual.
function rdQueueFrame(rd, p) {
  const w = rd.width, ht = rd.height;
  rd.chain = rd.chain.then(() => rdDrawFrame(rd, p, w, ht))
    .catch(e => console.warn('remote desktop: frame dropped: ' + e.message));
}

// A frame's rectangles. They must lie in the picture and together cover
// at most its area (the sender's tiles never overlap), which bounds what
// one frame can make the page hold to one screen of pixels.
function rdRects(p, width, height) {
  if (p.length < 2) throw new Error('short frame');
  const v = rdView(p), n = v.getUint16(0, true), rects = [];
  if (p.length < 2 + 16 * n + 4) throw new Error('short frame');
  let area = 0;
  for (let i = 0, at = 2; i < n; i++, at += 16) {
    const r = { x: v.getUint32(at, true), y: v.getUint32(at + 4, true), w: v.getUint32(at + 8, true), h: v.getUint32(at + 12, true) };
    if (r.x + r.w > width || r.y + r.h > height) throw new Error('rectangle outside the picture');
    area += r.w * r.h;
    rects.push(r);
  }
  if (area > width * height) throw new Error('rectangles larger than the picture');
  return rects;
}

async function rdDrawFrame(rd, p, width, height) {
  if (RD !== rd) return;
  const rects = rdRects(p, width, height);
  const parts = await rdInflate(p.subarray(2 + 16 * rects.length + 4), rects);
  if (RD !== rd) return;
  const ctx = $('rdPic').getContext('2d');
  for (const [r, px] of parts) ctx.putImageData(new ImageData(px, r.w, r.h), r.x, r.y);
}

// Inflates the raw DEFLATE stream into the rectangles' pixels (RGBA, each
// from the next w × h × 4 bytes) and stops reading once they are filled,
// whatever the stream holds after that. A rectangle that would run past
// the end of the data is skipped; the next one starts at the same place.
async function rdInflate(data, rects) {
  const ds = new DecompressionStream('deflate-raw');
  const writer = ds.writable.getWriter(), reader = ds.readable.getReader();
  // The inflater takes the next step only as its output is read.
  (async () => {
    for (let at = 0; at < data.length; at += RD_INFLATE_STEP) await writer.write(data.subarray(at, at + RD_INFLATE_STEP));
    await writer.close();
  })().catch(() => {});
  const out = new ByteQueue(), parts = [];
  let ended = false;
  try {
    for (const r of rects) {
      const n = r.w * r.h * 4;
      if (!n) continue;
      while (out.length < n && !ended) {
        const { value, done } = await reader.read();
        if (done) ended = true;
        else out.push(value);
      }
      if (out.length < n) continue;
      const px = out.take(n);
      parts.push([r, new Uint8ClampedArray(px.buffer, px.byteOffset, n)]);
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  return parts;
}

// Mouse.
function rdPos(e) {
  const rd = RD;
  if (!rd || !rd.connected) return null;
  const box = $('rdPic').getBoundingClientRect();
  if (!(box.width > 0)) return null;
  return [Math.max(0, Math.round((e.clientX - box.left) / box.width * rd.width)),
    Math.max(0, Math.round((e.clientY - box.top) / box.height * rd.height))];
}
function rdMouse([x, y], buttons, wheel, hwheel) {
  rdSend(RDM.mouse, rdPayload(13, v => {
    v.setInt32(0, x, true);
    v.setInt32(4, y, true);
    v.setUint8(8, buttons);
    v.setInt16(9, wheel, true);
    v.setInt16(11, hwheel, true);
  }));
}
function rdSendMove() {
  rdMoveFrame = 0;
  const m = rdMove;
  rdMove = null;
  if (m) rdMouse(m[0], m[1], 0, 0);
}
// Wheel in units of 120 a notch: a 3-line, 1-page or 100-pixel step is one.
function rdWheel(e) {
  e.preventDefault();
  const f = e.deltaMode === 1 ? 1 / 3 : e.deltaMode === 2 ? 1 : 1 / 100;
  const clip = v => Math.max(-1200, Math.min(1200, Math.round(v * f * 120)));
  const wheel = clip(-e.deltaY), hwheel = clip(e.deltaX);
  if (!wheel && !hwheel) return;
  const pos = rdPos(e);
  if (pos) rdMouse(pos, e.buttons & 7, wheel, hwheel);
}

// Keyboard. Ctrl+Alt+End and Ctrl+Alt+Pause stay on this PC.
function rdShortcut(e) {
  if (e.code === 'End' || e.key === 'End') return 'End';
  if (e.code === 'Pause' || e.key === 'Pause' || e.key === 'Cancel') return 'Pause';
  return '';
}
function rdKeyDown(e) {
  if (e.target !== $('rdStage') || !RD) return;
  e.preventDefault();
  const sc = rdShortcut(e);
  if (sc && e.ctrlKey && e.altKey) {
    rdShortcuts.add(sc);
    if (!e.repeat) {
      if (sc === 'End') rdCAD();
      else rdFull(!rdFS);
    }
    return;
  }
  rdKey(e.code, true);
}
function rdKeyUp(e) {
  if (e.target !== $('rdStage') || !RD) return;
  e.preventDefault();
  const sc = rdShortcut(e);
  if (sc && rdShortcuts.delete(sc)) return;
  rdKey(e.code, false);
}
function rdKey(code, down) {
  if (!code) return;
  const p = rdTextPayload(code, 1);
  p[p.length - 1] = down ? 1 : 0;
  rdSend(RDM.key, p);
  if (down) RD.held.add(code);
  else RD.held.delete(code);
}
// Sends an up for every key sent as down.
function rdRelease(rd) {
  for (const code of [...rd.held]) rdKey(code, false);
}
function rdStartMenu() {
  if (!RD) return;
  rdKey('MetaLeft', true);
  rdKey('MetaLeft', false);
  $('rdStage').focus();
}
function rdCAD() {
  const rd = RD;
  if (!rd || !rd.connected || !rd.socket) return;
  rdRelease(rd);
  rdSend(RDM.cad);
  rdNotice('Ctrl+Alt+Del pressed on ' + rd.name + '.', true);
  $('rdStage').focus();
}

// The view size: this screen in device pixels, or 0 × 0 for the other
// PC's own display mode.
function rdMatchOn() {
  try {
    return localStorage.getItem('rdMatch') !== 'off';
  } catch (e) {
    return true;
  }
}
function rdMatchLabel() { setText($('rdMatch'), rdMatchOn() ? 'PC\'s own size' : 'Fill my screen'); }
function rdSendViewSize() {
  const on = rdMatchOn(), dpr = window.devicePixelRatio || 1;
  rdSend(RDM.viewSize, rdPayload(8, v => {
    v.setUint32(0, on ? Math.round(screen.width * dpr) : 0, true);
    v.setUint32(4, on ? Math.round(screen.height * dpr) : 0, true);
  }));
}
function rdToggleMatch() {
  try {
    localStorage.setItem('rdMatch', rdMatchOn() ? 'off' : 'on');
  } catch (e) { /* the choice stays as it was */ }
  rdSendViewSize();
  rdMatchLabel();
  $('rdStage').focus();
}

// Fitting the picture into the stage, and the other PC's pointer over it.
function rdFit() {
  const rd = RD, pic = $('rdPic'), stage = $('rdStage');
  if (!rd || !rd.width || !rd.height) {
    pic.style.width = '';
    pic.style.height = '';
  } else {
    let s = rdActual ? 1 : Math.min(stage.clientWidth / rd.width, stage.clientHeight / rd.height);
    if (!(s > 0)) s = 1;
    pic.style.width = Math.floor(rd.width * s) + 'px';
    pic.style.height = Math.floor(rd.height * s) + 'px';
  }
  rdPlacePointer();
}
function rdToggleActual() {
  rdActual = !rdActual;
  $('rdStage').classList.toggle('actual', rdActual);
  setText($('rdActual'), rdActual ? 'Fit to window' : 'Actual size');
  rdFit();
}
function rdPlacePointer() {
  const rd = RD, arrow = $('rdPtr');
  if (!rd || !rd.connected || !rd.cursor.visible || rd.over || !rd.width || !rd.height) {
    setHidden(arrow, true);
    return;
  }
  const stage = $('rdStage'), box = $('rdPic').getBoundingClientRect(), sb = stage.getBoundingClientRect();
  arrow.style.left = (box.left - sb.left + stage.scrollLeft + rd.cursor.x / rd.width * box.width) + 'px';
  arrow.style.top = (box.top - sb.top + stage.scrollTop + rd.cursor.y / rd.height * box.height) + 'px';
  setHidden(arrow, false);
}

// Full screen: the window's (through the app window's binding, else the
// browser's), with the bar sliding over the picture.
function rdFull(on) {
  if (on === rdFS) return;
  rdFS = on;
  $('rd').classList.toggle('fs', on);
  setText($('rdFS'), on ? 'Exit full screen' : 'Full screen');
  if (window.setFullScreen) {
    Promise.resolve().then(() => window.setFullScreen(on)).catch(() => {});
  } else if (on) {
    if (!document.fullscreenElement && document.documentElement.requestFullscreen) {
      document.documentElement.requestFullscreen().catch(() => {});
    }
  } else if (document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
  }
  rdShowBar(3000);
  setTimeout(rdFit, 80);
}
function rdShowBar(delay) {
  clearTimeout(rdBarTimer);
  rdBarTimer = 0;
  $('rdBar').classList.add('show');
  if (rdFS && delay && !rdOnBar) rdBarTimer = setTimeout(rdHideBar, delay);
}
function rdHideBar() {
  rdBarTimer = 0;
  $('rdBar').classList.remove('show');
}

// The status in the bar, the message layer and the notice.
function rdStatus(cls, text) {
  setAttr($('rdSt'), 'class', 'rdst' + (cls ? ' ' + cls : ''));
  setText($('rdSt'), text);
}
function rdMsg(title, ...body) {
  const layer = $('rdMsg');
  if (title == null) {
    setHidden(layer, true);
    layer.replaceChildren();
    return;
  }
  layer.replaceChildren(h('div', { class: 'rdcard' }, h('h2', null, title), ...body));
  setHidden(layer, false);
}
// A text ending in "…" is progress (plain, 3 s); any other is a warning (8 s).
function rdNotice(text, plain = text.endsWith('…')) {
  const note = $('rdNote');
  clearTimeout(rdNoteTimer);
  note.textContent = text;
  note.classList.toggle('warn', !plain);
  setHidden(note, !text);
  rdNoteTimer = setTimeout(() => setHidden(note, true), plain ? 3000 : 8000);
}

function rdPinPrompt(rd, reason) {
  rdStatus('', 'Waiting for the PIN');
  const field = h('input', { type: 'text', inputmode: 'numeric', autocomplete: 'off', maxlength: '7', placeholder: 'PIN', spellcheck: 'false', class: 'rdpin' });
  const note = h('p', { class: reason ? 'bad' : 'muted' },
    reason || 'Ask the person at ' + rd.name + ' for the PIN shown in VELDOR Vrin under Remote Desktop on that PC.');
  const go = h('button', { type: 'submit', class: 'btn primary' }, 'Connect');
  const form = h('form', { class: 'rdform', novalidate: true }, field, go,
    h('button', { type: 'button', class: 'btn', onclick: rdClose }, 'Cancel'));
  form.addEventListener('submit', e => {
    e.preventDefault();
    const pin = field.value.replace(/\s+/g, '');
    if (!/^[0-9]{6}$/.test(pin)) {
      note.className = 'bad';
      note.textContent = 'The PIN is six digits.';
      field.focus();
      return;
    }
    rdSend(RDM.pinAnswer, rdTextPayload(pin));
    field.disabled = true;
    go.disabled = true;
    rdStatus('', 'Checking the PIN…');
  });
  field.addEventListener('keydown', e => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    rdClose();
  });
  rdMsg('Type the PIN of ' + rd.name, note, form);
  field.focus();
}

// Ends the session's socket from this side: keys released, the end sent.
function rdHangUp(rd) {
  if (!rd.socket) return;
  rdRelease(rd);
  rdSend(RDM.end);
  rd.socket.close();
  rd.socket = null;
}

// The buttons that act on the other PC work only while a session is open.
function rdSessionButtons(on) {
  for (const id of ['rdCAD', 'rdStart', 'rdRefresh', 'rdMatch']) $(id).disabled = !on;
}

// The other PC sent what the page does not take: the view ends, with why.
function rdRefuse(rd, why) {
  rd.endText = why;
  rdHangUp(rd);
  rdEnded(rd, true);
}

// The socket is gone (or the page ended the session): the overlay stays
// with the reason until closed.
function rdEnded(rd, refused = false) {
  const t = rd.endText;
  const text = t ? stop(t.charAt(0).toUpperCase() + t.slice(1))
    : rd.connected ? 'The connection to ' + rd.name + ' was lost.'
      : 'Could not reach ' + rd.name + '. Check that it is online and connected.';
  rdStatus('bad', 'Disconnected');
  rdSessionButtons(false);
  // The elapsed time stops where the connection ended.
  tick();
  delete $('rdTime').dataset.since;
  rdMsg(rd.connected || refused ? 'Session ended' : 'Could not connect', h('p', null, text),
    h('div', { class: 'btns' }, h('button', { type: 'button', class: 'btn primary', onclick: rdClose }, 'Close')));
}

function rdClose() {
  const rd = RD;
  if (rd) {
    rdHangUp(rd);
    clearInterval(rd.timer);
    RD = null;
  }
  rdMove = null;
  if (!rdBuilt) return;
  rdFull(false);
  clearTimeout(rdNoteTimer);
  setHidden($('rdNote'), true);
  setHidden($('rd'), true);
  rdMsg(null);
  const time = $('rdTime');
  delete time.dataset.since;
  setText(time, '');
  setHidden($('rdPtr'), true);
}
