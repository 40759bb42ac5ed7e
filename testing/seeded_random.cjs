// A small seeded generator for the scripts' random-input tests, so that a
// failing input can be made again from its seed.
"use strict";

function rng(seed) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return {
    int,
    bytes: (n) => Uint8Array.from({ length: n }, () => int(256)),
    // n characters of alphabet (a string or a list of strings).
    text: (n, alphabet) => Array.from({ length: n }, () => alphabet[int(alphabet.length)]).join(""),
    pick: (list) => list[int(list.length)],
  };
}

module.exports = { rng };
