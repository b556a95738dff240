#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// Reading zarr arrays in JavaScript: zarrita in Node over the file system,
// the same arrays stored with kestro and with Zlib (level 6), both written
// by Python (js/test/zarr_store.py: zarrita's own zlib codec only decodes),
// read side by side in one run, each array whole, medians of the rounds
// taken in turn. MB/s are of the arrays' raw bytes; every read is compared
// with NumPy's values.
//
// Usage: node bench/zarr_read.mjs [--rounds N]   (after bash python/check and bash js/check)

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const zarr = await import(path.join(root, "js/node_modules/zarrita/dist/src/index.js"));
const { default: FileSystemStore } = await import(path.join(root, "js/node_modules/@zarrita/storage/dist/src/fs.js"));
const { register } = await import(path.join(root, "js/dist/zarr.mjs"));
const { noPython, writeStores } = await import(path.join(root, "js/test/zarr_fixture.mjs"));
if (noPython) {
  console.error(`bench/zarr_read: ${noPython}`);
  process.exit(1);
}
register(zarr.registry);
const at = process.argv.indexOf("--rounds");
const rounds = at > 0 ? Number(process.argv[at + 1]) : 9;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-zarr-bench-"));
process.on("exit", () => fs.rmSync(work, { recursive: true, force: true }));
const { described, values } = writeStores(work);

function stored(dir) {
  return fs.readdirSync(dir).filter((f) => !f.startsWith(".")).reduce((n, f) => n + fs.statSync(path.join(dir, f)).size, 0);
}

async function readAll(store, name) {
  const array = await zarr.open(zarr.root(store).resolve(name), { kind: "array" });
  return zarr.get(array);
}

const median = (list) => list.slice().sort((a, b) => a - b)[list.length >> 1];
const stores = { kestro: "arrays.zarr", zlib: "zlib.zarr" };
console.log("| array | raw bytes | kestro ratio | zlib ratio | kestro read MB/s | zlib read MB/s | kestro / zlib |");
console.log("|---|---:|---:|---:|---:|---:|---:|");
for (const name of Object.keys(described)) {
  const expected = values(name);
  const raw = expected.byteLength;
  const times = { kestro: [], zlib: [] };
  for (let round = 0; round < rounds; round++) {
    for (const [codec, dir] of Object.entries(stores)) {
      const store = new FileSystemStore(path.join(work, dir));
      const start = process.hrtime.bigint();
      const got = await readAll(store, name);
      times[codec].push(Number(process.hrtime.bigint() - start) / 1e9);
      if (got.data.length !== expected.length) throw new Error(`${dir}/${name}: ${got.data.length} values`);
      let sum = 0;
      let want = 0;
      for (let i = 0; i < expected.length; i++) {
        sum += Number(got.data[i]);
        want += Number(expected[i]);
      }
      if (sum !== want) throw new Error(`${dir}/${name}: other values than NumPy's`);
    }
  }
  const rate = (codec) => raw / median(times[codec]) / 1e6;
  const ratio = (codec) => raw / stored(path.join(work, stores[codec], name));
  console.log(`| ${name} | ${raw} | ${ratio("kestro").toFixed(2)} | ${ratio("zlib").toFixed(2)} | ` +
              `${rate("kestro").toFixed(1)} | ${rate("zlib").toFixed(1)} | ${(rate("kestro") / rate("zlib")).toFixed(2)} |`);
}
