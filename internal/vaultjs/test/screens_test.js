// The vault screens in headless chromium against the test control server.
// Screenshots of every screen go to the build folder (vault-screens/).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadVault, startFakeControl } = require("./load.js");
const { startHarness, launchBrowser, shotPath } = require("./harness.js");

const Z = loadVault();
const EMAIL = "ann@example.com";
const ACCOUNT = "account password 1";
const MASTER = "a calm river under the old bridge";

let fc, harness, browser, shared;
test.before(async () => {
  fc = await startFakeControl({ [EMAIL]: ACCOUNT });
  harness = await startHarness();
  browser = await launchBrowser();
});
test.after(async () => {
  if (browser) await browser.close();
  if (harness) await harness.stop();
  if (fc) await fc.stop();
});

// A page in the shared browser context (its local storage carries over
// from test to test, as on one device), or in a fresh one.
async function open(options, setup, fresh) {
  const viewport = { viewport: { width: 960, height: 640 } };
  if (!shared) shared = await browser.newContext(viewport);
  const ctx = fresh ? await browser.newContext(viewport) : shared;
  const page = await ctx.newPage();
  page.setDefaultTimeout(60000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  if (setup) await setup(page);
  await page.goto(harness.url + "?o=" + encodeURIComponent(JSON.stringify(Object.assign({ api: fc.url, client: "app" }, options))));
  page.errors = errors;
  return page;
}

const label = (page, text) => page.getByLabel(text, { exact: true });
const button = (page, name) => page.getByRole("button", { name, exact: true });
const shot = (page, name) => page.screenshot({ path: shotPath(name) });
const errorText = (page) => page.locator(".zkq-error").innerText();
const rec = (page) => page.evaluate(() => window.rec);

async function unlockWith(page, master) {
  await label(page, "Master password").fill(master);
  await button(page, "Unlock").click();
  await page.locator(".zkq-topbar").waitFor();
}

test("set-up, recovery code, first entries, editor checks, search, generator and delete", async () => {
  const page = await open({});
  await page.getByText("Your passwords, encrypted").waitFor();
  await shot(page, "welcome");
  await button(page, "Set up my vault").click();

  await label(page, "Email").fill(EMAIL);
  await label(page, "VELDOR Vrin account password").fill(ACCOUNT);
  const rules = [
    ["short one", "short one", "The master password needs at least 12 characters."],
    ["aaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaa", "That master password is too easy to guess. Try a short sentence of four or five words."],
    [MASTER, MASTER + "!", "The two master passwords are not the same."],
    [ACCOUNT + " and more", ACCOUNT + " and more", null],
  ];
  for (const [pw, again, msg] of rules) {
    await label(page, "New master password").fill(pw);
    await label(page, "Type the master password again").fill(again);
    if (msg === null) break;
    await button(page, "Create my vault").click();
    assert.equal(await errorText(page), msg);
  }
  await label(page, "New master password").fill(ACCOUNT);
  await label(page, "Type the master password again").fill(ACCOUNT);
  await button(page, "Create my vault").click();
  assert.match(await errorText(page), /^(Use a master password that is different from your VELDOR Vrin account password\.|That master password is too easy)/);
  // What was typed survives the error.
  assert.equal(await label(page, "Email").inputValue(), EMAIL);
  await label(page, "New master password").fill(MASTER);
  await label(page, "Type the master password again").fill(MASTER);
  await shot(page, "setup");
  await button(page, "Create my vault").click();

  await page.getByText("Save your recovery code").waitFor();
  await shot(page, "code");
  const code = (await page.locator(".zkq-code").innerText()).replace(/\s+/g, "-");
  assert.match(code, /^[A-Z2-7]{4}(-[A-Z2-7]{4}){5}$/);
  assert.equal(await button(page, "Open my vault").isDisabled(), true);
  await button(page, "Save as a file").click();
  const file = (await rec(page)).downloads[0];
  assert.equal(file.name, "VELDOR Vrin recovery code.txt");
  assert.equal(file.text, `VELDOR Vrin recovery code for ${EMAIL}\r\n\r\n${code}\r\n\r\nWith this code and your account password you can set a new master password at vrin.veldor.example/vault if you forget yours. Keep it somewhere safe and private.\r\n`);
  await label(page, "I have saved my recovery code somewhere safe").check();
  await button(page, "Open my vault").click();
  await page.getByText("Add your first login").waitFor();
  await shot(page, "empty");

  // The editor's checks, in order.
  await button(page, "Add a login").click();
  const checks = [
    [{}, "Give the login a name or a website."],
    [{ Website: "javascript:alert(1)" }, "The website must be an address like example.com or https://example.com."],
    [{ Website: "bank.example", "Authenticator key": "JBSWY3DP1" },
      "That is not a valid authenticator key. Paste the setup key or the otpauth:// link the website showed."],
  ];
  for (const [fields, msg] of checks) {
    for (const [k, v] of Object.entries(fields)) await label(page, k).fill(v);
    await button(page, "Save").click();
    assert.equal(await errorText(page), msg);
  }
  await label(page, "Name").fill("<b>Bank</b>");
  await label(page, "Username").fill("ann");
  await label(page, "Authenticator key").fill("JBSWY3DPEHPK3PXP");
  await button(page, "Generate").click();
  await shot(page, "generator");
  const generated = await page.locator(".zkq-gen-out").inputValue();
  await button(page, "Use this password").click();
  assert.equal(await label(page, "Password").inputValue(), generated);
  assert.equal(await label(page, "Password").getAttribute("type"), "text");
  await shot(page, "editor");
  await button(page, "Save").click();
  await page.getByText("Saved.").waitFor();
  await page.locator(".zkq-otp").filter({ hasText: /^\d{3} \d{3}$/ }).waitFor();
  assert.equal(await page.locator(".zkq-name").innerText(), "<b>Bank</b>");
  assert.equal(await page.locator(".zkq b").count(), 0);
  await shot(page, "entry");
  await button(page, "Copy password").click();
  await page.getByText("Password copied. It is cleared from the clipboard in 30 seconds.").waitFor();
  assert.deepEqual((await rec(page)).copied, [generated]);

  for (const [kind, fields] of [
    ["Secure note", { Name: "Wifi at home", Notes: "the key", Folder: "Home" }],
    ["Login", { Name: "Zeta", Website: "www.zeta.example", Favourite: true }],
    ["Login", { Name: "bänk", Username: "b", Folder: "home" }],
  ]) {
    await button(page, "New").click();
    await page.getByRole("menuitem", { name: kind }).click();
    for (const [k, v] of Object.entries(fields)) {
      if (v === true) await page.getByLabel(k).check();
      else await label(page, k).fill(v);
    }
    await button(page, "Save").click();
    await page.locator(".zkq-editor").waitFor({ state: "detached" });
  }
  const names = () => page.locator(".zkq-row-name").allInnerTexts();
  assert.deepEqual(await names(), ["Zeta", "<b>Bank</b>", "bänk", "Wifi at home"]);
  const searches = [["HOME", ["bänk", "Wifi at home"]], ["note", ["Wifi at home"]], ["zeta.example", ["Zeta"]], ["nothing here", []]];
  for (const [q, want] of searches) {
    await page.getByPlaceholder("Search vault").fill(q);
    assert.deepEqual(await names(), want, q);
  }
  await page.getByText("Nothing matches \u201cnothing here\u201d.").waitFor();
  assert.equal(await page.getByPlaceholder("Search vault").evaluate((e) => e === document.activeElement), true);
  await page.getByPlaceholder("Search vault").fill("");

  await button(page, "Generator").click();
  await page.locator(".zkq-dialog").waitFor();
  assert.equal(await button(page, "Use this password").count(), 0);
  await page.locator(".zkq-backdrop").click({ position: { x: 5, y: 5 } });
  assert.equal(await page.locator(".zkq-dialog").count(), 0);

  await page.locator(".zkq-row", { hasText: "Zeta" }).click();
  await button(page, "Delete").click();
  await page.getByText("Delete this entry for good?").waitFor();
  await button(page, "Delete").click();
  await page.getByText("Entry deleted.").waitFor();
  assert.deepEqual(await names(), ["<b>Bank</b>", "bänk", "Wifi at home"]);
  await page.getByText("Choose an entry to see it.").waitFor();

  await page.setViewportSize({ width: 600, height: 640 });
  await shot(page, "narrow-list");
  await page.locator(".zkq-row", { hasText: "Wifi" }).click();
  await button(page, "All entries").waitFor();
  await shot(page, "narrow-entry");
  assert.deepEqual(page.errors, []);
});

test("settings: a one-entry import in the singular, export behind the master password, lock and reload", async () => {
  const page = await open({});
  await page.getByText("Unlock your vault").waitFor();
  assert.equal(await label(page, "Email").inputValue(), EMAIL);
  await unlockWith(page, MASTER);

  await page.getByRole("button", { name: "Settings" }).click();
  await page.locator("input[type=file]").setInputFiles({
    name: "one.csv", mimeType: "text/csv",
    buffer: Buffer.from("name,url,username,password,totp\r\nOld site,old.example,me,pw,not a key!\r\n,,,,\r\n"),
  });
  await page.getByText("Found 1 entry in a Chrome or Edge export (1 empty row skipped).").waitFor();
  await shot(page, "settings");
  await button(page, "Import 1 entry").click();
  await page.getByText("Imported 1 entry. Now delete the CSV file: it is not encrypted.").waitFor();
  await page.locator(".zkq-row", { hasText: "Old site" }).click();
  await page.getByText("The authenticator key is not valid").waitFor();
  await button(page, "Edit").click();
  assert.equal(await label(page, "Authenticator key").inputValue(), "not a key!");
  await button(page, "Cancel").click();

  await page.getByRole("button", { name: "Settings" }).click();
  await page.locator("input[type=file]").setInputFiles({ name: "x.csv", mimeType: "text/csv", buffer: Buffer.from("name,url\r\n") });
  await page.getByText("That file has no entries in it.").waitFor();

  const exp = page.locator("[data-section=ex]");
  await exp.getByLabel("Master password").fill("not the master password");
  await button(page, "Export to a CSV file").click();
  assert.equal(await exp.locator(".zkq-error").innerText(), "That master password is not right.");
  await exp.getByLabel("Master password").fill(MASTER);
  await button(page, "Export to a CSV file").click();
  await page.waitForFunction(() => window.rec.downloads.length === 1);
  const file = (await rec(page)).downloads[0];
  assert.match(file.name, /^VELDOR Vrin passwords \d{4}-\d\d-\d\d\.csv$/);
  const back = Z.importCSV(file.text);
  assert.deepEqual(back.entries.map((e) => e.name).sort(), ["<b>Bank</b>", "Old site", "Wifi at home", "bänk"]);
  assert.equal(await exp.getByLabel("Master password").inputValue(), "");

  const change = page.locator("[data-section=pw]");
  await button(page, "Change master password").click();
  assert.equal(await change.locator(".zkq-error").innerText(), "Enter your current master password.");

  await page.locator("select[name=autolock]").selectOption("60");
  assert.equal(await page.evaluate(() => localStorage.getItem("zkq.autolock")), "60");
  assert.deepEqual(await page.locator("select[name=autolock] option").allInnerTexts(),
    ["1 minute", "5 minutes", "15 minutes", "30 minutes", "1 hour", "4 hours"]);
  await page.evaluate(() => localStorage.removeItem("zkq.autolock"));

  await button(page, "Lock").click();
  await page.getByText("Your vault is locked.").waitFor();
  await shot(page, "unlock");
  await page.reload();
  await page.getByText("Unlock your vault").waitFor();
  assert.deepEqual(page.errors, []);
});

test("a fixed e-mail, set-up over an existing vault, and the start-over confirmation", async () => {
  const page = await open({ email: EMAIL, fixedEmail: true }, async (p) => {
    await p.addInitScript((e) => localStorage.setItem("zkq.has:" + e, "1"), EMAIL);
  }, true);
  await page.getByText("Unlock your vault").waitFor();
  assert.equal(await page.locator(".zkq-account").innerText(), "Account " + EMAIL);
  assert.equal(await page.evaluate(() => localStorage.getItem("zkq.email")), null);

  await button(page, "Set up a new vault").click();
  await label(page, "VELDOR Vrin account password").fill(ACCOUNT);
  await label(page, "New master password").fill("another long sentence to remember");
  await label(page, "Type the master password again").fill("another long sentence to remember");
  await button(page, "Create my vault").click();
  await page.getByText("Unlock your vault").waitFor();
  await page.getByText("This account already has a vault. Unlock it instead.").waitFor();

  await button(page, "Forgot your master password?").click();
  await label(page, "Recovery code").fill("abcd-efgh");
  await shot(page, "recover");
  await button(page, "Set new master password").click();
  assert.equal(await errorText(page), "Enter your email, recovery code and account password.");
  await button(page, "I do not have my recovery code").click();
  await label(page, "VELDOR Vrin account password").fill(ACCOUNT);
  await label(page, "Type DELETE to confirm").fill("delete");
  await button(page, "Delete my vault").click();
  assert.equal(await errorText(page), "Type DELETE in capitals to confirm.");
  await shot(page, "startover");
  assert.equal(await page.evaluate(() => localStorage.getItem("zkq.email")), null);
  assert.deepEqual(page.errors, []);
});

test("an idle vault locks after the auto-lock minute", async () => {
  const page = await open({ email: EMAIL, fixedEmail: true }, async (p) => {
    await p.clock.install();
    await p.addInitScript(() => localStorage.setItem("zkq.autolock", "1"));
  });
  await unlockWith(page, MASTER);
  await page.clock.fastForward("01:10");
  await page.getByText("Locked after 1 minute without use.").waitFor();
});

test("a session ended elsewhere locks the open vault", async () => {
  const page = await open({ email: EMAIL, fixedEmail: true });
  await unlockWith(page, MASTER);
  const other = await Z.unlock(new Z.Client(fc.url), EMAIL, MASTER);
  await other.changeMaster(MASTER, MASTER + " again", { iterations: 100000 });
  other.lock();

  await button(page, "New").click();
  await page.getByRole("menuitem", { name: "Secure note" }).click();
  await label(page, "Name").fill("after the change");
  await button(page, "Save").click();
  await page.getByText("Your vault was locked because its session ended. Unlock it again.").waitFor();
  assert.equal(await page.evaluate(() => window.handle.unlocked()), false);
});

test("screens destroyed while an unlock waits on the server end it and log its session out", async () => {
  // Held at each step of the unlock, the server's answer is let through
  // only after the screens are gone.
  for (const step of ["login", "sync"]) {
    const page = await open({ email: EMAIL, fixedEmail: true });
    const seen = [];
    page.on("request", (r) => seen.push(r.method() + " " + new URL(r.url()).pathname.replace("/api/v1/vault", "")));
    let token = "", release, reached;
    const held = new Promise((r) => { release = r; });
    const waiting = new Promise((r) => { reached = r; });
    await page.route(fc.url + "/api/v1/vault/login", async (route) => {
      const res = await route.fetch();
      token = (await res.json()).token;
      if (step === "login") { reached(); await held; }
      await route.fulfill({ response: res });
    });
    await page.route(fc.url + "/api/v1/vault/sync", async (route) => {
      const res = await route.fetch();
      reached();
      await held;
      await route.fulfill({ response: res });
    });
    // The test before changed the master password.
    await label(page, "Master password").fill(MASTER + " again");
    await button(page, "Unlock").click();
    await waiting;
    const logout = page.waitForResponse((r) => r.url().endsWith("/logout"));
    await page.evaluate(() => window.handle.destroy());
    release();
    assert.equal((await logout).request().headers().authorization, "Bearer " + token, step);
    const dead = new Z.Client(fc.url);
    dead.token = token;
    await assert.rejects(dead.req("GET", "/sync"), { status: 401 }, step);
    assert.deepEqual(seen.filter((s) => s !== "POST /logout"), ["POST /prelogin", "POST /login"].concat(step === "sync" ? ["GET /sync"] : []), step);
    assert.equal(await page.evaluate(() => window.handle.unlocked() || document.getElementById("vault").childElementCount), 0, step);
    assert.deepEqual(page.errors, [], step);
    await page.close();
  }
});
