// SPDX-License-Identifier: MIT
// What the web page says (web/judge.js), in Node: the verdict for each kind
// of figures, and what each failure means to someone who only chose a file.
// The page itself runs in the browser tests.

import assert from "node:assert/strict";
import { test } from "node:test";

import { explain, ratio, tooLarge, verdict } from "../../web/judge.js";

test("the verdicts", () => {
  const cases = [
    [{ size: 0, entropy: 0, kestro: 8, gzip: 20 }, /^An empty file: there is nothing to measure\.$/],
    // Random bytes: kestro a little larger, gzip a stored copy.
    [{ size: 100000, entropy: 7.998, kestro: 100460, gzip: 100051 }, /^Neither coder helps: .* \(7\.998 bits a byte of 8\)/],
    [{ size: 100000, entropy: 2.5, kestro: 31300, gzip: 40000 }, /^kestro suits these bytes/],
    [{ size: 100000, entropy: 4.6, kestro: 58000, gzip: 25000 }, /repeated strings/],
    [{ size: 100000, entropy: 4.6, kestro: 58000, gzip: null }, /^$/],
  ];
  for (const [figures, expected] of cases) assert.match(verdict(figures), expected, JSON.stringify(figures));
  assert.equal(ratio(0, 8), "");
  assert.equal(ratio(1000, 500), "2.000");
});

test("what a failure means", () => {
  const named = (result, message = "") => Object.assign(new Error(message), { result });
  const restoring = { name: "big.img.k", restoring: true, restored: 2147483647 };
  const cases = [
    [named("KESTRO_E_TRUNCATED"), restoring, /^big\.img\.k: not kestro data, or cut short: .*2,147,483,647 bytes/],
    [named("TRAILING_DATA", "kestro: 4 bytes after the compressed data were not used (not kestro data, or files joined)"),
     restoring, /^big\.img\.k: 4 bytes after the compressed data were not used \(not kestro data, or files joined\)\.$/],
    [named("KESTRO_E_TOO_SHORT"), restoring, /shorter than the 4-byte header/],
    // A result too large for the tab: an allocation that failed, or one the
    // Worker could not hand over. The tool is named, with its line.
    [new RangeError("Array buffer allocation failed"), restoring,
     /restores to 2,147,483,647 bytes, more than this browser tab can hold in memory; .*kestro -d big\.img\.k\.$/],
    [Object.assign(new Error("Data cannot be cloned, out of memory."), { name: "DataCloneError" }), restoring,
     /more than this browser tab can hold in memory/],
    [new RangeError("Array buffer allocation failed"), { name: "video.raw", restoring: false },
     /kestro -z video\.raw\./],
  ];
  for (const [error, job, expected] of cases) assert.match(explain(error, job), expected, error.message);
  assert.equal(tooLarge("small", 2 ** 31 - 1), null);
  assert.match(tooLarge("disk.img", 2 ** 31), /^disk\.img is 2,147,483,648 bytes: beyond the format's 2 GiB.* kestro -z disk\.img$/);
});
