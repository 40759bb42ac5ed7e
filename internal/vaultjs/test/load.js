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

// Starts the test control server program on a loopback port with one
// account; resolves to {url, stop}.
function startFakeControl(accounts) {
  const { spawn } = require("node:child_process");
  const bin = process.env.ZARKEL_FAKE_CONTROL;
  if (!bin) throw new Error("ZARKEL_FAKE_CONTROL is not set (run through ctest)");
  const args = ["--listen", "127.0.0.1:0"];
  for (const [email, pw] of Object.entries(accounts)) args.push("--account", `${email}:${pw}`);
  // Its error output is passed on rather than inherited, so that a server
  // outliving a killed test never holds the test runner's output open.
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
  child.stderr.on("data", (d) => process.stderr.write(d));
  // Never outlive the test process, however it ends.
  const reap = () => child.kill("SIGKILL");
  process.on("exit", reap);
  return new Promise((resolve, reject) => {
    let out = "";
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`fake-control exited with ${code}`)));
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        child.removeAllListeners("exit");
        resolve({
          url: out.slice(0, nl).trim(),
          stop: () => new Promise((done) => {
            process.off("exit", reap);
            child.on("exit", done);
            child.kill("SIGTERM");
          }),
        });
      }
    });
  });
}

module.exports.startFakeControl = startFakeControl;
