// SPDX-License-Identifier: MIT
// kestro for JavaScript in Node's own test runner: the tool's bytes both
// ways on the worked examples and a generated corpus, every way of cutting
// the data for the push objects and the streams, cut, damaged and bomb
// inputs, the calls' contracts, and memory over many calls. The package is
// imported by its name, through its exports, as a user imports it.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import * as kestro from "kestro";

import { ascending, random, skewed, textLike, uniform } from "./generated.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
await kestro.ready;

// The kestro tool whose bytes these must be: $KESTRO_TOOL, or the clone's
// release build.
const tool = process.env.KESTRO_TOOL || path.join(root, "build/release/kestro");
const haveTool = fs.existsSync(tool);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-js-"));
process.on("exit", () => fs.rmSync(work, { recursive: true, force: true }));

function runTool(mode, input) {
  const inPath = path.join(work, "in");
  const outPath = path.join(work, "out");
  fs.writeFileSync(inPath, input);
  const run = spawnSync(tool, [mode, inPath, outPath], { stdio: ["ignore", "ignore", "pipe"] });
  return { status: run.status, bytes: new Uint8Array(fs.readFileSync(outPath)) };
}

const hex = (text) => Uint8Array.from(text.split(/\s+/).filter(Boolean).map((b) => parseInt(b, 16)));
const ascii = (text) => new TextEncoder().encode(text);

// The worked examples, as compressed files.
const EXAMPLES = [
  [new Uint8Array(0), hex("00 00 00 00 00 00 00 00")],
  [hex("61"), hex("01 00 00 00 60 9F 60 9F")],
  [ascii("abc"), hex("03 00 00 00 61 0A 48 D0 F3 00")],
  [ascii("a".repeat(10)), hex("0A 00 00 00 60 FF ED DF 5D 0F 08")],
  [ascii("hello world"), hex("0B 00 00 00 67 F7 33 10 F6 87 66 05 E6 C1 51 B0 00")],
  [ascii("a".repeat(5000)),
   hex("88 13 00 00 60 FF ED E0 C4 7E A4 F9 7B 86 5A A7 AA 10 1B C3 30 F7 6D 9C 45 6F 72 19")],
];

const CORPUS = {
  "all byte values": ascending(256),
  "the limit reached exactly (10231 ascending)": ascending(10231),
  "4079 a, the first rescale": ascii("a".repeat(4079)),
  "text, 1 MB": textLike(1 << 20, 1),
  "skewed, 1 MB": skewed(1 << 20, 2),
  "uniform, 300 kB": uniform(300000, 3),
  "one value, 1 MB": new Uint8Array(1 << 20).fill(0x20),
};

test("the worked examples, both ways", () => {
  for (const [data, packed] of EXAMPLES) {
    assert.deepEqual(kestro.compress(data), packed);
    assert.deepEqual(kestro.decompress(packed), data);
    assert.equal(kestro.decompressedSize(packed), data.length);
  }
});

test("a generated corpus gives the tool's bytes, both ways", { skip: !haveTool && `no kestro tool at ${tool}` }, () => {
  for (const [name, data] of Object.entries(CORPUS)) {
    const packed = kestro.compress(data);
    const byTool = runTool("e", data);
    assert.equal(byTool.status, 0, name);
    assert.deepEqual(packed, byTool.bytes, name);
    assert.deepEqual(kestro.decompress(byTool.bytes), data, name);
  }
});

test("inputs above the one-shot size go in pieces, with the same bytes", { skip: !haveTool && "no tool" }, () => {
  const data = textLike(20 << 20, 9);
  const packed = kestro.compress(data);
  assert.deepEqual(packed, runTool("e", data).bytes);
  assert.deepEqual(kestro.decompress(packed), data);
});

// Every way of cutting: a byte at a time, primes, random pieces, empty
// pieces, all at once.
function cuttings(size, seed) {
  const next = random(seed);
  const ways = {
    "all at once": [size],
    "one byte at a time": Array(Math.min(size, 3000)).fill(1).concat([Math.max(0, size - 3000)]),
    "primes": [1, 2, 3, 5, 7, 11, 13, 4099, 65537],
    "random pieces": Array.from({ length: 40 }, () => Math.floor(next() * 5000)),
    "empty pieces between": [0, 5, 0, 0, 1000, 0],
  };
  return Object.entries(ways).map(([name, sizes]) => {
    const pieces = [];
    let at = 0;
    for (const s of sizes) {
      pieces.push([at, Math.min(size, at + s)]);
      at = Math.min(size, at + s);
    }
    pieces.push([at, size]);
    return [name, pieces];
  });
}

test("the push objects give the one-shot bytes for any cutting", () => {
  const data = textLike(200000, 4);
  const packed = kestro.compress(data);
  const tail = ascii("the next member");
  for (const [name, pieces] of cuttings(data.length, 5)) {
    const encoder = new kestro.Encoder(data.length);
    const out = [];
    for (const [from, to] of pieces) out.push(encoder.push(data.subarray(from, to)));
    out.push(encoder.end());
    assert.deepEqual(Buffer.concat(out), Buffer.from(packed), name);
  }
  const whole = Uint8Array.from([...packed, ...tail]);
  for (const [name, pieces] of cuttings(whole.length, 6)) {
    const decoder = new kestro.Decoder();
    assert.equal(decoder.size, null);
    const out = [];
    for (const [from, to] of pieces) out.push(decoder.push(whole.subarray(from, to)));
    assert.deepEqual(Buffer.concat(out), Buffer.from(data), name);
    assert.ok(decoder.eof, name);
    assert.equal(decoder.size, data.length);
    assert.deepEqual(decoder.unusedData, tail, name);
  }
});

async function throughStream(stream, data, pieces) {
  const readable = new ReadableStream({
    start(controller) {
      for (const [from, to] of pieces) controller.enqueue(data.slice(from, to));
      controller.close();
    },
  });
  const out = [];
  for await (const chunk of readable.pipeThrough(stream)) out.push(chunk);
  return new Uint8Array(Buffer.concat(out));
}

test("the streams give the one-shot bytes for any cutting", async () => {
  const data = skewed(150000, 7);
  const packed = kestro.compress(data);
  for (const [name, pieces] of cuttings(data.length, 8)) {
    assert.deepEqual(await throughStream(new kestro.KestroCompressionStream(data.length), data, pieces), packed, name);
  }
  for (const [name, pieces] of cuttings(packed.length, 9)) {
    assert.deepEqual(await throughStream(new kestro.KestroDecompressionStream(), packed, pieces), data, name);
  }
  await assert.rejects(throughStream(new kestro.KestroDecompressionStream(), packed.slice(0, -1), [[0, packed.length - 1]]),
                       kestro.TruncatedError);
  const joined = Uint8Array.from([...packed, 1, 2, 3]);
  await assert.rejects(throughStream(new kestro.KestroDecompressionStream(), joined, [[0, joined.length]]),
                       (e) => e instanceof kestro.KestroError && e.result === "TRAILING_DATA");
  await assert.rejects(throughStream(new kestro.KestroCompressionStream(data.length + 1), data, [[0, data.length]]),
                       (e) => e instanceof kestro.KestroError && e.result === "KESTRO_E_READ");
});

test("cut data: the bytes the tool defines with allowTruncated, else TruncatedError", { skip: !haveTool && "no tool" }, () => {
  for (const [, whole] of EXAMPLES.slice(4)) {
    for (let cut = 0; cut < whole.length; cut++) {
      const part = whole.slice(0, cut);
      if (cut < 4) {
        assert.throws(() => kestro.decompress(part), (e) => e.result === "KESTRO_E_TOO_SHORT");
        continue;
      }
      assert.throws(() => kestro.decompress(part), kestro.TruncatedError);
      const byTool = runTool("d", part);
      assert.equal(byTool.status, 1);
      assert.deepEqual(kestro.decompress(part, { allowTruncated: true }), byTool.bytes, `cut to ${cut}`);
    }
  }
});

test("damaged headers and decompression bombs", () => {
  assert.throws(() => kestro.decompress(hex("FF FF FF FF 00 00 00 00")),
                (e) => e instanceof kestro.KestroError && e.result === "KESTRO_E_BAD_HEADER");
  assert.throws(() => kestro.decompressedSize(hex("01 00")), (e) => e.result === "KESTRO_E_TOO_SHORT");
  // Ten bytes that say 2 GiB: refused at once, before anything is allocated.
  const bomb = hex("FF FF FF 7F 12 34 56 78 9A BC");
  assert.throws(() => kestro.decompress(bomb), kestro.TruncatedError);
  assert.throws(() => kestro.decompress(kestro.compress(ascii("x".repeat(1000))), { maxLength: 999 }),
                (e) => e instanceof kestro.KestroError && e.result === "MAX_LENGTH");
  assert.deepEqual(kestro.decompress(kestro.compress(ascii("x".repeat(1000))), { maxLength: 1000 }).length, 1000);
  // Damage inside the coded data is not detected as such: the right
  // length, or (where the damaged data ends before its last byte, or needs
  // more) the refusal of the bytes left over or of data cut short; never a
  // crash.
  const packed = kestro.compress(textLike(50000, 10));
  for (let i = 4; i < packed.length; i += 997) {
    const damaged = packed.slice();
    damaged[i] ^= 0x5a;
    try {
      assert.equal(kestro.decompress(damaged, { allowTruncated: true }).length, 50000);
    } catch (error) {
      assert.equal(error.result, "TRAILING_DATA", `damage at ${i}: ${error.message}`);
    }
  }
});

test("what is not kestro data: bytes after the data, lengths the data cannot hold", () => {
  const [data, packed] = EXAMPLES[4];
  for (const [tail, message] of [[hex("00"), /: 1 byte after the compressed data was not used/],
                                 [ascii("trailing bytes"), /: 14 bytes after the compressed data were not used/]]) {
    const joined = Uint8Array.from([...packed, ...tail]);
    assert.throws(() => kestro.decompress(joined), (e) => e instanceof kestro.KestroError && e.result === "TRAILING_DATA" &&
                  message.test(e.message));
    const decoder = new kestro.Decoder();
    assert.deepEqual(decoder.push(joined), data);
    assert.deepEqual(decoder.unusedData, tail);
  }
  // Above the one-shot size, through the pieces: the same refusal.
  const big = kestro.compress(textLike(17 << 20, 11));
  assert.throws(() => kestro.decompress(Uint8Array.from([...big.subarray(0, 16), ...big.subarray(16), 1, 2])),
                (e) => e.result === "TRAILING_DATA" && /2 bytes after/.test(e.message));
  // allowTruncated keeps data cut short as the tool does, up to 1 MiB
  // beyond what complete data of its size can hold; beyond, not kestro data,
  // refused before anything is allocated (ten bytes that say 2 GiB).
  assert.equal(kestro.decompress(hex("10 0B 10 00 12 34 56 78"), { allowTruncated: true }).length, 2832 + (1 << 20));
  for (const beyond of [hex("11 0B 10 00 12 34 56 78"), hex("FF FF FF 7F 12 34 56 78 9A BC")]) {
    assert.throws(() => kestro.decompress(beyond, { allowTruncated: true }),
                  (e) => e instanceof kestro.TruncatedError && /not kestro data/.test(e.message));
  }
});

test("a Decoder with maxLength refuses the header before any output", () => {
  const packed = kestro.compress(new Uint8Array(5000).fill(0x61));
  const decoder = new kestro.Decoder({ maxLength: 4999 });
  assert.throws(() => decoder.push(packed), (e) => e instanceof kestro.KestroError && e.result === "MAX_LENGTH");
  assert.throws(() => decoder.push(packed), /after an error/);
  assert.equal(new kestro.Decoder({ maxLength: 5000 }).push(packed).length, 5000);
  // One push of a few bytes that say 2 GiB: refused, nothing decoded.
  const bomb = new kestro.Decoder({ maxLength: 1 << 30 });
  assert.throws(() => bomb.push(hex("FF FF FF 7F 00 00 00 00")), (e) => e.result === "MAX_LENGTH");
  assert.throws(() => new kestro.Decoder({ maxLength: -1 }), TypeError);
});

test("after the end a Decoder keeps what comes, copying each chunk once", () => {
  const [, packed] = EXAMPLES[4];
  const decoder = new kestro.Decoder();
  decoder.push(packed);
  assert.ok(decoder.eof);
  // Every byte copied by Uint8Array.prototype.set while 200 chunks come
  // after the end: a decoder that joined them on every push would copy
  // each chunk again and again (quadratic), and the page took minutes to
  // refuse a large file.
  const chunk = new Uint8Array(64 << 10).fill(7);
  const set = Uint8Array.prototype.set;
  let copied = 0;
  Uint8Array.prototype.set = function (source, offset) {
    copied += source.length;
    return set.call(this, source, offset);
  };
  try {
    for (let i = 0; i < 200; i++) assert.equal(decoder.push(chunk).length, 0);
  } finally {
    Uint8Array.prototype.set = set;
  }
  assert.ok(copied <= 2 * 200 * chunk.length, `${copied} bytes copied for ${200 * chunk.length} pushed`);
  assert.equal(decoder.unusedData.length, 200 * chunk.length);
  assert.ok(decoder.unusedData.every((b) => b === 7));
});

test("the decompression stream hands its output out as it is read, and errors at once on what follows", async () => {
  // 64 MiB of one value compress to a few hundred bytes: one chunk in,
  // pieces of at most 1 MiB out, each made only when the reader asks.
  const size = 64 << 20;
  const packed = kestro.compress(new Uint8Array(size).fill(0x20));
  const stream = new kestro.KestroDecompressionStream();
  const writer = stream.writable.getWriter();
  let taken = false;
  const write = writer.write(packed).then(() => { taken = true; });
  const reader = stream.readable.getReader();
  const first = await reader.read();
  assert.ok(first.value.length > 0 && first.value.length <= 1 << 20, `a piece of ${first.value.length} bytes`);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(taken, false, "the chunk was decoded whole before its output was asked for");
  let total = first.value.length;
  for (let next = await reader.read(); !next.done && total < size; next = await reader.read()) {
    assert.ok(next.value.length <= 1 << 20);
    total += next.value.length;
    if (total === size) break;
  }
  await write;
  assert.equal(total, size);
  await writer.close();
  assert.equal((await reader.read()).done, true);
  // maxLength, and bytes after the data: refused the moment they show.
  await assert.rejects(throughStream(new kestro.KestroDecompressionStream({ maxLength: size - 1 }), packed,
                                     [[0, packed.length]]),
                       (e) => e.result === "MAX_LENGTH");
  const late = new kestro.KestroDecompressionStream();
  const lateWriter = late.writable.getWriter();
  const lateReader = late.readable.getReader();
  const [, hello] = EXAMPLES[4];
  const reading = (async () => { for (;;) if ((await lateReader.read()).done) return; })();
  await lateWriter.write(hello);
  await assert.rejects(lateWriter.write(ascii("junk")), (e) => e.result === "TRAILING_DATA");
  await assert.rejects(reading, (e) => e.result === "TRAILING_DATA");
});

test("the ES module and the CommonJS entry share one engine and one set of classes", () => {
  const run = spawnSync(process.execPath, ["--input-type=module", "-e", `
    import * as esm from "kestro";
    import { createRequire } from "node:module";
    const cjs = createRequire(import.meta.url)("kestro");
    await esm.ready;
    let same = false;
    try { cjs.decompress(new Uint8Array([1, 2])); } catch (e) { same = e instanceof esm.KestroError; }
    console.log(same, cjs.Decoder === esm.Decoder, cjs.ready === esm.ready);`], { cwd: here, encoding: "utf8" });
  assert.equal(run.stdout.trim(), "true true true", run.stderr);
});

test("the calls' contracts", () => {
  for (const bad of ["text", [1, 2, 3], new ArrayBuffer(4), new Uint16Array(4), null, undefined]) {
    assert.throws(() => kestro.compress(bad), TypeError);
    assert.throws(() => kestro.decompress(bad), TypeError);
    assert.throws(() => new kestro.Decoder().push(bad), TypeError);
  }
  assert.throws(() => new kestro.Encoder(-1), TypeError);
  assert.throws(() => new kestro.Encoder(2 ** 31), (e) => e.result === "KESTRO_E_SRC_TOO_LARGE");
  const encoder = new kestro.Encoder(3);
  assert.throws(() => encoder.push(ascii("abcd")), RangeError);
  encoder.push(ascii("ab"));
  assert.throws(() => encoder.end(), (e) => e.result === "KESTRO_E_READ" && /2 of the 3/.test(e.message));
  assert.equal(kestro.compressBound(0), 8);
  assert.equal(kestro.compressBound(2 ** 31 - 1), 3 * (2 ** 31 - 1) + 8);
  assert.equal(kestro.compressBound(2 ** 31), 0);
  assert.equal(kestro.decompressBound(7), 0);
  assert.equal(kestro.decompressBound(8), 2832);
  assert.equal(kestro.decompressBound(1e9), 2 ** 31 - 1);
  assert.equal(kestro.version, JSON.parse(fs.readFileSync(path.join(here, "../package.json"), "utf8")).version);
  assert.match(fs.readFileSync(path.join(root, "CMakeLists.txt"), "utf8"), new RegExp(`project\\(kestro VERSION ${kestro.version} `));
});

test("a call before the module is compiled throws a clear Error", () => {
  const run = spawnSync(process.execPath, ["--input-type=module", "-e", `
    import * as kestro from "kestro";

import { ascending, random, skewed, textLike, uniform } from "./generated.mjs";
    try { kestro.compress(new Uint8Array(1)); console.log("no error"); }
    catch (e) { console.log(e.constructor.name, /await kestro.ready/.test(e.message)); }
    await kestro.ready;
    console.log(kestro.compress(new Uint8Array(0)).length);`], { cwd: here, encoding: "utf8" });
  assert.equal(run.stdout, "Error true\n8\n");
});

test("CommonJS gives the same module", () => {
  const run = spawnSync(process.execPath, ["-e", `
    const kestro = require("kestro");
    kestro.ready.then(() => console.log(Buffer.from(kestro.compress(new TextEncoder().encode("hello world"))).toString("hex")));`],
    { cwd: here, encoding: "utf8" });
  assert.equal(run.stdout.trim(), "0b00000067f73310f6876605e6c151b000");
});

test("memory stays flat over 10^5 calls", () => {
  // In a process of its own, collected before each reading: the module's
  // memory grows with the largest buffer, never with the number of calls.
  const run = spawnSync(process.execPath, ["--expose-gc", "--input-type=module", "-e", `
    import * as kestro from "kestro";

import { ascending, random, skewed, textLike, uniform } from "./generated.mjs";
    await kestro.ready;
    const data = new Uint8Array(2000).map((_, i) => (i * 31) & 63);
    const packed = kestro.compress(data);
    const round = (count) => {
      for (let i = 0; i < count; i++) {
        kestro.decompress(kestro.compress(data));
        if (i % 10 === 0) { const d = new kestro.Decoder(); d.push(packed.subarray(0, 9)); }  // dropped half-way
        if (i % 10 === 5) { try { kestro.decompress(packed.subarray(0, 30)); } catch {} }
      }
    };
    round(1000);
    gc(); await new Promise((r) => setTimeout(r, 50)); gc();
    const before = process.memoryUsage().rss;
    round(100000);
    gc(); await new Promise((r) => setTimeout(r, 50)); gc();
    console.log(process.memoryUsage().rss - before);`], { cwd: here, encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  const grown = Number(run.stdout);
  assert.ok(grown < 16 << 20, `the process grew by ${grown} bytes over 10^5 calls`);
});
