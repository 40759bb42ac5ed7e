// The vault's formats checked against values computed independently with
// node:crypto, and its handling of damaged or mistyped input.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const nc = require("node:crypto");
const { loadVault } = require("./load.js");

const Z = loadVault();
const _ = Z._;

// The vault format's fixed labels, written out here so that a change to
// them in the script (which would orphan every stored vault) fails.
const WRAP = "zkvault-wrap-v1.0";
const AUTH = "zkvault-auth-v1.0";
const RECOVERY = "zkvault-recover:";
const SEAL = "zkvault-seal";

const MIN_ITER = 100000;
const salt16 = Buffer.from("000102030405060708090a0b0c0d0e0f", "hex");

function hkdf(ikm, salt, info) {
  return Buffer.from(nc.hkdfSync("sha256", ikm, salt, Buffer.from(info), 32));
}

function gcmOpen(key, raw, aad) {
  const d = nc.createDecipheriv("aes-256-gcm", key, raw.subarray(1, 13));
  d.setAAD(Buffer.from(aad));
  d.setAuthTag(raw.subarray(raw.length - 16));
  return Buffer.concat([d.update(raw.subarray(13, raw.length - 16)), d.final()]);
}

function gcmSeal(key, plain, aad) {
  const iv = nc.randomBytes(12);
  const c = nc.createCipheriv("aes-256-gcm", key, iv);
  c.setAAD(Buffer.from(aad));
  const ct = Buffer.concat([c.update(plain), c.final()]);
  return Buffer.concat([Buffer.of(1), iv, ct, c.getAuthTag()]);
}

test("master keys match PBKDF2 and HKDF computed apart, NFKC-normalised", async () => {
  const composed = "pässwörd ﬁne";
  const decomposed = "pa\u0308sswo\u0308rd fine";
  const master = nc.pbkdf2Sync(Buffer.from(composed.normalize("NFKC")), salt16, MIN_ITER, 32, "sha256");
  const wantAuth = hkdf(master, Buffer.alloc(0), AUTH).toString("base64");
  const wrapRaw = hkdf(master, Buffer.alloc(0), WRAP);

  for (const pw of [composed, decomposed]) {
    const m = await _.deriveMaster(pw, salt16.toString("base64"), MIN_ITER);
    assert.equal(m.auth, wantAuth);
    const sealed = Buffer.from(await _.seal(m.wrap, new TextEncoder().encode("hello"), "user-key"), "base64");
    assert.equal(sealed[0], 1);
    assert.equal(gcmOpen(wrapRaw, sealed, "user-key").toString(), "hello");
  }
});

test("the key-derivation settings a server hands back are checked before deriving", async () => {
  const cases = [
    { name: "too few iterations", salt: salt16, iter: 1000 },
    { name: "just under the floor", salt: salt16, iter: MIN_ITER - 1 },
    { name: "too many iterations", salt: salt16, iter: 10000001 },
    { name: "not a whole number", salt: salt16, iter: 150000.5 },
    { name: "short salt", salt: salt16.subarray(0, 15), iter: MIN_ITER },
    { name: "long salt", salt: Buffer.concat([salt16, salt16]), iter: MIN_ITER },
  ];
  for (const c of cases) {
    await assert.rejects(_.deriveMaster("a long master password", c.salt.toString("base64"), c.iter),
      /key settings from the server are not valid/, c.name);
  }
  await assert.rejects(_.deriveMaster("pw", "not base64!", MIN_ITER), /not valid/);
  await assert.rejects(_.deriveRecovery("ABCD-EFGH-IJKL-MNOP-QRST-UVWX", Buffer.alloc(8).toString("base64")), /not valid/);
});

test("recovery keys match HKDF of the prefixed, cleaned code", async () => {
  const clean = "ABCDEFGHIJKLMNOPQRSTUVWX";
  const rsalt = nc.randomBytes(16);
  const secret = Buffer.from(RECOVERY + clean);
  const r = await _.deriveRecovery("abcd efgh-ijkl_mnop.qrst uvwx", rsalt.toString("base64"));
  assert.equal(r.auth, hkdf(secret, rsalt, AUTH).toString("base64"));
  const sealed = Buffer.from(await _.seal(r.wrap, Buffer.from("k"), "user-key"), "base64");
  assert.equal(gcmOpen(hkdf(secret, rsalt, WRAP), sealed, "user-key").toString(), "k");
});

test("recovery codes are cleaned of separators, case and look-alike digits", async () => {
  const cases = [
    ["abcd-efgh-ijkl-mnop-qrst-uvwx", "ABCDEFGHIJKLMNOPQRSTUVWX"],
    ["ABCD EFGH\tIJKL\nMNOP QRST UVWX", "ABCDEFGHIJKLMNOPQRSTUVWX"],
    ["0000-1111-8888", "OOOOIIIIBBBB"],
    ["a_b.c-d", "ABCD"],
  ];
  for (const [typed, want] of cases) assert.equal(Z.cleanRecoveryCode(typed), want, typed);

  const code = Z.newRecoveryCode();
  assert.match(code, /^[A-Z2-7]{4}(-[A-Z2-7]{4}){5}$/);

  const salt = nc.randomBytes(16).toString("base64");
  const good = await _.deriveRecovery(code, salt);
  const typed = code.toLowerCase().replace(/-/g, " ").replace(/o/g, "0").replace(/i/g, "1").replace(/b/g, "8");
  assert.equal((await _.deriveRecovery(typed, salt)).auth, good.auth);
  for (const bad of [code.slice(0, -1), code + "A", "ABCD-EFGH-IJKL-MNOP-QRST-UVW9"]) {
    await assert.rejects(_.deriveRecovery(bad, salt), { message: "A recovery code has 24 letters and digits, like ABCD-EFGH-\u2026" });
  }
});

test("format 1 opens what AES-GCM with the purpose as associated data sealed", async () => {
  const raw = nc.randomBytes(32);
  const key = await _.aesKey(raw);
  const sealed = gcmSeal(raw, Buffer.from("secret entry"), "item:login");
  assert.equal(Buffer.from(await _.open(key, sealed.toString("base64"), "item:login")).toString(), "secret entry");
  const empty = gcmSeal(raw, Buffer.alloc(0), "p");
  assert.equal(empty.length, 29);
  assert.equal((await _.open(key, empty.toString("base64"), "p")).length, 0);
});

test("damaged sealed values are refused", async () => {
  const raw = nc.randomBytes(32);
  const key = await _.aesKey(raw);
  const good = gcmSeal(raw, Buffer.from("x"), "item:note");
  const flipped = Buffer.from(good);
  flipped[20] ^= 1;
  const asV2 = Buffer.from(good);
  asV2[0] = 2;
  const cases = [
    { name: "not base64", text: "%%%", purpose: "item:note", msg: "damaged data" },
    { name: "28 bytes", text: good.subarray(0, 28).toString("base64"), purpose: "item:note", msg: "damaged data" },
    { name: "version 2", text: asV2.toString("base64"), purpose: "item:note", msg: "damaged data" },
    { name: "changed byte", text: flipped.toString("base64"), purpose: "item:note" },
    { name: "other kind's purpose", text: good.toString("base64"), purpose: "item:login" },
  ];
  for (const c of cases) {
    await assert.rejects(_.open(key, c.text, c.purpose), (e) => !c.msg || e.message === c.msg, c.name);
  }
  const otherKey = await _.aesKey(nc.randomBytes(32));
  await assert.rejects(_.open(otherKey, good.toString("base64"), "item:note"));

  const pair = await _.keyPair();
  const priv = await crypto.subtle.importKey("pkcs8", pair.priv, { name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
  const to = Buffer.from(await _.sealTo(pair.pub, Buffer.from("y"), "share"), "base64");
  assert.equal(to.length, 95 + 1);
  const toV1 = Buffer.from(to);
  toV1[0] = 1;
  for (const text of [to.subarray(0, 94).toString("base64"), toV1.toString("base64"), "@@"]) {
    await assert.rejects(_.openSealedTo(priv, text, "share"), { message: "damaged data" });
  }
});

test("sealing to a P-256 key agrees with ECDH and HKDF done apart", async () => {
  const ecdh = nc.createECDH("prime256v1");
  ecdh.generateKeys();
  const spki = nc.createPublicKey({
    key: { kty: "EC", crv: "P-256", x: ecdh.getPublicKey().subarray(1, 33).toString("base64url"), y: ecdh.getPublicKey().subarray(33).toString("base64url") },
    format: "jwk",
  }).export({ type: "spki", format: "der" });

  const sealed = Buffer.from(await _.sealTo(spki.toString("base64"), Buffer.from("team key"), "share"), "base64");
  assert.equal(sealed[0], 2);
  const eph = sealed.subarray(1, 66);
  const shared = ecdh.computeSecret(eph);
  const key = hkdf(shared, eph, SEAL + "share");
  assert.equal(gcmOpen(key, sealed.subarray(66), "share").toString(), "team key");

  // The other way: a value sealed apart opens with the private half of keyPair.
  const pair = await _.keyPair();
  const priv = await crypto.subtle.importKey("pkcs8", pair.priv, { name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
  const recipient = nc.createPublicKey({ key: Buffer.from(pair.pub, "base64"), format: "der", type: "spki" });
  const sender = nc.createECDH("prime256v1");
  sender.generateKeys();
  const point = Buffer.from(recipient.export({ format: "jwk" }).x, "base64url");
  const jwk = recipient.export({ format: "jwk" });
  const recipientRaw = Buffer.concat([Buffer.of(4), point, Buffer.from(jwk.y, "base64url")]);
  const s2 = sender.computeSecret(recipientRaw);
  const inner = gcmSeal(hkdf(s2, sender.getPublicKey(), SEAL + "share"), Buffer.from("back"), "share");
  const text = Buffer.concat([Buffer.of(2), sender.getPublicKey(), inner]).toString("base64");
  assert.equal(Buffer.from(await _.openSealedTo(priv, text, "share")).toString(), "back");
  await assert.rejects(_.openSealedTo(priv, text, "other"));
});

test("base64 round-trips large arrays and refuses what is not base64", () => {
  const big = nc.randomBytes(100000);
  assert.equal(_.b64(big), big.toString("base64"));
  assert.deepEqual(Buffer.from(_.unb64(big.toString("base64"))), big);
  for (const bad of ["YQ", "Y===", "a b=", "YQ==YQ==", "é"]) assert.throws(() => _.unb64(bad), bad);
});
