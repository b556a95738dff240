// SPDX-License-Identifier: MIT
// The shapes of the C tests' generated inputs, from a seeded generator, for
// the tests and bench/js_speed.mjs: the same bytes on every run.

export function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Words from a skewed vocabulary with spaces and newlines.
export function textLike(size, seed) {
  const words = ["the", "of", "and", "a", "to", "in", "is", "int", "return", "const", "value", "#include"];
  const next = random(seed);
  const out = new Uint8Array(size);
  let at = 0;
  while (at < size) {
    const word = words[Math.floor(-Math.log(1 - next()) * 2) % words.length] + (next() < 0.1 ? "\n" : " ");
    for (let i = 0; i < word.length && at < size; i++) out[at++] = word.charCodeAt(i);
  }
  return out;
}

// Independent bytes of an exponential distribution, as residuals are.
export function skewed(size, seed) {
  const next = random(seed);
  return Uint8Array.from({ length: size }, () => Math.min(255, Math.floor(-Math.log(1 - next()) / 0.15)));
}

export function uniform(size, seed) {
  const next = random(seed);
  return Uint8Array.from({ length: size }, () => Math.floor(next() * 256));
}

export const ascending = (size) => Uint8Array.from({ length: size }, (_, i) => i & 255);
