// The remote-desktop viewer against a scripted peer on its WebSocket: the
// message stream both ways, frames on the canvas, mouse, keys, the PIN
// prompt and the ways a session ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateRawSync, constants } from 'node:zlib';
import { open, status, until, text, shot, noErrors, eventually } from './harness.mjs';

// Messages: the type, the payload length (u32 little-endian), the payload.
const u16 = n => { const b = Buffer.alloc(2); b.writeUInt16LE(n); return b; };
const u32 = n => { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b; };
const i32 = n => { const b = Buffer.alloc(4); b.writeInt32LE(n); return b; };
const txt = s => { const t = Buffer.from(s); return Buffer.concat([u16(t.length), t]); };
const msg = (type, ...payload) => { const p = Buffer.concat(payload); return Buffer.concat([Buffer.from([type]), u32(p.length), p]); };
const hello = (w, h, name = 'office-pc') => msg(1, u32(w), u32(h), txt(name));
const cursor = (x, y, visible) => msg(3, i32(x), i32(y), Buffer.from([visible ? 1 : 0]));
const end = why => msg(4, txt(why));
const pinPrompt = why => msg(8, txt(why));
const notice = s => msg(9, txt(s));
// A frame: its rectangles, then the raw length, then raw DEFLATE of data.
const frame = (rects, raw, data = deflateRawSync(raw)) => msg(2, u16(rects.length),
  ...rects.map(r => Buffer.concat([u32(r.x), u32(r.y), u32(r.w), u32(r.h)])), u32(raw.length), data);

// Pixels (RGBA, alpha 255) of a w × h rectangle, from a seed: a pattern
// no two rectangles of a test share.
function pixels(w, h, seed) {
  const b = Buffer.alloc(w * h * 4);
  let s = seed * 7919 + 1;
  for (let i = 0; i < w * h; i++) {
    s = (s * 1103515245 + 12345) >>> 0;
    b.writeUInt32BE(((s >>> 8) & 0xffffff00) | 0xff, i * 4);
  }
  return b;
}
// A 1280 × 720 desktop for the screenshots: a blue backdrop, a window
// with its title bar and a task bar.
function desktop() {
  const w = 1280, h = 720, b = Buffer.alloc(w * h * 4);
  const put = (x0, y0, x1, y1, c) => {
    const px = Buffer.from([...c, 255]);
    for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) px.copy(b, (y * w + x) * 4);
  };
  for (let y = 0; y < h; y += 8) for (let x = 0; x < w; x += 16) put(x, y, x + 16, y + 8, [20 + (y >> 3), 60 + (y >> 2), 140 + (x >> 4)]);
  put(0, h - 40, w, h, [32, 32, 36]);
  put(240, 120, 1000, 152, [45, 45, 52]);
  put(240, 152, 1000, 560, [246, 246, 248]);
  for (let y = 180, i = 0; y < 540; y += 28, i++) put(270, y, 520 + (i * 97) % 400, y + 10, [190, 190, 196]);
  return b;
}
const solid = (w, h, [r, g, bl]) => Buffer.alloc(w * h * 4).map((_, i) => [r, g, bl, 255][i % 4]);

// What the page sent, one protocol message per WebSocket message.
function decode(m) {
  assert.ok(Buffer.isBuffer(m), 'a binary message');
  const type = m[0], n = m.readUInt32LE(1), p = m.subarray(5);
  assert.equal(p.length, n, 'one whole message of type ' + type);
  const text_ = at => p.subarray(at + 2, at + 2 + p.readUInt16LE(at)).toString();
  switch (type) {
    case 16: return ['mouse', p.readInt32LE(0), p.readInt32LE(4), p[8], p.readInt16LE(9), p.readInt16LE(11), n];
    case 17: return ['key', text_(0), p[p.length - 1], n - 3 - p.readUInt16LE(0)];
    case 19: return ['pin', text_(0)];
    case 21: return ['size', p.readUInt32LE(0), p.readUInt32LE(4), n];
    default: return [{ 4: 'end', 5: 'ping', 18: 'refresh', 20: 'cad' }[type] || type, n];
  }
}
const keyMsg = (code, down) => ['key', code, down ? 1 : 0, 0];

// Opens the page with the scripted peer at the other end of /remote/view.
// p.view(rec) opens the viewer of rec and gives the peer's side of its
// socket: what the page sent (got), whether it closed, and send().
async function connect(t, opts) {
  const p = await open(t, { status: status() }, opts);
  const socks = [];
  await p.page.routeWebSocket(/\/remote\/view/, ws => {
    const s = { ws, url: ws.url(), got: [], closed: false };
    s.send = (...bufs) => ws.send(Buffer.concat(bufs));
    s.sent = kind => s.got.filter(m => m[0] === kind);
    ws.onMessage(m => s.got.push(decode(m)));
    ws.onClose(() => { s.closed = true; });
    socks.push(s);
  });
  p.view = async (rec = { id: 2, name: 'office-pc' }) => {
    const n = socks.length;
    await p.page.evaluate(r => window.openRemote(r), rec);
    return eventually(() => socks[n], 'the socket');
  };
  return p;
}
const state = page => page.evaluate(() => ({
  st: document.getElementById('rdSt').textContent,
  cls: document.getElementById('rdSt').className,
  msg: document.getElementById('rdMsg').hidden ? null : document.getElementById('rdMsg').innerText.replace(/\s+/g, ' ').trim(),
}));
const connected = p => until(p.page, () => document.getElementById('rdSt').textContent === 'Connected');
// The canvas pixels of a rectangle, as RGBA bytes.
const canvasAt = (page, r) => page.evaluate(r => Array.from(document.getElementById('rdPic').getContext('2d')
  .getImageData(r.x, r.y, r.w, r.h).data), r).then(a => Buffer.from(a));
// Whether a rectangle of the canvas was never drawn on.
const blank = (page, r) => page.evaluate(r => document.getElementById('rdPic').getContext('2d')
  .getImageData(r.x, r.y, r.w, r.h).data.every(v => v === 0), r);
const drawn = (p, r, want) => until(p.page, ([r, want]) => {
  const got = document.getElementById('rdPic').getContext('2d').getImageData(r.x, r.y, r.w, r.h).data;
  return got.length === want.length && got.every((v, i) => v === want[i]);
}, [r, [...want]]);

test('messages split and merged across WebSocket messages, hello and the view size', async t => {
  const p = await connect(t);
  let s = await p.view();
  assert.match(s.url, /^ws:\/\/127\.0\.0\.1:41821\/remote\/view\?id=2$/);
  assert.deepEqual(await state(p.page), { st: 'Connecting…', cls: 'rdst',
    msg: 'Connecting to office-pc… The other PC shows a bar at the top of its screen while you are viewing it.' });

  // One byte a WebSocket message.
  for (const b of hello(1920, 1080)) s.send(Buffer.from([b]));
  await connected(p);
  const bar = () => p.page.evaluate(() => ['rdTime', 'rdData', 'rdSize', 'rdMatch'].map(id => document.getElementById(id).textContent)
    .concat(document.getElementById('rdPic').width + 'x' + document.getElementById('rdPic').height,
      document.activeElement.id, String(document.getElementById('rdMsg').hidden)));
  assert.deepEqual(await bar(), ['00:00:00', '', '1920 × 1080', 'PC\'s own size', '1920x1080', 'rdStage', 'true']);
  await eventually(() => s.got.length);

  // Several messages in one, the last one cut and finished in the next.
  const more = Buffer.concat([cursor(640, 360, true), hello(1280, 720), notice('Switching the screen…')]);
  s.send(more.subarray(0, more.length - 4));
  s.send(more.subarray(more.length - 4));
  await until(p.page, () => !document.getElementById('rdNote').hidden);
  assert.equal(await text(p.page, '#rdNote'), 'Switching the screen…');
  assert.equal((await bar())[4], '1280x720');
  // The arrow's tip sits on the reported spot of the picture as shown.
  const [arrow, box] = await p.page.evaluate(() => [document.getElementById('rdPtr').getBoundingClientRect().toJSON(),
    document.getElementById('rdPic').getBoundingClientRect().toJSON()]);
  assert.ok(box.width > 0 && Math.abs(arrow.x + 1 - (box.x + box.width / 2)) < 1 && Math.abs(arrow.y + 1 - (box.y + box.height / 2)) < 1,
    JSON.stringify([arrow, box]));
  const screen = desktop(), shown = frame([{ x: 0, y: 0, w: 1280, h: 720 }], screen);
  s.send(shown);
  await drawn(p, { x: 600, y: 300, w: 1, h: 1 }, screen.subarray((300 * 1280 + 600) * 4, (300 * 1280 + 601) * 4));
  await shot(p, 'viewer-connected');

  await p.page.clock.runFor(15000);
  await eventually(() => s.sent('ping').length);
  const received = hello(1920, 1080).length + more.length + shown.length;
  assert.deepEqual((await bar()).slice(0, 2), ['00:00:15', '↓ ' + (received / 1024).toFixed(1) + ' KB']);
  // The view size went once, on the first hello.
  assert.deepEqual(s.got, [['size', 960, 640, 8], ['ping', 0]]);

  // A session outside the network is opened by its number; opening it
  // ends the first view. Without matching the view size is 0 × 0 until
  // the size button asks for this screen's.
  await p.page.evaluate(() => localStorage.setItem('rdMatch', 'off'));
  const first = s;
  s = await p.view({ id: 0, session: 77, name: 'Customer PC' });
  assert.match(s.url, /\/remote\/view\?session=77$/);
  await eventually(() => first.closed);
  assert.deepEqual(first.got.at(-1), ['end', 0]);
  assert.deepEqual([await text(p.page, '#rdName'), await text(p.page, '#rdMatch')], ['Customer PC', 'Fill my screen']);
  s.send(hello(1920, 1080));
  await connected(p);
  await p.page.click('#rdMatch');
  await eventually(() => s.got.length === 2);
  assert.deepEqual(s.got, [['size', 0, 0, 8], ['size', 960, 640, 8]]);
  assert.deepEqual(await p.page.evaluate(() => [localStorage.getItem('rdMatch'), document.getElementById('rdMatch').textContent, document.activeElement.id]),
    ['on', 'PC\'s own size', 'rdStage']);
  noErrors(p);
});

// Opens a viewer connected to a 200 × 120 screen.
async function small(t) {
  const p = await connect(t);
  const s = await p.view();
  s.send(hello(200, 120));
  await connected(p);
  return [p, s];
}

test('frames are drawn in order, rectangle by rectangle', async t => {
  const [p, s] = await small(t);
  // Two rectangles from one stream.
  const a = { x: 0, y: 0, w: 64, h: 48 }, b = { x: 100, y: 40, w: 30, h: 20 };
  const pa = pixels(64, 48, 1), pb = pixels(30, 20, 2);
  s.send(frame([a, b], Buffer.concat([pa, pb])));
  await drawn(p, b, pb);
  assert.deepEqual(await canvasAt(p.page, a), pa);

  // A rectangle that runs past the end of the data is skipped; the next
  // one is drawn from where the skipped one would have started.
  const big = { x: 0, y: 60, w: 50, h: 50 }, little = { x: 150, y: 60, w: 10, h: 10 };
  const pl = pixels(10, 10, 3);
  s.send(frame([big, little], pl));
  await drawn(p, little, pl);
  assert.ok(await blank(p.page, big));

  // A whole screen, then a small change, in one WebSocket message: the
  // slower first frame is still drawn first.
  const whole = { x: 0, y: 0, w: 200, h: 120 }, spot = { x: 10, y: 10, w: 8, h: 8 };
  const pw = pixels(200, 120, 4), pt = pixels(8, 8, 5);
  s.send(frame([whole], pw), frame([spot], pt));
  await drawn(p, spot, pt);
  const right = [];
  for (let y = 0; y < 120; y++) right.push(pw.subarray((y * 200 + 100) * 4, (y * 200 + 200) * 4));
  assert.deepEqual(await canvasAt(p.page, { x: 100, y: 0, w: 100, h: 120 }), Buffer.concat(right));
  noErrors(p);
});

test('a bad frame is dropped and the next one is drawn', async t => {
  const [p, s] = await small(t);
  const r = { x: 20, y: 20, w: 40, h: 30 }, red = solid(40, 30, [255, 0, 0]);
  const full = deflateRawSync(pixels(40, 30, 9));
  const cases = [
    ['not DEFLATE', frame([r], red, Buffer.from('this is not a compressed stream at all'))],
    ['stream cut short', frame([r], red, full.subarray(0, full.length >> 1))],
    ['rectangle outside the picture', frame([{ x: 180, y: 0, w: 40, h: 30 }], red)],
    ['rectangles covering more than the picture', frame(Array(21).fill({ x: 0, y: 0, w: 200, h: 6 }), solid(200, 126, [255, 0, 0]))],
    ['rectangle count beyond the payload', msg(2, u16(3), u32(20), u32(20), u32(40), u32(30), u32(4800), deflateRawSync(red))],
    ['short payload', msg(2, Buffer.from([1]))],
  ];
  for (const [i, [name, bad]] of cases.entries()) {
    const mark = { x: 100 + i * 10, y: 100, w: 10, h: 10 }, pm = pixels(10, 10, 20 + i);
    s.send(bad, frame([mark], pm));
    await drawn(p, mark, pm);
    assert.ok(await blank(p.page, { x: 0, y: 0, w: 200, h: 60 }), name);
  }
  noErrors(p);
});

// Counts what goes into and comes out of the page's inflaters.
function countInflating() {
  window.inflating = { in: 0, out: 0 };
  const Real = window.DecompressionStream;
  const counter = key => new TransformStream({ transform(c, ctl) { window.inflating[key] += c.length; ctl.enqueue(c); } });
  window.DecompressionStream = function DecompressionStream(format) {
    const ds = new Real(format), input = counter('in');
    input.readable.pipeTo(ds.writable).catch(() => {});
    return { writable: input.writable, readable: ds.readable.pipeThrough(counter('out')) };
  };
}

test('inflating a frame stops once its rectangles are filled', async t => {
  const p = await connect(t, { bindings: countInflating });
  const s = await p.view();
  s.send(hello(200, 120));
  await connected(p);
  // The rectangle's pixels, then 256 MiB of zeros from a quarter megabyte of
  // stream: independent blocks (each ends in a full flush) repeated.
  const r = { x: 50, y: 50, w: 64, h: 64 }, pr = pixels(64, 64, 6);
  const head = deflateRawSync(pr, { finishFlush: constants.Z_FULL_FLUSH });
  const zeros = deflateRawSync(Buffer.alloc(1 << 24), { finishFlush: constants.Z_FULL_FLUSH, level: 9 });
  const bomb = Buffer.concat([head, ...Array(16).fill(zeros), deflateRawSync(Buffer.alloc(0))]);
  const next = { x: 0, y: 0, w: 16, h: 16 }, pn = pixels(16, 16, 7);
  s.send(frame([r], pr, bomb), frame([next], pn));
  await drawn(p, next, pn);
  assert.deepEqual(await canvasAt(p.page, r), pr);
  const { in: taken, out: made } = await p.page.evaluate(() => window.inflating);
  assert.ok(taken < bomb.length / 4 && made < 1 << 24, `took ${taken} of ${bomb.length} bytes, made ${made}`);
  noErrors(p);
});

test('a message longer than any writer sends closes the view', async t => {
  const [p, s] = await small(t);
  // At the limit the page waits for the payload.
  s.send(Buffer.from([2]), u32(0xa000000), Buffer.alloc(100));
  await p.page.clock.runFor(1000);
  assert.equal(await text(p.page, '#rdData'), '↓ ' + (hello(200, 120).length + 105) + ' B');
  assert.equal((await state(p.page)).st, 'Connected');

  const q = await p.view();
  q.send(hello(200, 120));
  await connected(p);
  q.send(Buffer.from([2]), u32(0xa000001), Buffer.alloc(100), notice('not to be read'));
  await until(p.page, () => document.getElementById('rdSt').textContent === 'Disconnected');
  assert.deepEqual(await state(p.page), { st: 'Disconnected', cls: 'rdst bad',
    msg: 'Session ended The other PC sent a message of 167772161 bytes, more than a message may have. Close' });
  await eventually(() => q.closed);
  assert.deepEqual(q.got, [['size', 960, 640, 8], ['end', 0]]);
  assert.equal(await p.page.isHidden('#rdNote'), true);
  noErrors(p);
});

test('a screen larger than any real one ends the view', async t => {
  const cases = [
    { name: 'too many pixels', hellos: [hello(11000, 11000)], size: '0×0', msg: '11000 × 11000' },
    { name: 'too wide', hellos: [hello(16385, 1)], size: '0×0', msg: '16385 × 1' },
    { name: 'grown once connected', hellos: [hello(1280, 720), hello(65535, 65535)], size: '1280×720', msg: '65535 × 65535' },
  ];
  const p = await connect(t);
  for (const c of cases) {
    const s = await p.view();
    // A frame after the hello is not read.
    s.send(...c.hellos, frame([{ x: 0, y: 0, w: 1, h: 1 }], solid(1, 1, [255, 0, 0])));
    await until(p.page, () => document.getElementById('rdSt').textContent === 'Disconnected');
    assert.deepEqual(await state(p.page), { st: 'Disconnected', cls: 'rdst bad',
      msg: 'Session ended The other PC announced a screen of ' + c.msg + ' pixels, larger than a screen can be. Close' }, c.name);
    assert.equal(await p.page.$eval('#rdPic', e => e.width + '×' + e.height), c.size, c.name);
    await eventually(() => s.closed, c.name);
    assert.deepEqual(s.got.filter(m => m[0] !== 'size'), [['end', 0]], c.name);
    if (c.name === 'too many pixels') await shot(p, 'viewer-refused');
    await p.page.click('#rdMsg button');
  }
  noErrors(p);
});

test('mouse: position on the shown screen, buttons, one move a frame, the wheel', async t => {
  const p = await connect(t);
  const s = await p.view();
  s.send(hello(1920, 1080), cursor(100, 100, true));
  await connected(p);
  await eventually(() => s.got.length);
  s.got.length = 0;
  const b = await p.page.evaluate(() => document.getElementById('rdPic').getBoundingClientRect().toJSON());
  const at = (x, y) => [b.x + x / 1920 * b.width, b.y + y / 1080 * b.height];

  // Moves: only the latest of a frame goes out.
  await p.page.mouse.move(...at(400, 300));
  await p.page.mouse.move(...at(960, 540));
  assert.equal(await p.page.isHidden('#rdPtr'), true);
  await p.page.clock.runFor(20);
  await eventually(() => s.got.length);
  // Presses and releases go out at once, with the buttons held after them.
  await p.page.mouse.down();
  await p.page.mouse.move(...at(1000, 600));
  await p.page.mouse.up();
  await p.page.mouse.down({ button: 'right' });
  await p.page.mouse.down({ button: 'middle' });
  await p.page.mouse.up({ button: 'right' });
  await p.page.mouse.up({ button: 'middle' });
  await p.page.clock.runFor(20);

  // The wheel: 120 a notch, up positive, clipped to ten notches.
  const wheels = [
    [{ deltaY: 100, deltaMode: 0 }, -120, 0], [{ deltaY: 5000, deltaMode: 0 }, -1200, 0],
    [{ deltaY: -3, deltaMode: 1 }, 120, 0], [{ deltaY: 1, deltaMode: 2 }, -120, 0],
    [{ deltaX: 50, deltaMode: 0 }, 0, 60], [{ deltaY: 0.3, deltaMode: 0 }, null, null],
  ];
  for (const [ev] of wheels) {
    await p.page.evaluate(([ev, [x, y]]) => document.getElementById('rdPic').dispatchEvent(
      new WheelEvent('wheel', { ...ev, clientX: x, clientY: y, cancelable: true, bubbles: true })), [ev, at(10, 20)]);
  }
  await eventually(() => s.got.length === 12);
  // The move made with the button held was dropped by its release.
  assert.deepEqual(s.got, [
    ['mouse', 960, 540, 0, 0, 0, 13], ['mouse', 960, 540, 1, 0, 0, 13],
    ['mouse', 1000, 600, 0, 0, 0, 13], ['mouse', 1000, 600, 2, 0, 0, 13],
    ['mouse', 1000, 600, 6, 0, 0, 13], ['mouse', 1000, 600, 4, 0, 0, 13], ['mouse', 1000, 600, 0, 0, 0, 13],
    ...wheels.filter(w => w[1] !== null).map(([, v, hz]) => ['mouse', 10, 20, 0, v, hz, 13])]);

  // The other PC's arrow shows again once the pointer leaves the picture.
  await p.page.mouse.move(b.x + b.width / 2, b.y + b.height + 5);
  await until(p.page, () => !document.getElementById('rdPtr').hidden);

  // Fitted, the picture fills the stage one way; in actual size it is as
  // large as the other screen. In full screen the bar hides after 3 s and
  // comes back with the pointer at the top edge.
  const look = () => p.page.evaluate(() => [document.getElementById('rdPic').getBoundingClientRect().width,
    document.getElementById('rdPic').getBoundingClientRect().height, document.getElementById('rdActual').textContent,
    document.getElementById('rdBar').classList.contains('show')]);
  assert.deepEqual(await look(), [960, 540, 'Actual size', true]);
  await p.page.clock.runFor(3000);
  assert.equal((await look())[3], false);
  await p.page.mouse.move(500, 2);
  assert.equal((await look())[3], true);
  await p.page.click('#rdActual');
  assert.deepEqual(await look(), [1920, 1080, 'Fit to window', true]);
  noErrors(p);
});

test('keys, the Ctrl+Alt shortcuts and the bar\'s buttons', async t => {
  const p = await connect(t, { bindings: () => { window.fsCalls = []; window.setFullScreen = on => { window.fsCalls.push(on); }; } });
  const s = await p.view();
  s.send(hello(1920, 1080));
  await connected(p);
  await eventually(() => s.got.length);
  s.got.length = 0;
  const kb = p.page.keyboard;
  await kb.press('KeyA');
  // Ctrl+Alt+End: Ctrl and Alt are let go on the other PC, then
  // Ctrl+Alt+Del is pressed there, once however long End is held; End
  // itself never goes out.
  await kb.down('Control');
  await kb.down('Alt');
  await kb.down('End');
  await kb.down('End');
  await kb.up('End');
  // Ctrl+Alt+Pause leaves full screen and sends nothing.
  await kb.press('Pause');
  await kb.up('Alt');
  await kb.up('Control');
  // A key held while the stage loses focus is let go.
  await kb.down('Shift');
  await p.page.evaluate(() => document.getElementById('rdStage').blur());
  await p.page.click('#rdStart');
  await p.page.click('#rdRefresh');
  await p.page.click('#rdCAD');
  await eventually(() => s.got.length === 15);
  assert.deepEqual(s.got, [
    keyMsg('KeyA', true), keyMsg('KeyA', false),
    keyMsg('ControlLeft', true), keyMsg('AltLeft', true), keyMsg('ControlLeft', false), keyMsg('AltLeft', false), ['cad', 0],
    keyMsg('AltLeft', false), keyMsg('ControlLeft', false),
    keyMsg('ShiftLeft', true), keyMsg('ShiftLeft', false),
    keyMsg('MetaLeft', true), keyMsg('MetaLeft', false), ['refresh', 0], ['cad', 0]]);
  assert.deepEqual(await p.page.evaluate(() => [window.fsCalls, document.getElementById('rdFS').textContent,
    document.getElementById('rd').className, document.activeElement.id]), [[true, false], 'Full screen', 'rd', 'rdStage']);
  assert.equal(await text(p.page, '#rdNote'), 'Ctrl+Alt+Del pressed on office-pc.');
  assert.equal(await p.page.getAttribute('#rdNote', 'class'), 'rdnote');

  // Disconnect lets go of held keys and ends the session.
  await kb.down('KeyB');
  await p.page.click('#rdEnd');
  await eventually(() => s.closed);
  assert.deepEqual(s.got.slice(15), [keyMsg('KeyB', true), keyMsg('KeyB', false), ['end', 0]]);
  assert.equal(await p.page.isHidden('#rd'), true);
  noErrors(p);
});

test('the PIN prompt', async t => {
  const p = await connect(t);
  const s = await p.view();
  s.send(pinPrompt(''));
  await until(p.page, () => document.getElementById('rdSt').textContent === 'Waiting for the PIN');
  assert.deepEqual(await state(p.page), { st: 'Waiting for the PIN', cls: 'rdst',
    msg: 'Type the PIN of office-pc Ask the person at office-pc for the PIN shown in VELDOR Vrin under Remote Desktop on that PC. Connect Cancel' });
  assert.equal(await p.page.evaluate(() => document.activeElement.className), 'rdpin');
  const note = () => p.page.$eval('#rdMsg p', n => [n.className, n.textContent]);
  await p.page.keyboard.type('12345');
  await p.page.keyboard.press('Enter');
  assert.deepEqual(await note(), ['bad', 'The PIN is six digits.']);
  await p.page.fill('.rdpin', '482 913');
  await shot(p, 'viewer-pin');
  await p.page.click('#rdMsg button[type=submit]');
  await eventually(() => s.got.length);
  // Typing in the field never reaches the other PC as keys.
  assert.deepEqual(s.got, [['pin', '482913']]);
  assert.deepEqual(await p.page.evaluate(() => [document.getElementById('rdSt').textContent,
    [...document.querySelectorAll('#rdMsg input, #rdMsg button[type=submit]')].map(e => e.disabled)]), ['Checking the PIN…', [true, true]]);

  // A wrong PIN: a fresh form with the reason.
  s.send(pinPrompt('that PIN is not right'));
  await until(p.page, () => !document.querySelector('#rdMsg input').disabled);
  assert.deepEqual(await note(), ['bad', 'that PIN is not right']);
  assert.equal(await p.page.inputValue('.rdpin'), '');
  await p.page.keyboard.press('Escape');
  await eventually(() => s.closed);
  assert.deepEqual(s.got.slice(1), [['end', 0]]);
  assert.equal(await p.page.isHidden('#rd'), true);
  noErrors(p);
});

test('how a session ends', async t => {
  const cases = [
    { name: 'refused before any hello', before: [end('the other PC refused to share its screen')],
      title: 'Could not connect', text: 'The other PC refused to share its screen.' },
    { name: 'connected, then cut', before: [hello(1280, 720)], title: 'Session ended', text: 'The connection to office-pc was lost.' },
    { name: 'ended by the other side', before: [hello(1280, 720), end('the person at office-pc ended the session!')],
      title: 'Session ended', text: 'The person at office-pc ended the session!' },
    { name: 'never reached', before: [], title: 'Could not connect', text: 'Could not reach office-pc. Check that it is online and connected.' },
  ];
  const p = await connect(t);
  for (const c of cases) {
    const s = await p.view();
    if (c.before.length) s.send(...c.before);
    // The end of the stream comes after the messages before it.
    if (c.title === 'Session ended') await connected(p);
    await s.ws.close();
    await until(p.page, () => document.getElementById('rdSt').textContent === 'Disconnected');
    assert.deepEqual(await state(p.page), { st: 'Disconnected', cls: 'rdst bad', msg: c.title + ' ' + c.text + ' Close' }, c.name);
    // What acts on the other PC waits for the next session; Disconnect still closes.
    assert.deepEqual(await p.page.$$eval('#rdBar button', bs => bs.filter(b => b.disabled).map(b => b.id)),
      ['rdCAD', 'rdStart', 'rdRefresh', 'rdMatch'], c.name);
    if (c.name === 'connected, then cut') {
      await shot(p, 'viewer-ended');
      // The elapsed time stops with the connection.
      await p.page.clock.runFor(5000);
      assert.equal(await text(p.page, '#rdTime'), '00:00:00');
    }
    await p.page.click('#rdMsg button');
    assert.equal(await p.page.isHidden('#rd'), true, c.name);
    // Nothing goes to a socket that has gone.
    assert.deepEqual(s.got.filter(m => m[0] !== 'size'), [], c.name);
  }
  noErrors(p);
});
