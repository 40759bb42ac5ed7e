// The vault's flows against the test control server's vault API.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadVault, startFakeControl } = require("./load.js");

const Z = loadVault();
const EMAIL = "ann@example.com";
const ACCOUNT = "account password 1";
const FAST = { iterations: 100000 };

let server;
test.before(async () => {
  server = await startFakeControl({ [EMAIL]: ACCOUNT, "bob@example.com": ACCOUNT, "cy@example.com": ACCOUNT });
});
test.after(() => server && server.stop());

// Records the vault calls that go out, passing them on to the network.
function spy() {
  const calls = [];
  const real = globalThis.fetch;
  globalThis.fetch = (url, init) => {
    calls.push({ method: init.method, path: new URL(url).pathname.replace("/api/v1/vault", ""), body: init.body && JSON.parse(init.body) });
    return real(url, init);
  };
  calls.restore = () => { globalThis.fetch = real; };
  return calls;
}

const client = () => new Z.Client(server.url + "/", "app");

test("set-up, entries, unlock elsewhere, and a second set-up refused", async () => {
  const { vault, recoveryCode } = await Z.setup(client(), EMAIL, ACCOUNT, "first master password", FAST);
  assert.match(recoveryCode, /^[A-Z2-7]{4}(-[A-Z2-7]{4}){5}$/);
  assert.equal(vault.email, EMAIL);
  assert.equal(vault.api.token.length > 0, true);

  const login = await vault.add("login", { url: " www.shop.example ", username: "  ann ", password: "  spaced  ", notes: " n ", fav: "yes" });
  assert.deepEqual(Object.keys(login.entry), ["url", "username", "password", "notes", "fav", "name", "changed"]);
  assert.equal(login.entry.name, "shop.example");
  assert.equal(login.entry.username, "ann");
  assert.equal(login.entry.password, "  spaced  ");
  assert.equal(login.entry.notes, " n ");
  assert.match(login.entry.changed, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  const named = [
    ["login", {}, "Login"],
    ["login", { username: "solo" }, "solo"],
    ["note", { notes: "x", url: "dropped.example" }, "Note"],
    ["login", { name: "  Bank ", url: "bank.example" }, "Bank"],
  ];
  for (const [kind, e, name] of named) {
    const got = await vault.add(kind, e);
    assert.equal(got.entry.name, name);
    assert.equal(got.entry.url, kind === "note" ? undefined : got.entry.url);
  }

  const other = await Z.unlock(client(), EMAIL, "first master password");
  assert.equal(other.items.length, 5);
  assert.deepEqual(other.get(login.id).entry, login.entry);
  assert.equal(other.revision, vault.revision);

  await assert.rejects(Z.unlock(client(), EMAIL, "wrong master password"), { status: 401 });
  await assert.rejects(Z.setup(client(), EMAIL, ACCOUNT, "another master password", FAST), { status: 409 });
  await assert.rejects(Z.setup(client(), "bob@example.com", "not it", "another master password", FAST), { status: 401 });
  vault.lock();
  other.lock();
});

test("an entry that cannot be opened stays in the list as broken", async () => {
  const { vault } = await Z.setup(client(), "cy@example.com", ACCOUNT, "cy master password", FAST);
  const good = await vault.add("note", { name: "fine" });
  // Sealed as a note, stored as a login: its purpose no longer matches.
  await vault.api.req("POST", "/items", { kind: "login", data: (await vault.api.req("GET", "/sync")).items[0].data });
  await vault.sync();
  assert.equal(vault.items.length, 2);
  assert.equal(vault.get(good.id).entry.name, "fine");
  const broken = vault.items.find((i) => i.broken);
  assert.equal(broken.entry.name, "(this entry cannot be opened)");
  assert.equal(Z.exportCSV(vault.items).split("\r\n").length, 3);
  vault.lock();
});

test("recovery with a sloppily typed code, and the old code refused after", async () => {
  const { vault, recoveryCode } = await Z.setup(client(), "bob@example.com", ACCOUNT, "bob master password", FAST);
  const e = await vault.add("login", { name: "kept", password: "p" });
  vault.lock();

  await assert.rejects(Z.recover(new Z.Client("http://127.0.0.1:1"), "bob@example.com", recoveryCode.slice(1), ACCOUNT, "new bob master pw", FAST),
    { message: "A recovery code has 24 letters and digits, like ABCD-EFGH-\u2026" });

  const typed = recoveryCode.toLowerCase().replace(/-/g, " ").replace(/o/g, "0").replace(/i/g, "1").replace(/b/g, "8");
  await assert.rejects(Z.recover(client(), "bob@example.com", typed, "wrong account pw", "new bob master pw", FAST), { status: 401 });
  const got = await Z.recover(client(), "bob@example.com", typed, ACCOUNT, "new bob master pw", FAST);
  assert.notEqual(got.recoveryCode, recoveryCode);
  assert.equal(got.vault.get(e.id).entry.name, "kept");
  await assert.rejects(Z.recover(client(), "bob@example.com", recoveryCode, ACCOUNT, "third bob master pw", FAST), { status: 401 });
  await assert.rejects(Z.unlock(client(), "bob@example.com", "bob master password"), { status: 401 });
  const again = await Z.unlock(client(), "bob@example.com", "new bob master pw");
  assert.equal(again.get(e.id).entry.password, "p");

  // A new recovery code from the settings replaces the one recovery gave.
  await assert.rejects(again.newRecoveryCode("not the master"), { message: "That master password is not right." });
  const fresh = await again.newRecoveryCode("new bob master pw");
  await assert.rejects(Z.recover(client(), "bob@example.com", got.recoveryCode, ACCOUNT, "x master pw 123", FAST), { status: 401 });
  (await Z.recover(client(), "bob@example.com", fresh, ACCOUNT, "bob master pw four", FAST)).vault.lock();

  // Starting over deletes the vault; a new one can be set up.
  await assert.rejects(Z.startOver(client(), "bob@example.com", "wrong"), { status: 401 });
  await Z.startOver(client(), "bob@example.com", ACCOUNT);
  await assert.rejects(Z.unlock(client(), "bob@example.com", "bob master pw four"), { status: 404 });
  const next = await Z.setup(client(), "bob@example.com", ACCOUNT, "bob master pw five", FAST);
  assert.equal(next.vault.items.length, 0);
  next.vault.lock();
  got.vault.lock();
  again.lock();
});

test("changing the master password keeps this session and ends the others", async () => {
  const here = await Z.unlock(client(), EMAIL, "first master password");
  const there = await Z.unlock(client(), EMAIL, "first master password");
  const before = here.items.length;

  await assert.rejects(here.checkMaster("first master passwor"), { message: "That master password is not right." });
  assert.equal(await here.checkMaster("first master password"), true);
  const calls = spy();
  try {
    await assert.rejects(here.changeMaster("wrong", "second master password", FAST), { message: "That master password is not right." });
    assert.equal(calls.length, 0);
  } finally {
    calls.restore();
  }
  await here.changeMaster("first master password", "second master password", FAST);
  assert.equal(await here.checkMaster("second master password"), true);
  await here.sync();
  assert.equal(here.items.length, before);
  await assert.rejects(there.sync(), { status: 401 });
  await assert.rejects(Z.unlock(client(), EMAIL, "first master password"), { status: 401 });
  (await Z.unlock(client(), EMAIL, "second master password")).lock();
  here.lock();
});

test("2,500 imported entries go out as 1,000, 1,000 and 500, then one reload", async () => {
  const vault = await Z.unlock(client(), EMAIL, "second master password");
  const before = vault.items.length;
  const entries = [];
  for (let i = 0; i < 2500; i++) entries.push({ kind: i % 10 ? "login" : "note", name: `e${i}`, password: `p${i}` });
  const calls = spy();
  try {
    await vault.importEntries(entries);
  } finally {
    calls.restore();
  }
  assert.deepEqual(calls.map((c) => `${c.method} ${c.path} ${c.body ? c.body.items.length : ""}`),
    ["POST /import 1000", "POST /import 1000", "POST /import 500", "GET /sync "]);
  assert.equal(calls[1].body.items[0].kind, "note");
  assert.equal(vault.items.length, before + 2500);
  assert.equal(vault.items.filter((i) => i.entry.name === "e2499").length, 1);
  vault.lock();
});

test("a change that meets a newer or deleted version reloads before failing", async () => {
  const a = await Z.unlock(client(), EMAIL, "second master password");
  const b = await Z.unlock(client(), EMAIL, "second master password");
  const item = await a.add("login", { name: "shared", password: "one" });
  await b.sync();
  await b.update(item.id, { name: "shared", password: "two" });

  await assert.rejects(a.update(item.id, { name: "shared", password: "three" }), { status: 409 });
  assert.equal(a.get(item.id).entry.password, "two");
  const updated = await a.update(item.id, { name: "shared", password: "three" });
  assert.equal(updated.entry.password, "three");

  await b.remove(item.id);
  assert.equal(b.get(item.id), null);
  await assert.rejects(a.update(item.id, { name: "gone" }), { status: 404 });
  assert.equal(a.get(item.id), null);
  await assert.rejects(a.update(item.id, { name: "gone" }), { message: "That entry is not in this vault." });
  a.lock();
  b.lock();
});

test("locking ends the session; a lock during a flow stops it refilling the vault", async () => {
  const vault = await Z.unlock(client(), EMAIL, "second master password");
  assert.ok(vault.items.length > 0);
  const token = vault.api.token;
  const running = Promise.allSettled([
    vault.sync(),
    vault.add("note", { name: "late" }),
    vault.importEntries([{ kind: "note", name: "late import" }]),
  ]);
  await vault.lock();
  assert.equal(vault.locked(), true);
  assert.equal(vault.api.token, "");
  for (const r of await running) assert.equal(r.reason && r.reason.message, "Your vault is locked.");
  assert.deepEqual(vault.items, []);
  const dead = new Z.Client(server.url);
  dead.token = token;
  await assert.rejects(dead.req("GET", "/sync"), { status: 401 });
});

test("a login that does not end in an open vault, or ends after its client closed, is logged out", async () => {
  // Each case changes what the server answers, or what the page does while
  // the answer is on its way.
  const cases = [
    { name: "the user key does not open", login: (a) => ({ ...a, keys: { ...a.keys, user_key: a.keys.private_key } }),
      msg: "That master password is not right." },
    { name: "the first sync fails", sync: () => new Response('{"error":"Down for a moment."}', { status: 503 }),
      msg: "Down for a moment." },
    { name: "closed while the login was answered", closeAt: "/login", msg: "The vault was closed." },
    { name: "closed while syncing", closeAt: "/sync", msg: "The vault was closed." },
  ];
  const real = globalThis.fetch;
  try {
    for (const c of cases) {
      const api = client();
      const sent = [];
      let token = "";
      globalThis.fetch = async (url, init) => {
        const path = new URL(url).pathname.replace("/api/v1/vault", "");
        sent.push(`${init.method} ${path} ${init.headers.Authorization || ""}`.trim());
        if (path === "/sync" && c.sync) return c.sync();
        // A logout that leaves a turn later, as a slow network would send it.
        if (path === "/logout") await new Promise((r) => setImmediate(r));
        const res = await real(url, init);
        if (c.closeAt === path) api.close();
        if (path !== "/login") return res;
        const answer = await res.json();
        token = answer.token;
        return new Response(JSON.stringify(c.login ? c.login(answer) : answer), { status: res.status });
      };
      await assert.rejects(Z.unlock(api, EMAIL, "second master password"), { message: c.msg }, c.name);
      assert.equal(api.token, "", c.name);
      assert.ok(token, c.name);
      assert.equal(sent.filter((s) => s.startsWith("POST /logout")).join(), "POST /logout Bearer " + token, c.name);
      globalThis.fetch = real;
      const dead = new Z.Client(server.url);
      dead.token = token;
      await assert.rejects(dead.req("GET", "/sync"), { status: 401 }, c.name);
      if (c.closeAt) await assert.rejects(api.req("GET", "/sync"), { message: "The vault was closed." }, c.name);
    }
  } finally {
    globalThis.fetch = real;
  }
});

test("lock without a token sends nothing; with one it still locks when the network is down", async () => {
  const calls = spy();
  try {
    const v = await Z.unlock(client(), EMAIL, "second master password");
    calls.length = 0;
    v.api.token = "";
    await v.lock();
    assert.equal(calls.length, 0);

    const off = await Z.unlock(client(), EMAIL, "second master password");
    off.api.base = "http://127.0.0.1:1";
    calls.length = 0;
    await off.lock();
    assert.deepEqual(calls.map((c) => `${c.method} ${c.path}`), ["POST /logout"]);
    assert.equal(off.locked(), true);
    assert.equal(off.api.token, "");
  } finally {
    calls.restore();
  }
});

test("failed requests carry the right message and status", async () => {
  const cases = [
    { name: "unreachable", fetch: () => Promise.reject(new TypeError("fetch failed")), status: 0,
      msg: "Could not reach VELDOR Vrin. Check the internet connection and try again." },
    { name: "server text", body: '{"error":"Nope."}', status: 403, msg: "Nope." },
    { name: "busy", body: "<html>", status: 502, msg: "VELDOR Vrin is busy or restarting. Please try again in a minute." },
    { name: "other", body: "", status: 404, msg: "The server answered 404." },
    { name: "2xx not JSON", body: "ok", status: 200, msg: "The server answered 200." },
  ];
  const real = globalThis.fetch;
  try {
    for (const c of cases) {
      let seen;
      globalThis.fetch = c.fetch || ((url, init) => {
        seen = init;
        return Promise.resolve(new Response(c.body, { status: c.status }));
      });
      const api = new Z.Client("https://x.example//");
      api.token = "tok";
      await assert.rejects(api.req("POST", "/a", { b: 1 }), (e) => e.message === c.msg && e.status === c.status, c.name);
      if (seen) {
        assert.equal(seen.headers.Authorization, "Bearer tok");
        assert.equal(seen.headers["Content-Type"], "application/json");
        assert.equal(seen.credentials, "omit");
        assert.equal(seen.cache, "no-store");
      }
    }
    globalThis.fetch = () => Promise.resolve(new Response("", { status: 200 }));
    assert.deepEqual(await new Z.Client("").req("POST", "/logout", {}), {});
  } finally {
    globalThis.fetch = real;
  }
});
