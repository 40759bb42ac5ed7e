// The viewer's decoders fed random input outside a browser: the message
// reassembly, a frame's rectangles and the inflater. Each either decodes or
// fails in its own way (the view ends, the frame is dropped); nothing else
// escapes and nothing hangs. The generator is seeded, so a failure names
// the input that caused it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { deflateRawSync } from 'node:zlib';
import vm from 'node:vm';
import { rng } from '../../../../testing/seeded_random.cjs';

// viewer.js in a context of its own, with the page's globals it touches
// while decoding; what it does with a message is recorded instead.
function loadViewer() {
  const file = fileURLToPath(new URL('../viewer.js', import.meta.url));
  const ctx = vm.createContext({ window: {}, console, TextDecoder, DecompressionStream });
  vm.runInContext('let RD = null;', ctx);
  vm.runInContext(readFileSync(file, 'utf8'), ctx, { filename: file });
  vm.runInContext(`
    var handled = [], ended = 0;
    rdHandle = (rd, type, p) => handled.push([type, Array.from(p)]);
    rdHangUp = rd => { rd.socket = null; };
    rdEnded = () => { ended++; };
    function live(rd) { return RD === rd; }
    function record() { return JSON.stringify([handled, ended]); }
    function session() {
      handled = []; ended = 0;
      return RD = { socket: 'ws', queue: new ByteQueue(), type: null, need: 0, received: 0, endText: '' };
    }`, ctx);
  return ctx;
}

const u32 = n => { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b; };
const msg = (type, p) => Buffer.concat([Buffer.from([type]), u32(p.length), p]);

// Feeds stream in random pieces; returns what was handled and whether the
// view ended.
function feed(v, r, stream) {
  const rd = v.session();
  for (let at = 0; at < stream.length && v.live(rd);) {
    const n = 1 + r.int(Math.min(64, stream.length - at));
    // Each WebSocket message has a buffer of its own.
    const piece = new Uint8Array(stream.subarray(at, at + n));
    v.rdFeed(rd, 'ws', piece.buffer);
    at += piece.length;
    if (rd.socket === null) break;
  }
  const [handled, ended] = JSON.parse(v.record());
  return { handled, ended };
}

test('messages come out whole and in order however the bytes are cut', () => {
  const v = loadViewer(), r = rng(1);
  for (let i = 0; i < 200; i++) {
    const want = [];
    const parts = [];
    for (let k = r.int(6); k > 0; k--) {
      const type = r.int(256), p = Buffer.from(r.bytes(r.int(3) ? r.int(40) : r.int(3000)));
      want.push([type, Array.from(p)]);
      parts.push(msg(type, p));
    }
    const got = feed(v, r, Buffer.concat(parts));
    assert.deepEqual(got.handled, want, `stream ${i}`);
    assert.equal(got.ended, 0);
  }
});

test('random bytes are handled alike in any cut, and an oversized length ends the view', () => {
  const v = loadViewer();
  let ends = 0;
  for (let i = 0; i < 300; i++) {
    const stream = Buffer.from(rng(1000 + i).bytes(rng(i).int(200)));
    // A length field that is small enough now and then, so that messages
    // and not only the end come out.
    for (let at = 1; at + 4 <= stream.length; at += 37) if (i % 2) stream.writeUInt32LE(stream[at] % 16, at);
    const whole = feed(v, { int: n => n }, stream);
    const cut = feed(v, rng(i), stream);
    assert.deepEqual(cut, whole, `stream ${i}: ${stream.toString('hex')}`);
    ends += whole.ended;
  }
  assert.ok(ends > 0, 'no stream ran into the payload limit');
});

test('frame rectangles: inside the picture and no larger than it, or refused', () => {
  const v = loadViewer(), r = rng(2);
  const refusals = ['short frame', 'rectangle outside the picture', 'rectangles larger than the picture'];
  for (let i = 0; i < 3000; i++) {
    const width = r.int(2) ? r.int(4000) : 0, height = r.int(3000);
    const n = r.int(5);
    const fields = Buffer.alloc(2 + 16 * n + 4);
    fields.writeUInt16LE(r.int(8) ? n : r.int(65536));
    for (let k = 0; k < 4 * n; k++) fields.writeUInt32LE(r.int(2) ? r.int(width + 2) : r.int(2 ** 32), 2 + 4 * k);
    const p = new Uint8Array(fields.subarray(0, r.int(6) ? fields.length : r.int(fields.length)));
    let rects = null;
    try {
      rects = v.rdRects(p, width, height);
    } catch (e) {
      assert.ok(refusals.includes(e.message), `frame ${i}: ${e}`);
    }
    if (!rects) continue;
    let area = 0;
    for (const rc of rects) {
      assert.ok(rc.x + rc.w <= width && rc.y + rc.h <= height, `frame ${i}`);
      area += rc.w * rc.h;
    }
    assert.ok(area <= width * height, `frame ${i}`);
  }
});

test('the inflater fills whole rectangles from any stream or fails as a dropped frame', async () => {
  const v = loadViewer(), r = rng(3);
  for (let i = 0; i < 150; i++) {
    const rects = [];
    for (let k = r.int(4); k > 0; k--) rects.push({ x: 0, y: 0, w: r.int(20), h: r.int(20) });
    const pixels = Buffer.from(r.bytes(r.int(4000)));
    let data;
    switch (i % 3) {
      case 0: data = deflateRawSync(pixels); break;
      case 1: data = Buffer.from(r.bytes(r.int(300))); break;
      default: { data = deflateRawSync(pixels); data[r.int(data.length)] ^= 1 + r.int(255); }
    }
    let parts;
    try {
      parts = await v.rdInflate(new Uint8Array(data), rects);
    } catch (e) {
      // The page drops the frame; only the inflater's own error may come
      // (a TypeError in browsers, one of zlib's errors here).
      assert.ok(e instanceof TypeError || /^Z_/.test(e.code), `stream ${i}: ${e}`);
      continue;
    }
    let at = 0;
    for (const [rc, px] of parts) {
      assert.ok(rects.includes(rc), `stream ${i}`);
      assert.equal(px.length, rc.w * rc.h * 4, `stream ${i}`);
      if (i % 3 === 0) {
        // Intact data: each rectangle's pixels are the next of the stream.
        assert.deepEqual(Buffer.from(px), pixels.subarray(at, at + px.length), `stream ${i}`);
        at += px.length;
      }
    }
  }
});
