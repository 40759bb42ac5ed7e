// The vault's decoders fed random input: sealed values, one-time-code keys,
// base64 and CSV files. Each either decodes or fails with its own message;
// nothing else escapes and nothing hangs. The generator is seeded, so a
// failure names the input that caused it.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadVault } = require("./load.js");
const { rng } = require("../../../testing/seeded_random.cjs");

const Z = loadVault();
const _ = Z._;

const BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
const NOISE = [...BASE64, " ", "-", "\n", "\r", ",", '"', "\u00e9", "\u{1f511}", "\ufeff", "%", "?", "&", ":", "/", "#"];

// Runs fn and returns the error it threw or rejected with, or null.
async function caught(fn) {
  try {
    await fn();
    return null;
  } catch (e) {
    return e;
  }
}

test("sealed values: random texts are refused as damaged or by the cipher", async () => {
  const r = rng(1);
  const key = await _.aesKey(_.rand(32));
  const pair = await _.keyPair();
  const priv = await globalThis.crypto.subtle.importKey("pkcs8", pair.priv,
    { name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
  const good = await _.seal(key, new TextEncoder().encode("{}"), "item:login");
  for (let i = 0; i < 300; i++) {
    let text;
    switch (i % 4) {
      case 0: text = r.text(r.int(80), NOISE); break;
      // Well-formed base64 of random bytes, the version byte often right.
      case 1: {
        const raw = r.bytes(r.int(140));
        if (raw.length && r.int(2)) raw[0] = r.pick([1, 2]);
        text = _.b64(raw);
        break;
      }
      // A real sealed value with one byte changed or cut short.
      default: {
        const raw = _.unb64(good);
        raw[r.int(raw.length)] ^= 1 + r.int(255);
        text = _.b64(i % 4 === 2 ? raw : raw.subarray(0, r.int(raw.length)));
      }
    }
    const seed = `input ${i}: ${JSON.stringify(text)}`;
    for (const open of [() => _.open(key, text, "item:login"), () => _.openSealedTo(priv, text, "user-key")]) {
      const e = await caught(open);
      assert.ok(e, seed);
      assert.ok(e.message === "damaged data" || e instanceof DOMException, `${seed}: ${e}`);
    }
  }
});

test("one-time-code keys and base64: random texts give a key or the key's message", () => {
  const r = rng(2);
  const prefixes = ["", "otpauth://totp/x?secret=", "otpauth://totp/a:b?algorithm=SHA256&digits=8&period=", "otpauth://", "OTPAUTH://hotp/?secret="];
  for (let i = 0; i < 2000; i++) {
    const text = r.pick(prefixes) + r.text(r.int(40), NOISE);
    let got = null;
    try {
      got = Z.parseTOTP(text);
    } catch (e) {
      assert.equal(e.message, "That is not a valid authenticator key.", JSON.stringify(text));
    }
    if (got) {
      assert.ok(got.secret instanceof Uint8Array && got.secret.length > 0, JSON.stringify(text));
      assert.ok(got.period >= 1 && got.period <= 300 && [6, 8].includes(got.digits), JSON.stringify(text));
    }
    // Spare low bits in the last character are not checked, so only the
    // length of what comes back is.
    const b = r.text(r.int(24), BASE64);
    let raw = null;
    try {
      raw = _.unb64(b);
    } catch (e) {
      assert.equal(e.message, "not base64", JSON.stringify(b));
    }
    if (raw) assert.equal(_.b64(raw).length, b.length, JSON.stringify(b));
  }
});

test("CSV files: random texts import or fail with the file's message; random entries survive a round trip", async () => {
  const r = rng(3);
  const heads = ["name,url,username,password\n", "Title,Website,Username,Password,OTPAuth\n", "url,notes,type\r\n", ""];
  const allowed = ["That file has no entries in it.", "That file does not look like a password export (no password column)."];
  for (let i = 0; i < 1000; i++) {
    const csv = r.pick(heads) + r.text(r.int(120), NOISE);
    const e = await caught(() => Z.importCSV(csv));
    if (e) assert.ok(allowed.includes(e.message), `${JSON.stringify(csv)}: ${e}`);
  }
  const fields = ["name", "url", "username", "password", "totp", "notes", "folder"];
  for (let i = 0; i < 300; i++) {
    const entry = { fav: !!r.int(2) };
    for (const f of fields) entry[f] = r.text(r.int(12), NOISE);
    entry.password ||= "p";  // an entry without password, user or notes is skipped
    const item = { kind: "login", entry };
    const back = Z.importCSV(Z.exportCSV([item]));
    assert.equal(back.entries.length, 1, JSON.stringify(entry));
    const got = back.entries[0];
    // A login whose address is the notes marker comes back as a note.
    if (entry.url.trim() === "http://sn") continue;
    for (const f of fields) assert.equal(got[f], entry[f], `${f} of ${JSON.stringify(entry)}`);
    assert.equal(got.fav, entry.fav);
  }
});
