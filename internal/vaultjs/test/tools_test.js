// The vault's tools and entry helpers: generator, strength, one-time codes,
// CSV, web addresses.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadVault } = require("./load.js");

const Z = loadVault();

test("generate honours length bounds and includes every chosen set", () => {
  const cases = [
    { opts: { lower: false, upper: false, digits: false, symbols: false }, len: 20, sets: [/^[a-km-z]+$/] },
    { opts: { length: 3 }, len: 8 },
    { opts: { length: 500 }, len: 128 },
    { opts: { length: "many" }, len: 8 },
    { opts: { length: 12.9 }, len: 12 },
    { opts: {}, len: 20, sets: [/[a-km-z]/, /[A-HJ-NP-Z]/, /[2-9]/, /[!#$%&*+\-=?@^_~]/] },
    { opts: { lower: false, symbols: false }, len: 20, sets: [/^[A-HJ-NP-Z2-9]+$/, /[A-Z]/, /[0-9]/] },
  ];
  for (const c of cases) {
    for (let i = 0; i < 20; i++) {
      const pw = Z.generate(c.opts);
      assert.equal(pw.length, c.len, JSON.stringify(c.opts));
      for (const re of c.sets || []) assert.match(pw, re, JSON.stringify(c.opts));
    }
  }
  // Without look-alikes none of them appear; with them they can.
  let seen = "";
  for (let i = 0; i < 50; i++) {
    assert.doesNotMatch(Z.generate({ length: 64 }), /[lIO01]/);
    seen += Z.generate({ length: 64, similar: true });
  }
  assert.match(seen, /l/);
  assert.match(seen, /[01]/);
});

test("strength scores", () => {
  const cases = [
    ["", 0, "Empty"],
    ["aaaaaaaaaaaa", 0, "Very weak"],
    ["MyPassWord-is-long-2024", 0, "Very weak"], // a common password inside, any case
    ["xX_P@SSW0RD_Xx", 0, "Very weak"],
    ["1234abcdXYZ", 0, "Very weak"], // short and starts with a run
    ["zebra42", 1, "Weak"],
    ["Tr0ub4dor", 2, "Fair"],
    ["correct horse battery staple", 4, "Very strong"],
  ];
  for (const [pw, score, label] of cases) {
    const s = Z.strength(pw);
    assert.equal(s.score, score, pw);
    assert.equal(s.label, label, pw);
  }
  assert.ok(Z.strength("password").bits <= 20);
  for (let i = 0; i < 20; i++) assert.equal(Z.strength(Z.generate()).score, 4);
});

test("one-time codes match the RFC 6238 vectors", async () => {
  const ascii = (n) => new TextEncoder().encode("1234567890".repeat(7).slice(0, n));
  const keys = { "SHA-1": ascii(20), "SHA-256": ascii(32), "SHA-512": ascii(64) };
  const vectors = [
    [59, "94287082", "46119246", "90693936"],
    [1111111109, "07081804", "68084774", "25091201"],
    [1111111111, "14050471", "67062674", "99943326"],
    [1234567890, "89005924", "91819424", "93441116"],
    [2000000000, "69279037", "90698825", "38618901"],
    [20000000000, "65353130", "77737706", "47863826"],
  ];
  for (const [t, ...codes] of vectors) {
    const algos = ["SHA-1", "SHA-256", "SHA-512"];
    for (let i = 0; i < 3; i++) {
      const r = await Z.totp({ algo: algos[i], digits: 8, period: 30, secret: keys[algos[i]] }, t * 1000);
      assert.equal(r.code, codes[i], `${algos[i]} at ${t}`);
      assert.equal(r.left, 30 - (t % 30));
    }
  }
  const link = "otpauth://totp/Site:me?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=sha1&digits=8&period=30";
  assert.equal((await Z.totp(link, 59000)).code, "94287082");
  assert.equal((await Z.totp("gezd gnbv gy3t qojq gezd gnbv gy3t qojq", 59000)).code, "287082");
});

test("authenticator keys and links are parsed", () => {
  const plain = Z.parseTOTP("JBSWY3DPEHPK3PXP");
  assert.deepEqual(Z.parseTOTP("jbsw y3dp-ehpk 3pxp==").secret, plain.secret);
  assert.deepEqual([plain.algo, plain.digits, plain.period], ["SHA-1", 6, 30]);
  const links = [
    ["otpauth://totp/x?secret=JBSWY3DP&period=0", "SHA-1", 6, 30],
    ["otpauth://totp/x?secret=JBSWY3DP&period=301", "SHA-1", 6, 30],
    ["OTPAUTH://totp/x?secret=JBSWY3DP&period=300&digits=8&algorithm=SHA512", "SHA-512", 8, 300],
    ["otpauth://totp/x?secret=JBSWY3DP&algorithm=sha256&digits=7&period=45", "SHA-256", 6, 45],
  ];
  for (const [link, algo, digits, period] of links) {
    const s = Z.parseTOTP(link);
    assert.deepEqual([s.algo, s.digits, s.period], [algo, digits, period], link);
  }
  for (const bad of ["JBSWY3DP1", "", "otpauth://totp/x?issuer=no-secret", "====", "A"]) {
    assert.throws(() => Z.parseTOTP(bad), { message: "That is not a valid authenticator key." }, bad);
  }
});

test("web addresses", () => {
  const cases = [
    ["example.com", "https://example.com/", "example.com"],
    ["  www.example.com/login ", "https://www.example.com/login", "example.com"],
    ["http://WWW.Example.com", "http://www.example.com/", "example.com"],
    ["www2.www.example.com", "https://www2.www.example.com/", "www2.www.example.com"],
    ["nas.local:5000", "https://nas.local:5000/", "nas.local"],
    ["localhost:8080/admin", "https://localhost:8080/admin", "localhost"],
    ["ftp://example.com", "", ""],
    ["javascript:alert(1)", "", ""],
    ["JavaScript:alert(1)", "", ""],
    ["mailto:me@example.com", "", ""],
    ["", "", ""],
  ];
  for (const [text, safe, host] of cases) {
    assert.equal(Z.safeURL(text), safe, text);
    assert.equal(Z.host(text), host, text);
  }
});

test("CSV fields with quotes, commas and line breaks read back as one field", () => {
  const cases = [
    ['a,"b ""q"" c\r\nd",e\r\n', [["a", 'b "q" c\r\nd', "e"]]],
    ["\ufeffx,y\n\n1,2", [["x", "y"], ["1", "2"]]],
    ["a\rb\r\n", [["a"], ["b"]]],
    ['"",x', [["", "x"]]],
    [",\n", [["", ""]]],
  ];
  for (const [text, rows] of cases) assert.deepEqual(Z.parseCSV(text), rows, JSON.stringify(text));
});

test("CSV imports name their source and map columns", () => {
  const cases = [
    {
      name: "LastPass with a secure note and an empty row",
      csv: "url,username,password,totp,extra,name,grouping,fav\r\n" +
        "https://a.example,ann,pw1,,n1,A,Work,1\r\n" +
        "http://sn,,,,note text,Wifi,Home,0\r\n" +
        "https://b.example,,,,,B,,\r\n",
      format: "LastPass", skipped: 1,
      entries: [
        { kind: "login", name: "A", url: "https://a.example", username: "ann", password: "pw1", notes: "n1", folder: "Work", fav: true },
        { kind: "note", name: "Wifi", url: "", notes: "note text", folder: "Home", fav: false },
      ],
    },
    {
      name: "Bitwarden",
      csv: "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n" +
        "F,,securenote,Memo,body,,,,,,\n,true,login,Site,,,0,https://s.example,bob,pw2,KEY\n",
      format: "Bitwarden", skipped: 0,
      entries: [
        { kind: "note", name: "Memo", notes: "body", folder: "F", fav: false },
        { kind: "login", name: "Site", url: "https://s.example", username: "bob", password: "pw2", totp: "KEY", fav: true },
      ],
    },
    {
      name: "Firefox",
      csv: "url,username,password,httpRealm,formActionOrigin,guid\nhttps://f.example,c,pw3,,,{1}\n",
      format: "Firefox", skipped: 0,
      entries: [{ kind: "login", name: "", url: "https://f.example", username: "c", password: "pw3" }],
    },
    { name: "1Password", csv: "Title,Website,Username,Password,OTPAuth\nT,w,u,p,o\n", format: "1Password", skipped: 0,
      entries: [{ kind: "login", name: "T", url: "w", username: "u", password: "p", totp: "o" }] },
    { name: "Chrome", csv: "name,url,username,password,note\nN,u,x,y,z\n", format: "Chrome or Edge", skipped: 0,
      entries: [{ kind: "login", name: "N", url: "u", username: "x", password: "y", notes: "z" }] },
    { name: "other", csv: " Account , E-Mail ,Password\nAcc,e@x,p\n", format: "CSV", skipped: 0,
      entries: [{ kind: "login", name: "Acc", username: "e@x", password: "p" }] },
  ];
  for (const c of cases) {
    const got = Z.importCSV(c.csv);
    assert.equal(got.format, c.format, c.name);
    assert.equal(got.skipped, c.skipped, c.name);
    assert.equal(got.entries.length, c.entries.length, c.name);
    c.entries.forEach((want, i) => {
      for (const [k, v] of Object.entries(want)) assert.deepEqual(got.entries[i][k], v, `${c.name} ${i} ${k}`);
    });
  }
  const failures = [
    ["name,url,username,password\r\n", "That file has no entries in it."],
    ["", "That file has no entries in it."],
    ["name,url\na,b\n", "That file does not look like a password export (no password column)."],
  ];
  for (const [csv, msg] of failures) assert.throws(() => Z.importCSV(csv), { message: msg });
});

test("an exported vault imports again unchanged", () => {
  const items = [
    { id: 1, kind: "login", entry: { name: " Padded ", url: "https://a.example/x?y=1,2", username: 'say "hi"', password: " pw, with\r\nbreak ", totp: "JBSWY3DP", notes: "line1\nline2", folder: "Work", fav: true } },
    { id: 2, kind: "note", entry: { name: "Memo", notes: "just text", folder: "" } },
    { id: 3, kind: "login", broken: true, entry: { name: "(this entry cannot be opened)" } },
  ];
  const csv = Z.exportCSV(items);
  assert.ok(csv.startsWith("name,url,username,password,totp,notes,folder,favorite,type\r\n"));
  assert.ok(csv.endsWith("\r\n"));
  assert.ok(!csv.includes("cannot be opened"));
  const back = Z.importCSV(csv);
  assert.equal(back.entries.length, 2);
  for (let i = 0; i < 2; i++) {
    const e = items[i].entry;
    const g = back.entries[i];
    assert.equal(g.kind, items[i].kind);
    for (const k of ["name", "url", "username", "password", "totp", "notes", "folder"]) assert.equal(g[k], e[k] || "", k);
    assert.equal(g.fav, !!e.fav);
  }
});
