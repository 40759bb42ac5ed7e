// A tiny page that mounts the vault screens, served by the browser tests
// themselves on a loopback port, and the headless browser that shows it.
"use strict";
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { dir } = require("./load.js");

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>vault</title>
<link rel="stylesheet" href="/vault.css">
<style>html,body{margin:0;height:100%;background:#000}#vault{height:100vh}</style>
<script src="/vault.js"></script><script src="/vault-ui.js"></script>
</head><body><div id="vault"></div>
<script>
  window.rec = { copied: [], opened: [], downloads: [] };
  const o = JSON.parse(new URLSearchParams(location.search).get("o") || "{}");
  o.copy = (t) => { rec.copied.push(t); return Promise.resolve(true); };
  o.open = (u) => { rec.opened.push(u); };
  o.download = (n, t) => { rec.downloads.push({ name: n, text: t }); };
  window.handle = ZKVaultUI.mount(document.getElementById("vault"), o);
</script></body></html>`;

const TYPES = { ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

function startHarness() {
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, "http://x").pathname;
    if (p === "/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(PAGE);
    }
    const name = p.slice(1);
    if (["vault.js", "vault-ui.js", "vault.css"].includes(name)) {
      res.writeHead(200, { "Content-Type": TYPES[path.extname(name)], "Cache-Control": "no-cache" });
      return res.end(fs.readFileSync(path.join(dir, name)));
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        stop: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

async function launchBrowser() {
  const { chromium } = require(path.join(process.env.ZARKEL_SOURCE_DIR || path.join(dir, "../.."), "node_modules/playwright-core"));
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"], headless: true });
}

function shotPath(name) {
  const out = path.join(process.env.ZARKEL_BINARY_DIR || path.join(dir, "../../build"), "vault-screens");
  fs.mkdirSync(out, { recursive: true });
  return path.join(out, name + ".png");
}

module.exports = { startHarness, launchBrowser, shotPath };
