#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// kestro for JavaScript against the C library through the tool, on the same
// data in one run: text-like and skewed bytes, 16 MiB each, medians of
// seven rounds taken in turn. The JavaScript side is timed around each call
// in this process; the tool's side is the coding time it reports itself
// ("Time: N msecs", which leaves out starting the process). Every result is
// compared with the tool's bytes.
//
// Usage: node bench/js_speed.mjs [--mib N] [--rounds N]   (after bash js/build)

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const kestro = await import(path.join(root, "js/dist/kestro.mjs"));
const { textLike, skewed } = await import(path.join(root, "js/test/generated.mjs"));
await kestro.ready;
const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const size = arg("--mib", 16) << 20;
const rounds = arg("--rounds", 7);
const tool = process.env.KESTRO_TOOL || path.join(root, "build/release/kestro");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-jsbench-"));

function toolMs(mode, input, output) {
  const report = execFileSync(tool, [mode, input, output], { encoding: "utf8" });
  return Number(/Time: (\d+) msecs/.exec(report)[1]);
}

const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];
console.log(`| data | JavaScript compress MB/s | the tool | ratio | JavaScript decompress MB/s | the tool | ratio |`);
console.log(`|---|---:|---:|---:|---:|---:|---:|`);
for (const [name, data] of [["text", textLike(size, 1)], ["skewed", skewed(size, 2)]]) {
  const input = path.join(work, name);
  fs.writeFileSync(input, data);
  const times = { jc: [], jd: [], tc: [], td: [] };
  let packed;
  for (let r = 0; r < rounds; r++) {
    let t = performance.now();
    packed = kestro.compress(data);
    times.jc.push(performance.now() - t);
    t = performance.now();
    const back = kestro.decompress(packed);
    times.jd.push(performance.now() - t);
    if (Buffer.compare(Buffer.from(back), Buffer.from(data)) !== 0) throw new Error(`${name}: not restored`);
    times.tc.push(toolMs("e", input, `${input}.k`));
    times.td.push(toolMs("d", `${input}.k`, `${input}.out`));
  }
  if (Buffer.compare(Buffer.from(packed), fs.readFileSync(`${input}.k`)) !== 0) throw new Error(`${name}: not the tool's bytes`);
  const rate = (ms) => size / 1e3 / ms;
  const [jc, tc, jd, td] = [rate(median(times.jc)), rate(median(times.tc)), rate(median(times.jd)), rate(median(times.td))];
  console.log(`| ${name} | ${jc.toFixed(1)} | ${tc.toFixed(1)} | ${(jc / tc).toFixed(2)} | ${jd.toFixed(1)} | ${td.toFixed(1)} | ${(jd / td).toFixed(2)} |`);
}
fs.rmSync(work, { recursive: true, force: true });
