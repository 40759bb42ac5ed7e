// Loads the vault scripts into this Node process the way a page would:
// as classic scripts that define their globals.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const dir = path.join(__dirname, "..");

function loadVault() {
  if (!globalThis.ZKVault) {
    const file = path.join(dir, "vault.js");
    vm.runInThisContext(fs.readFileSync(file, "utf8"), { filename: file });
  }
  return globalThis.ZKVault;
}

module.exports = { dir, loadVault };
