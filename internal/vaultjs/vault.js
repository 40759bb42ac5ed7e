// The password vault's cryptography, its API client, flows and entries, and
// its tools (generator, strength meter, one-time codes, CSV import and
// export). Everything that touches a master password, a key or an entry
// runs here, on the user's device; the server only ever sees sealed values
// and login hashes. Defines the global ZKVault.
//
// Only the web platform's cryptography is used (PBKDF2, HKDF, AES-GCM,
// ECDH P-256, HMAC, getRandomValues); every operation yields a promise.
var ZKVault = (function () {
  "use strict";

  var subtle = globalThis.crypto.subtle;
  var ITERATIONS = 600000;
  // A vault's iteration count and salts come from the server. A count
  // outside these bounds or a salt of another length is refused before any
  // derivation: a hostile or broken server must not be able to make the
  // master key cheap to guess, nor hang the page for minutes.
  var MIN_ITERATIONS = 100000;
  var MAX_ITERATIONS = 10000000;
  var SALT_BYTES = 16;

  // The fixed labels of the vault format. Every client of a vault must use
  // exactly these texts: stored vaults depend on them. Never change them.
  var WRAP_LABEL = "zkvault-wrap-v1.0"; // HKDF info of every wrap key (17)
  var AUTH_LABEL = "zkvault-auth-v1.0"; // HKDF info of every login or recovery hash (17)
  var RECOVERY_PREFIX = "zkvault-recover:"; // before the cleaned recovery code (16)
  var SEAL_PREFIX = "zkvault-seal"; // before the purpose in sealTo's HKDF info (12)
  var USER_KEY_PURPOSE = "user-key"; // associated data of the sealed user key (8)
  var PRIVATE_KEY_PURPOSE = "private-key"; // associated data of the sealed private key (11)
  var ENTRY_PREFIX = "item:"; // followed by the kind: associated data of an entry (5)

  var BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  var RECOVERY_MSG = "A recovery code has 24 letters and digits, like ABCD-EFGH-\u2026";
  var DAMAGED = "damaged data";
  var BAD_KDF = "The vault's key settings from the server are not valid.";
  var LOCKED = "Your vault is locked.";
  var UNREACHABLE = "Could not reach VELDOR Vrin. Check the internet connection and try again.";
  var BUSY = "VELDOR Vrin is busy or restarting. Please try again in a minute.";
  var NOT_RIGHT = "That master password is not right.";
  var CLOSED = "The vault was closed.";

  var utf8 = new TextEncoder();
  var fromUtf8 = new TextDecoder();

  function fail(message, status) {
    var e = new Error(message);
    if (status !== undefined) e.status = status;
    return e;
  }

  // ---- bytes ----

  function rand(n) {
    var out = new Uint8Array(n);
    globalThis.crypto.getRandomValues(out);
    return out;
  }

  function wipe(bytes) {
    if (bytes && bytes.fill) bytes.fill(0);
  }

  function b64(bytes) {
    bytes = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    var parts = [];
    for (var i = 0; i < bytes.length; i += 32768) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 32768)));
    }
    return btoa(parts.join(""));
  }

  var B64_RE = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

  function unb64(text) {
    if (typeof text !== "string" || !B64_RE.test(text)) throw fail("not base64");
    var bin = atob(text);
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function concat(list) {
    var n = 0;
    list.forEach(function (p) { n += p.length; });
    var out = new Uint8Array(n);
    var at = 0;
    list.forEach(function (p) { out.set(p, at); at += p.length; });
    return out;
  }

  // A uniform integer in 0 .. n-1, without the bias of a plain modulo.
  function randInt(n) {
    var limit = Math.floor(4294967296 / n) * n;
    var word = new Uint32Array(1);
    for (;;) {
      globalThis.crypto.getRandomValues(word);
      if (word[0] < limit) return word[0] % n;
    }
  }

  // ---- keys ----

  function aesKey(raw, uses) {
    return subtle.importKey("raw", raw, { name: "AES-GCM" }, false, uses || ["encrypt", "decrypt"]);
  }

  async function wrapAndAuth(secret, salt) {
    var ikm = await subtle.importKey("raw", secret, "HKDF", false, ["deriveBits"]);
    var hkdf = function (label) {
      return subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt: salt, info: utf8.encode(label) }, ikm, 256);
    };
    var w = new Uint8Array(await hkdf(WRAP_LABEL));
    var a = new Uint8Array(await hkdf(AUTH_LABEL));
    var wrap;
    try {
      wrap = await aesKey(w);
    } finally {
      wipe(w);
    }
    return { wrap: wrap, auth: b64(a) };
  }

  function kdfSalt(text) {
    var salt;
    try {
      salt = unb64(text);
    } catch (e) {
      throw fail(BAD_KDF);
    }
    if (salt.length !== SALT_BYTES) throw fail(BAD_KDF);
    return salt;
  }

  async function deriveMaster(password, salt, iterations) {
    var n = iterations ? Number(iterations) : ITERATIONS;
    if (!Number.isInteger(n) || n < MIN_ITERATIONS || n > MAX_ITERATIONS) throw fail(BAD_KDF);
    var s = kdfSalt(salt);
    var pw = utf8.encode(String(password).normalize("NFKC"));
    var base;
    try {
      base = await subtle.importKey("raw", pw, "PBKDF2", false, ["deriveBits"]);
    } finally {
      wipe(pw);
    }
    var bits = new Uint8Array(
      await subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt: s, iterations: n }, base, 256));
    try {
      return await wrapAndAuth(bits, new Uint8Array(0));
    } finally {
      wipe(bits);
    }
  }

  function newRecoveryCode() {
    var groups = [];
    for (var g = 0; g < 6; g++) {
      var s = "";
      for (var i = 0; i < 4; i++) s += BASE32[randInt(32)];
      groups.push(s);
    }
    return groups.join("-");
  }

  function cleanRecoveryCode(code) {
    return String(code || "").toUpperCase().replace(/[\s\-_.]/g, "")
      .replace(/0/g, "O").replace(/1/g, "I").replace(/8/g, "B");
  }

  async function deriveRecovery(code, salt) {
    var clean = cleanRecoveryCode(code);
    if (!/^[A-Z2-7]{24}$/.test(clean)) throw fail(RECOVERY_MSG);
    var s = kdfSalt(salt);
    var secret = utf8.encode(RECOVERY_PREFIX + clean);
    try {
      return await wrapAndAuth(secret, s);
    } finally {
      wipe(secret);
    }
  }

  // ---- sealed values ----

  async function seal(key, bytes, purpose) {
    var nonce = rand(12);
    var ct = await subtle.encrypt(
      { name: "AES-GCM", iv: nonce, additionalData: utf8.encode(purpose), tagLength: 128 }, key, bytes);
    return b64(concat([Uint8Array.of(1), nonce, new Uint8Array(ct)]));
  }

  function decode(text, min, version) {
    var raw;
    try {
      raw = unb64(text);
    } catch (e) {
      throw fail(DAMAGED);
    }
    if (raw.length < min || raw[0] !== version) throw fail(DAMAGED);
    return raw;
  }

  async function openRaw(key, raw, purpose) {
    var pt = await subtle.decrypt(
      { name: "AES-GCM", iv: raw.subarray(1, 13), additionalData: utf8.encode(purpose), tagLength: 128 },
      key, raw.subarray(13));
    return new Uint8Array(pt);
  }

  async function open(key, text, purpose) {
    return openRaw(key, decode(text, 29, 1), purpose);
  }

  var P256 = { name: "ECDH", namedCurve: "P-256" };

  async function sealKey(shared, ephRaw, purpose) {
    var sh = new Uint8Array(shared);
    var ikm;
    try {
      ikm = await subtle.importKey("raw", sh, "HKDF", false, ["deriveKey"]);
    } finally {
      wipe(sh);
    }
    return subtle.deriveKey(
      { name: "HKDF", hash: "SHA-256", salt: ephRaw, info: utf8.encode(SEAL_PREFIX + purpose) },
      ikm, { name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
  }

  async function sealTo(publicKey, bytes, purpose) {
    var pub = await subtle.importKey("spki", unb64(publicKey), P256, false, []);
    var eph = await subtle.generateKey(P256, true, ["deriveBits"]);
    var shared = await subtle.deriveBits({ name: "ECDH", public: pub }, eph.privateKey, 256);
    var ephRaw = new Uint8Array(await subtle.exportKey("raw", eph.publicKey));
    var key = await sealKey(shared, ephRaw, purpose);
    var inner = unb64(await seal(key, bytes, purpose));
    return b64(concat([Uint8Array.of(2), ephRaw, inner]));
  }

  async function openSealedTo(privateKey, text, purpose) {
    var raw;
    try {
      raw = unb64(text);
    } catch (e) {
      throw fail(DAMAGED);
    }
    if (raw.length < 95 || raw[0] !== 2) throw fail(DAMAGED);
    var ephRaw = raw.slice(1, 66);
    var eph = await subtle.importKey("raw", ephRaw, P256, false, []);
    var shared = await subtle.deriveBits({ name: "ECDH", public: eph }, privateKey, 256);
    var key = await sealKey(shared, ephRaw, purpose);
    return openRaw(key, raw.subarray(66), purpose);
  }

  async function keyPair() {
    var pair = await subtle.generateKey(P256, true, ["deriveBits"]);
    return {
      pub: b64(await subtle.exportKey("spki", pair.publicKey)),
      priv: new Uint8Array(await subtle.exportKey("pkcs8", pair.privateKey)),
    };
  }

  // What a new master password gives the server, from the raw user key.
  async function masterBlock(rawUserKey, password, iterations) {
    var n = iterations || ITERATIONS;
    var salt = b64(rand(16));
    var m = await deriveMaster(password, salt, n);
    return {
      wrap: m.wrap,
      body: { iterations: n, salt: salt, auth: m.auth, user_key: await seal(m.wrap, rawUserKey, USER_KEY_PURPOSE) },
    };
  }

  // A new recovery code and what it gives the server.
  async function recoveryBlock(rawUserKey) {
    var code = newRecoveryCode();
    var salt = b64(rand(16));
    var r = await deriveRecovery(code, salt);
    return {
      code: code,
      body: { recovery_salt: salt, recovery_auth: r.auth, recovery_key: await seal(r.wrap, rawUserKey, USER_KEY_PURPOSE) },
    };
  }

  // ---- the API client ----

  // A client belongs to whoever made it (a page's vault screens); close()
  // ends it for good. From then on nothing more is sent, an answer still on
  // its way is dropped, and any session it holds or is handed is logged out,
  // so a flow under way when its page went cannot finish behind the user's
  // back.
  function Client(base, client) {
    this.base = String(base || "").replace(/\/+$/, "");
    this.client = client || "web";
    this.token = "";
    this.closed = false;
    this.ending = null;  // the last logout sent
  }

  Client.prototype.req = async function (method, path, body) {
    if (this.closed) throw fail(CLOSED);
    var data = await this.send(method, path, body, this.token);
    if (this.closed) {
      if (data && typeof data.token === "string" && data.token) {
        await this.send("POST", "/logout", {}, data.token).catch(function () {});
      }
      throw fail(CLOSED);
    }
    return data;
  };

  // Ends the session the client holds: the server is told, and the token
  // is gone here whether or not the server could be reached. A logout
  // already on its way (close() started it) is waited for, so a flow that
  // ends with a logout ends only once the server has had it.
  Client.prototype.logout = function () {
    var token = this.token;
    this.token = "";
    if (!token) return this.ending || Promise.resolve();
    this.ending = this.send("POST", "/logout", {}, token).then(function () {}, function () {});
    return this.ending;
  };

  Client.prototype.close = function () {
    this.closed = true;
    return this.logout();
  };

  Client.prototype.send = async function (method, path, body, token) {
    var headers = {};
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (token) headers["Authorization"] = "Bearer " + token;
    var res, text;
    try {
      res = await fetch(this.base + "/api/v1/vault" + path, {
        method: method,
        headers: headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: "omit",
        cache: "no-store",
      });
      text = await res.text();
    } catch (e) {
      throw fail(UNREACHABLE, 0);
    }
    var data = null;
    if (text === "") {
      data = {};
    } else {
      try {
        data = JSON.parse(text);
      } catch (e) {
        data = null;
      }
    }
    var ok = res.status >= 200 && res.status < 300;
    if (!ok || data === null || typeof data !== "object") {
      var msg = data && typeof data.error === "string" && data.error ? data.error
        : res.status >= 500 ? BUSY : "The server answered " + res.status + ".";
      throw fail(msg, res.status);
    }
    return data;
  };

  // ---- entries ----

  var LOGIN_KEYS = ["name", "url", "username", "password", "totp", "notes", "folder", "fav"];
  var NOTE_KEYS = ["name", "notes", "folder", "fav"];
  var KEPT_EXACTLY = { password: true, notes: true };

  function safeURL(text) {
    var t = String(text || "").trim();
    if (!t) return "";
    // "nas.local:5000" is a host and a port, not a scheme followed by a path.
    var hostPort = /^[^\/?#:@\s]+:\d+(?:[\/?#]|$)/.test(t);
    if (hostPort || !/^[A-Za-z][A-Za-z0-9+.\-]*:/.test(t)) t = "https://" + t;
    var u;
    try {
      u = new URL(t);
    } catch (e) {
      return "";
    }
    if ((u.protocol !== "http:" && u.protocol !== "https:") || !u.hostname) return "";
    return u.href;
  }

  function host(text) {
    var s = safeURL(text);
    if (!s) return "";
    return new URL(s).hostname.replace(/^www\./, "");
  }

  function cleanEntry(kind, entry) {
    entry = entry || {};
    var keys = kind === "note" ? NOTE_KEYS : LOGIN_KEYS;
    var out = {};
    keys.forEach(function (k) {
      if (k === "fav") {
        if (entry.fav) out.fav = true;
        return;
      }
      var v = entry[k] === undefined || entry[k] === null ? "" : String(entry[k]);
      if (!KEPT_EXACTLY[k]) v = v.trim();
      if (v !== "") out[k] = v;
    });
    if (!out.name) {
      delete out.name;
      out.name = kind === "note" ? "Note" : host(out.url) || out.username || "Login";
    }
    out.changed = new Date().toISOString();
    return out;
  }

  async function sealEntry(key, kind, entry) {
    var plain = utf8.encode(JSON.stringify(cleanEntry(kind, entry)));
    try {
      return await seal(key, plain, ENTRY_PREFIX + kind);
    } finally {
      wipe(plain);
    }
  }

  async function openEntry(key, item) {
    try {
      var plain = await open(key, item.data, ENTRY_PREFIX + item.kind);
      var entry = JSON.parse(fromUtf8.decode(plain));
      wipe(plain);
      if (!entry || typeof entry !== "object") throw fail(DAMAGED);
      return { id: item.id, kind: item.kind, revision: item.revision || 0, created: item.created_at, updated: item.updated_at, entry: entry };
    } catch (e) {
      return { id: item.id, kind: item.kind, revision: item.revision || 0, broken: true, entry: { name: "(this entry cannot be opened)" } };
    }
  }

  // ---- the open vault ----

  function Vault(api, answer, userKey) {
    this.api = api;
    this.email = answer.email || "";
    this.keys = answer.keys || {};
    this.revision = answer.revision || 0;
    this.items = [];
    this.key = userKey;
  }

  Vault.prototype.locked = function () {
    return !this.key;
  };

  // The user key of an open vault. A flow checks it again after every
  // server call with still(): once the vault is locked, a flow that was
  // under way stops there and does not fill the vault again.
  Vault.prototype.need = function () {
    if (!this.key) throw fail(LOCKED);
    return this.key;
  };

  Vault.prototype.still = function (key) {
    if (this.key !== key) throw fail(LOCKED);
  };

  // One server call of a flow that holds the key: whatever the answer, a
  // lock that came in the meantime wins (the logout may overtake it).
  Vault.prototype.call = async function (key, method, path, body) {
    var ans;
    try {
      ans = await this.api.req(method, path, body);
    } catch (e) {
      this.still(key);
      throw e;
    }
    this.still(key);
    return ans;
  };

  Vault.prototype.sync = async function () {
    var key = this.need();
    var ans = await this.call(key, "GET", "/sync");
    var list = Array.isArray(ans.items) ? ans.items : [];
    var items = [];
    for (var i = 0; i < list.length; i++) items.push(await openEntry(key, list[i]));
    this.still(key);
    this.revision = ans.revision || 0;
    this.items = items;
  };

  Vault.prototype.add = async function (kind, entry) {
    var key = this.need();
    var data = await sealEntry(key, kind, entry);
    this.still(key);
    var ans = await this.call(key, "POST", "/items", { kind: kind, data: data });
    this.revision = ans.revision || 0;
    var item = await openEntry(key, (ans.items || [])[0] || {});
    this.still(key);
    this.items.push(item);
    return item;
  };

  Vault.prototype.get = function (id) {
    for (var i = 0; i < this.items.length; i++) {
      if (this.items[i].id === id) return this.items[i];
    }
    return null;
  };

  Vault.prototype.update = async function (id, entry) {
    var key = this.need();
    var old = this.get(id);
    if (!old) throw fail("That entry is not in this vault.");
    var data = await sealEntry(key, old.kind, entry);
    this.still(key);
    var ans;
    try {
      ans = await this.call(key, "PUT", "/items/" + id, { kind: old.kind, data: data, base: old.revision });
    } catch (e) {
      if (e.status === 409 || e.status === 404) await this.sync();
      throw e;
    }
    this.revision = ans.revision || 0;
    var item = await openEntry(key, ans.item || {});
    this.still(key);
    var at = this.items.indexOf(this.get(id));
    if (at >= 0) this.items[at] = item;
    else this.items.push(item);
    return item;
  };

  Vault.prototype.remove = async function (id) {
    var key = this.need();
    var ans = await this.call(key, "DELETE", "/items/" + id);
    this.revision = ans.revision || 0;
    this.items = this.items.filter(function (it) { return it.id !== id; });
  };

  Vault.prototype.importEntries = async function (entries) {
    var key = this.need();
    var sealed = [];
    for (var i = 0; i < entries.length; i++) {
      var kind = entries[i].kind === "note" ? "note" : "login";
      sealed.push({ kind: kind, data: await sealEntry(key, kind, entries[i]) });
    }
    for (var at = 0; at < sealed.length; at += 1000) {
      this.still(key);
      await this.call(key, "POST", "/import", { items: sealed.slice(at, at + 1000) });
    }
    await this.sync();
  };

  // The raw user key and the login hash of a typed master password, checked
  // against the stored keys without the server.
  Vault.prototype.unwrap = async function (password) {
    this.need();
    try {
      var m = await deriveMaster(password, this.keys.salt, this.keys.iterations);
      var raw = await open(m.wrap, this.keys.user_key, USER_KEY_PURPOSE);
      return { raw: raw, auth: m.auth };
    } catch (e) {
      throw fail(NOT_RIGHT);
    }
  };

  Vault.prototype.checkMaster = async function (password) {
    var u = await this.unwrap(password);
    wipe(u.raw);
    return true;
  };

  Vault.prototype.changeMaster = async function (current, password, options) {
    var key = this.need();
    var u = await this.unwrap(current);
    var block;
    try {
      block = await masterBlock(u.raw, password, options && options.iterations);
    } finally {
      wipe(u.raw);
    }
    await this.call(key, "POST", "/password", { current_auth: u.auth, "new": block.body });
    this.keys.iterations = block.body.iterations;
    this.keys.salt = block.body.salt;
    this.keys.user_key = block.body.user_key;
  };

  Vault.prototype.newRecoveryCode = async function (password) {
    var u = await this.unwrap(password);
    var rec;
    try {
      rec = await recoveryBlock(u.raw);
    } finally {
      wipe(u.raw);
    }
    var body = { current_auth: u.auth };
    Object.keys(rec.body).forEach(function (k) { body[k] = rec.body[k]; });
    await this.api.req("POST", "/recovery-code", body);
    return rec.code;
  };

  Vault.prototype.lock = function () {
    this.key = null;
    this.items = [];
    return this.api.logout();
  };

  // ---- flows ----

  // A session that does not end in an open vault is logged out: the server
  // took the login hash, yet the stored key does not open with it, or the
  // first sync failed, or the client was closed meanwhile.
  async function openVault(api, answer, wrap) {
    api.token = answer.token || "";
    var keys = answer.keys || {};
    try {
      var raw;
      try {
        raw = await open(wrap, keys.user_key, USER_KEY_PURPOSE);
      } catch (e) {
        throw fail(NOT_RIGHT);
      }
      var userKey;
      try {
        userKey = await aesKey(raw);
      } finally {
        wipe(raw);
      }
      var vault = new Vault(api, answer, userKey);
      await vault.sync();
      if (api.closed) throw fail(CLOSED);
      return vault;
    } catch (e) {
      await api.logout();
      throw e;
    }
  }

  async function setup(api, email, password, master, options) {
    var raw = rand(32);
    try {
      var mb = await masterBlock(raw, master, options && options.iterations);
      var userKey = await aesKey(raw, ["encrypt"]);
      var pair = await keyPair();
      var priv;
      try {
        priv = await seal(userKey, pair.priv, PRIVATE_KEY_PURPOSE);
      } finally {
        wipe(pair.priv);
      }
      var rec = await recoveryBlock(raw);
      var body = { email: email, password: password, client: api.client, public_key: pair.pub, private_key: priv };
      [mb.body, rec.body].forEach(function (b) {
        Object.keys(b).forEach(function (k) { body[k] = b[k]; });
      });
      var answer = await api.req("POST", "/setup", body);
    } finally {
      wipe(raw);
    }
    return { vault: await openVault(api, answer, mb.wrap), recoveryCode: rec.code };
  }

  async function unlock(api, email, master) {
    var pre = await api.req("POST", "/prelogin", { email: email });
    var m = await deriveMaster(master, pre.salt, pre.iterations);
    var answer = await api.req("POST", "/login", { email: email, auth: m.auth, client: api.client });
    return openVault(api, answer, m.wrap);
  }

  async function recover(api, email, code, password, master, options) {
    // A mistyped code is refused before anything is sent.
    if (!/^[A-Z2-7]{24}$/.test(cleanRecoveryCode(code))) throw fail(RECOVERY_MSG);
    var pre = await api.req("POST", "/prelogin", { email: email });
    var r = await deriveRecovery(code, pre.recovery_salt);
    var got = await api.req("POST", "/recover", { email: email, recovery_auth: r.auth });
    var raw = await open(r.wrap, got.recovery_key, USER_KEY_PURPOSE);
    var mb, rec;
    try {
      mb = await masterBlock(raw, master, options && options.iterations);
      rec = await recoveryBlock(raw);
    } finally {
      wipe(raw);
    }
    var answer = await api.req("POST", "/recover/finish", {
      email: email, password: password, recovery_auth: r.auth, client: api.client,
      "new": mb.body, new_recovery: rec.body,
    });
    return { vault: await openVault(api, answer, mb.wrap), recoveryCode: rec.code };
  }

  function startOver(api, email, password) {
    return api.req("POST", "/start-over", { email: email, password: password, confirm: "DELETE" });
  }

  // ---- tools: generator ----

  var SETS = [
    ["lower", "abcdefghijkmnopqrstuvwxyz", "l"],
    ["upper", "ABCDEFGHJKLMNPQRSTUVWXYZ", "IO"],
    ["digits", "23456789", "01"],
    ["symbols", "!#$%&*+-=?@^_~", ""],
  ];
  var GEN_DEFAULTS = { length: 20, lower: true, upper: true, digits: true, symbols: true, similar: false };

  function generate(options) {
    var o = Object.assign({}, GEN_DEFAULTS, options || {});
    var len = Math.trunc(Number(o.length));
    if (!Number.isFinite(len)) len = 8;
    len = Math.min(128, Math.max(8, len));
    var sets = [];
    SETS.forEach(function (s) {
      if (o[s[0]]) sets.push(s[1] + (o.similar ? s[2] : ""));
    });
    if (!sets.length) sets.push(SETS[0][1]);
    var all = sets.join("");
    var out = sets.map(function (s) { return s[randInt(s.length)]; });
    while (out.length < len) out.push(all[randInt(all.length)]);
    for (var i = out.length - 1; i > 0; i--) {
      var j = randInt(i + 1);
      var t = out[i];
      out[i] = out[j];
      out[j] = t;
    }
    return out.join("");
  }

  // ---- tools: strength ----

  // Some of the most widely used passwords; any of them inside a password
  // caps its strength.
  var COMMON = [
    "password", "passw0rd", "p@ssword", "p@ssw0rd", "123456", "12345678", "123456789", "111111",
    "000000", "123123", "654321", "qwerty", "qwertyuiop", "asdfgh", "zxcvbn", "1q2w3e", "abc123",
    "letmein", "welcome", "iloveyou", "trustno1", "football", "baseball", "princess", "sunshine",
    "dragon", "monkey",
  ];
  var LABELS = ["Very weak", "Weak", "Fair", "Strong", "Very strong"];
  var RUNS = ["0123", "1234", "2345", "3456", "4567", "5678", "6789", "abcd", "qwer"];

  function strength(password) {
    var pw = String(password || "");
    if (!pw) return { score: 0, label: "Empty", bits: 0 };
    var chars = Array.from(pw);
    var pool = 0;
    if (/[a-z]/.test(pw)) pool += 26;
    if (/[A-Z]/.test(pw)) pool += 26;
    if (/[0-9]/.test(pw)) pool += 10;
    if (/[^a-zA-Z0-9]/.test(pw)) pool += 33;
    var distinct = new Set(chars).size;
    var bits = Math.min(chars.length, 2 * distinct) * Math.log2(pool || 1);
    var plain = pw.toLowerCase().replace(/[^a-z0-9@]/g, "");
    if (COMMON.some(function (c) { return plain.indexOf(c) >= 0; })) bits = Math.min(bits, 20);
    var lower = pw.toLowerCase();
    if ((chars.length >= 2 && distinct === 1) ||
        (chars.length < 12 && RUNS.some(function (r) { return lower.startsWith(r); }))) {
      bits = Math.min(bits, 15);
    }
    var score = bits < 28 ? 0 : bits < 40 ? 1 : bits < 60 ? 2 : bits < 80 ? 3 : 4;
    return { score: score, label: LABELS[score], bits: Math.round(bits) };
  }

  // ---- tools: one-time codes ----

  var BAD_TOTP = "That is not a valid authenticator key.";

  function parseTOTP(input) {
    var text = String(input || "").trim();
    var settings = { algo: "SHA-1", digits: 6, period: 30, secret: null };
    var key = text;
    if (/^otpauth:\/\//i.test(text)) {
      var u;
      try {
        u = new URL(text);
      } catch (e) {
        throw fail(BAD_TOTP);
      }
      var p = u.searchParams;
      key = p.get("secret") || "";
      var algo = (p.get("algorithm") || "SHA1").toUpperCase();
      settings.algo = algo === "SHA256" ? "SHA-256" : algo === "SHA512" ? "SHA-512" : "SHA-1";
      settings.digits = p.get("digits") === "8" ? 8 : 6;
      var period = parseInt(p.get("period"), 10);
      settings.period = period >= 1 && period <= 300 ? period : 30;
    }
    var chars = key.toUpperCase().replace(/[\s=\-]/g, "");
    var bytes = [];
    var acc = 0;
    var nbits = 0;
    for (var i = 0; i < chars.length; i++) {
      var v = BASE32.indexOf(chars[i]);
      if (v < 0) throw fail(BAD_TOTP);
      acc = ((acc << 5) | v) & 0xffff;
      nbits += 5;
      if (nbits >= 8) {
        nbits -= 8;
        bytes.push((acc >> nbits) & 0xff);
      }
    }
    if (!bytes.length) throw fail(BAD_TOTP);
    settings.secret = Uint8Array.from(bytes);
    return settings;
  }

  async function totp(key, now) {
    var s = key && typeof key === "object" && key.secret ? key : parseTOTP(key);
    var t = Math.floor((now === undefined || now === null ? Date.now() : now) / 1000);
    var counter = Math.floor(t / s.period);
    var msg = new Uint8Array(8);
    var view = new DataView(msg.buffer);
    view.setUint32(0, Math.floor(counter / 4294967296));
    view.setUint32(4, counter >>> 0);
    var hk = await subtle.importKey("raw", s.secret, { name: "HMAC", hash: s.algo }, false, ["sign"]);
    var mac = new Uint8Array(await subtle.sign("HMAC", hk, msg));
    var off = mac[mac.length - 1] & 15;
    var num = ((mac[off] & 0x7f) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
    var code = String(num % Math.pow(10, s.digits)).padStart(s.digits, "0");
    return { code: code, left: s.period - (t % s.period), period: s.period };
  }

  // ---- tools: CSV ----

  function parseCSV(text) {
    var s = String(text || "");
    if (s.charCodeAt(0) === 0xfeff) s = s.slice(1);
    var rows = [];
    var row = [];
    var field = "";
    var quoted = false;
    var any = false;
    for (var i = 0; i < s.length; i++) {
      var c = s[i];
      if (quoted) {
        if (c === '"') {
          if (s[i + 1] === '"') {
            field += '"';
            i++;
          } else {
            quoted = false;
          }
        } else {
          field += c;
        }
        continue;
      }
      if (c === '"') {
        quoted = true;
        any = true;
      } else if (c === ",") {
        row.push(field);
        field = "";
        any = true;
      } else if (c === "\r" || c === "\n") {
        if (c === "\r" && s[i + 1] === "\n") i++;
        row.push(field);
        rows.push(row);
        row = [];
        field = "";
        any = false;
      } else {
        field += c;
        any = true;
      }
    }
    if (any || field !== "" || row.length) {
      row.push(field);
      rows.push(row);
    }
    return rows.filter(function (r) { return !(r.length === 1 && r[0] === ""); });
  }

  var COLUMNS = {
    name: ["name", "title", "account", "item name"],
    url: ["url", "login_uri", "website", "web site", "uri", "login url", "hostname"],
    username: ["username", "login_username", "user name", "user", "login", "email", "e-mail"],
    password: ["password", "login_password"],
    totp: ["totp", "login_totp", "otpauth", "otp", "one-time password", "authenticator key"],
    notes: ["notes", "note", "extra", "comments", "comment"],
    folder: ["grouping", "folder", "group", "category"],
    fav: ["fav", "favorite", "favourite"],
    type: ["type"],
  };

  function importCSV(text) {
    var rows = parseCSV(text);
    if (rows.length < 2) throw fail("That file has no entries in it.");
    var head = rows[0].map(function (h) { return h.trim().toLowerCase(); });
    var col = {};
    Object.keys(COLUMNS).forEach(function (f) {
      col[f] = -1;
      for (var i = 0; i < COLUMNS[f].length && col[f] < 0; i++) col[f] = head.indexOf(COLUMNS[f][i]);
    });
    if (col.password < 0 && col.notes < 0) {
      throw fail("That file does not look like a password export (no password column).");
    }
    var has = function (h) { return head.indexOf(h) >= 0; };
    var format = has("grouping") && has("extra") ? "LastPass"
      : has("login_uri") ? "Bitwarden"
      : has("httprealm") ? "Firefox"
      : has("otpauth") ? "1Password"
      : head.join(",").startsWith("name,url,username,password") ? "Chrome or Edge" : "CSV";
    var entries = [];
    var skipped = 0;
    rows.slice(1).forEach(function (r) {
      var cell = function (f) { return col[f] >= 0 && r[col[f]] !== undefined ? r[col[f]] : ""; };
      var e = {
        name: cell("name"), url: cell("url"), username: cell("username"), password: cell("password"),
        totp: cell("totp"), notes: cell("notes"), folder: cell("folder"),
      };
      var fav = cell("fav").trim().toLowerCase();
      e.fav = fav === "1" || fav === "true" || fav === "yes";
      var type = cell("type").trim().toLowerCase();
      e.kind = e.url.trim() === "http://sn" || type === "note" || type === "securenote" ? "note" : "login";
      if (e.kind === "note") e.url = "";
      if (!e.password && !e.username && !e.notes) {
        skipped++;
        return;
      }
      entries.push(e);
    });
    return { format: format, entries: entries, skipped: skipped };
  }

  function csvField(v) {
    var s = v === undefined || v === null ? "" : String(v);
    if (/["\r\n,]/.test(s) || /^\s|\s$/.test(s)) return '"' + s.replace(/"/g, '""') + '"';
    return s;
  }

  function exportCSV(items) {
    var lines = ["name,url,username,password,totp,notes,folder,favorite,type"];
    (items || []).forEach(function (it) {
      if (it.broken) return;
      var e = it.entry || {};
      lines.push([e.name, e.url, e.username, e.password, e.totp, e.notes, e.folder, e.fav ? "1" : "", it.kind]
        .map(csvField).join(","));
    });
    return lines.join("\r\n") + "\r\n";
  }

  return {
    ITERATIONS: ITERATIONS,
    newRecoveryCode: newRecoveryCode,
    cleanRecoveryCode: cleanRecoveryCode,
    Client: Client,
    setup: setup,
    unlock: unlock,
    recover: recover,
    startOver: startOver,
    safeURL: safeURL,
    host: host,
    generate: generate,
    strength: strength,
    parseTOTP: parseTOTP,
    totp: totp,
    parseCSV: parseCSV,
    importCSV: importCSV,
    exportCSV: exportCSV,
    _: {
      deriveMaster: deriveMaster,
      deriveRecovery: deriveRecovery,
      seal: seal,
      open: open,
      sealTo: sealTo,
      openSealedTo: openSealedTo,
      keyPair: keyPair,
      aesKey: aesKey,
      b64: b64,
      unb64: unb64,
      rand: rand,
    },
  };
})();
