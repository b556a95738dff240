// SPDX-License-Identifier: MIT
// kestro/zarr in Node: stores written at test time by Debian's zarr 2 and
// kestro's Python codec (test/zarr_store.py), read by zarrita from the file
// system and compared element for element with NumPy's values; bad chunks
// refused with the chunk named; the numcodecs.js class against the Python
// codec's bytes, and zarr.js reading a store without filters.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { before, test } from "node:test";

import FileSystemStore from "@zarrita/storage/fs";
import * as kestro from "kestro";
import { Kestro, KestroCodec, nameChunks, register, registerNumcodecs } from "kestro/zarr";
import * as zarrjs from "zarr";
import * as zarr from "zarrita";

import { causes, noPython, writeStores } from "./zarr_fixture.mjs";

const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-zarr-"));
process.on("exit", () => fs.rmSync(work, { recursive: true, force: true }));
const skip = noPython;
let described = {};
let values = null;

before(() => {
  if (!skip) ({ described, values } = writeStores(work));
});

register(zarr.registry);
registerNumcodecs(zarrjs.addCodec);

function expected(name) {
  return { values: values(name), shape: described[name].shape };
}

// Element for element, whatever strides zarrita hands back (F order).
function assertSame(name, chunk) {
  const { values, shape } = expected(name);
  assert.deepEqual(chunk.shape, shape, `${name}: shape`);
  const cStride = shape.map((_, i) => shape.slice(i + 1).reduce((a, b) => a * b, 1));
  const total = values.length;
  for (let flat = 0; flat < total; flat++) {
    let at = 0;
    for (let d = 0; d < shape.length; d++) at += Math.floor(flat / cStride[d]) % shape[d] * chunk.stride[d];
    if (!Object.is(chunk.data[at], values[flat])) {
      assert.fail(`${name}: element ${flat} is ${chunk.data[at]}, NumPy's ${values[flat]}`);
    }
  }
}

test("zarrita reads every array of the Python-written store exactly", { skip }, async () => {
  const store = await zarr.withConsolidatedMetadata(new FileSystemStore(path.join(work, "arrays.zarr")));
  const listed = store.contents().filter((c) => c.kind === "array").map((c) => c.path).sort();
  assert.deepEqual(listed, ["/plain", "/signal", "/sparse", "/steps", "/walk"]);
  const group = await zarr.open(store, { kind: "group" });
  for (const name of Object.keys(described)) {
    const array = await zarr.open(group.resolve(name), { kind: "array" });
    assertSame(name, await zarr.get(array));
  }
});

test("a slice across chunk edges", { skip }, async () => {
  const store = new FileSystemStore(path.join(work, "arrays.zarr"));
  const array = await zarr.open(zarr.root(store).resolve("walk"), { kind: "array" });
  const got = await zarr.get(array, [zarr.slice(240, 260), 7]);
  const { values } = expected("walk");
  assert.deepEqual(Array.from(got.data), Array.from({ length: 20 }, (_, i) => values[(240 + i) * 100 + 7]));
});

// Each bad chunk put in the place of walk's first chunk: an error that names
// the chunk, never an array.
test("bad chunks are errors that name the chunk", { skip }, async (t) => {
  const chunk = (name) => fs.readFileSync(path.join(work, "arrays.zarr", name));
  const good = chunk("walk/0.0");
  const CASES = [
    { name: "cut in half", bytes: good.subarray(0, good.length >> 1), says: /ended early/ },
    { name: "empty", bytes: new Uint8Array(0), says: /0 bytes, not kestro data/ },
    { name: "three bytes", bytes: good.subarray(0, 3), says: /3 bytes, not kestro data/ },
    { name: "zlib's chunk", bytes: fs.readFileSync(path.join(work, "chunks/plain.0.0.zlib")), says: /2498 bytes, not kestro data/ },
    { name: "bytes after the data", bytes: Buffer.concat([good, Buffer.from("xyz")]), says: /after/ },
    { name: "another array's chunk", bytes: chunk("signal/0"), says: /header says 12000 bytes, and the chunk holds 50000/ },
  ];
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const copy = path.join(work, `bad-${c.name.replace(/\W+/g, "-")}`);
      fs.cpSync(path.join(work, "arrays.zarr"), copy, { recursive: true });
      fs.writeFileSync(path.join(copy, "walk/0.0"), c.bytes);
      const store = nameChunks(new FileSystemStore(copy));
      const array = await zarr.open(zarr.root(store).resolve("walk"), { kind: "array" });
      await assert.rejects(zarr.get(array), (error) => {
        const text = causes(error);
        assert.match(text, /kestro chunk walk\/0\.0: /, text);
        assert.match(text, c.says, text);
        return true;
      });
    });
  }
});

test("the codec's names: numcodecs.kestro and kestro, loading the same class", () => {
  const registry = new Map();
  register(registry);
  assert.deepEqual([...registry.keys()], ["numcodecs.kestro", "kestro"]);
  for (const load of registry.values()) assert.equal(load(), KestroCodec);
});

test("the numcodecs.js class gives the Python codec's bytes, and decodes them", { skip }, async () => {
  const raw = new Uint8Array(fs.readFileSync(path.join(work, "chunks/plain.0.0.raw")));
  const stored = new Uint8Array(fs.readFileSync(path.join(work, "arrays.zarr/plain/0.0")));
  const codec = Kestro.fromConfig({ id: "kestro" });
  assert.equal(codec.codecId, "kestro");
  assert.deepEqual(await codec.encode(raw), stored);
  const decoded = await codec.decode(stored);
  assert.deepEqual(decoded, raw);
  assert.equal(decoded.byteOffset, 0);
  assert.equal(decoded.buffer.byteLength, raw.length, "the result owns its whole buffer");
  const out = new Int16Array(raw.length / 2);
  assert.equal(await codec.decode(stored, out), out);
  assert.deepEqual(new Uint8Array(out.buffer), raw);
  await assert.rejects(codec.decode(stored, new Int16Array(10)), /its header says 3200 bytes, and the chunk holds 20/);
});

test("zarr.js reads a store without filters", { skip }, async () => {
  const dir = path.join(work, "arrays.zarr/plain");
  // zarr.js's own store interface, over the directory.
  const store = {
    async getItem(key) {
      const file = path.join(dir, key);
      if (!fs.existsSync(file)) throw new zarrjs.KeyError(key);
      return new Uint8Array(fs.readFileSync(file)).buffer;
    },
    async containsItem(key) {
      return fs.existsSync(path.join(dir, key));
    },
    async keys() {
      return fs.readdirSync(dir);
    },
  };
  const array = await zarrjs.openArray({ store, mode: "r" });
  const got = await array.getRaw(null);
  const { values } = expected("plain");
  assert.deepEqual(got.shape, [90, 70]);
  assert.deepEqual(Array.from(got.data), Array.from(values));
});

test("a chunk the codec is handed in other views", async () => {
  await kestro.ready;
  const data = new Uint8Array(4000).map((_, i) => (i * 7) & 0xff);
  const packed = kestro.compress(data);
  const codec = KestroCodec.fromConfig({}, { dataType: "uint8", shape: [4000] });
  for (const view of [packed, new DataView(packed.buffer), packed.buffer]) {
    assert.deepEqual(await codec.decode(view), data);
  }
  const other = KestroCodec.fromConfig({}, { dataType: "int32", shape: [10, 10] });
  await assert.rejects(other.decode(packed), /^KestroError: kestro chunk: its header says 4000 bytes, and the chunk holds 400 /);
});

// A v3 store, as zarr-python 3 would write one, under both names: zarrita
// writes it through the codec's encode and reads it back through its
// decode, and each chunk file is kestro's file for the chunk's bytes.
test("a v3 store under numcodecs.kestro and under kestro, written and read by zarrita", async () => {
  await kestro.ready;
  const dir = fs.mkdtempSync(path.join(work, "v3-"));
  const store = new FileSystemStore(dir);
  const data = Int32Array.from({ length: 60 * 50 }, (_, i) => ((i * 2654435761) >>> 20) - 2048);
  for (const name of ["numcodecs.kestro", "kestro"]) {
    const location = zarr.root(store).resolve(name.replace(".", "_"));
    const array = await zarr.create(location, {
      shape: [60, 50], chunkShape: [25, 50], dtype: "int32",
      codecs: [{ name: "bytes", configuration: { endian: "little" } }, { name, configuration: {} }],
    });
    await zarr.set(array, null, { data, shape: [60, 50], stride: [50, 1] });
    const metadata = JSON.parse(fs.readFileSync(path.join(dir, name.replace(".", "_"), "zarr.json"), "utf8"));
    assert.deepEqual(metadata.codecs.map((c) => c.name), ["bytes", name]);
    const reopened = await zarr.open(location, { kind: "array" });
    assert.deepEqual(Array.from((await zarr.get(reopened)).data), Array.from(data));
    // The last chunk: rows 50 to 59, and then fill to the chunk's 25 rows.
    const last = new Int32Array(25 * 50);
    last.set(data.subarray(50 * 50));
    const file = fs.readFileSync(path.join(dir, name.replace(".", "_"), "c/2/0"));
    assert.deepEqual(new Uint8Array(file), kestro.compress(new Uint8Array(last.buffer)));
  }
});
