// SPDX-License-Identifier: MIT
// kestro in a real browser: Debian's chromium, driven headless by
// playwright-core, on pages served from loopback. The package as an ES
// module, the streams over fetch(), a module Worker, and the web page
// (web/index.html) both ways, every byte compared with the tool's.
// Skipped, with the reason, where chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launch, missing, root, serve, stop } from "./browser_harness.mjs";
import { uniform } from "./generated.mjs";

const tool = process.env.KESTRO_TOOL || path.join(root, "build/release/kestro");

const skip = missing || (!fs.existsSync(tool) ? `no kestro tool at ${tool}` : false);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-browser-"));
let server;
let origin;
let browser;

function withTool(mode, input) {
  const inPath = path.join(work, `tool-${mode}`);
  fs.writeFileSync(inPath, input);
  execFileSync(tool, [mode, inPath, `${inPath}.out`], { stdio: "ignore" });
  return fs.readFileSync(`${inPath}.out`);
}

function sample(size) {
  const words = ["sensor", "7", "reading", "value", "ok", "the", "of", "and"];
  let s = 1;
  let text = "";
  while (text.length < size) {
    s = (s * 1103515245 + 12345) % 2147483648;
    text += words[s % words.length] + (s % 11 === 0 ? "\n" : " ");
  }
  return Buffer.from(text.slice(0, size));
}

before(async () => {
  if (skip) return;
  ({ server, origin } = await serve(work));
  browser = await launch();
});

after(() => stop(browser, server, work));

// Bytes cross between the test and the page as base64: a JSON array of
// numbers would cost more than the coding.
const BASE64 = `
  window.toBase64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  window.fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));`;

// What the page's Workers report, kept for the tests: each progress
// message, and each end (a result or an error).
const RECORD = `
  window.reported = [];
  const RealWorker = window.Worker;
  window.Worker = class extends RealWorker {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", ({ data }) => window.reported.push(
        data.progress === undefined ? { end: data.error || data.name } : { phase: data.phase, progress: data.progress }));
    }
  };`;

async function openPage(url) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.addInitScript(BASE64);
  await page.addInitScript(RECORD);
  await page.goto(`${origin}${url}`);
  return { page, errors };
}

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const unb64 = (text) => Buffer.from(text, "base64");

test("the package as an ES module: the tool's bytes both ways", { skip }, async () => {
  const { page, errors } = await openPage("/js/test/browser/page.html");
  await page.evaluate(() => window.loaded);
  for (const data of [Buffer.alloc(0), Buffer.from("hello world"), sample(300000)]) {
    const packed = unb64(await page.evaluate((text) => toBase64(window.kestro.compress(fromBase64(text))), b64(data)));
    assert.deepEqual(packed, withTool("e", data));
    const back = unb64(await page.evaluate((text) => toBase64(window.kestro.decompress(fromBase64(text))), b64(packed)));
    assert.deepEqual(back, data);
  }
  const refused = await page.evaluate(() => {
    try { window.kestro.compress("text"); } catch (e) { return e instanceof TypeError; }
    return false;
  });
  assert.ok(refused);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the streams over fetch(), and a module Worker", { skip }, async () => {
  const data = sample(2 << 20);
  fs.writeFileSync(path.join(work, "sample.txt"), data);
  fs.writeFileSync(path.join(work, "sample.k"), withTool("e", data));
  const { page, errors } = await openPage("/js/test/browser/page.html");
  await page.evaluate(() => window.loaded);
  const [restored, packed] = await page.evaluate(async () => {
    const { KestroDecompressionStream, KestroCompressionStream } = window.kestro;
    const bytesOf = async (stream) => new Uint8Array(await new Response(stream).arrayBuffer());
    const restored = await bytesOf((await fetch("/fixtures/sample.k")).body.pipeThrough(new KestroDecompressionStream()));
    const original = await fetch("/fixtures/sample.txt");
    const size = Number(original.headers.get("content-length")) || (await original.clone().arrayBuffer()).byteLength;
    const packed = await bytesOf(original.body.pipeThrough(new KestroCompressionStream(size)));
    return [toBase64(restored), toBase64(packed)];
  });
  assert.deepEqual(unb64(restored), data);
  assert.deepEqual(unb64(packed), fs.readFileSync(path.join(work, "sample.k")));
  const fromWorker = await page.evaluate(async (text) => {
    const worker = new Worker("/js/test/browser/worker.mjs", { type: "module" });
    const result = await new Promise((resolve, reject) => {
      worker.onmessage = ({ data }) => resolve(toBase64(data));
      worker.onerror = (event) => reject(new Error(event.message));
      worker.postMessage(fromBase64(text).buffer);
    });
    worker.terminate();
    return result;
  }, b64(data.subarray(0, 100000)));
  assert.deepEqual(unb64(fromWorker), withTool("e", data.subarray(0, 100000)));
  assert.deepEqual(errors, []);
  await page.close();
});

test("the web page compresses and restores a file, with its download link", { skip }, async () => {
  const data = sample(3 << 20);
  const original = path.join(work, "readings.txt");
  fs.writeFileSync(original, data);
  const { page, errors } = await openPage("/web/index.html");
  const download = async (file) => {
    await page.setInputFiles("#file", file);
    await page.waitForSelector("#result:not([hidden])");
    const name = await page.getAttribute("#download", "download");
    const bytes = await page.evaluate(async () =>
      toBase64(new Uint8Array(await (await fetch(document.getElementById("download").href)).arrayBuffer())));
    return { name, bytes: unb64(bytes) };
  };
  const packed = await download(original);
  assert.equal(packed.name, "readings.txt.k");
  assert.deepEqual(packed.bytes, withTool("e", data));
  assert.equal(await page.textContent("#kestroSize"), packed.bytes.length.toLocaleString("en-US"));
  assert.match(await page.textContent("#entropy"), /^\d\.\d{3}$/);
  const packedPath = path.join(work, "readings.txt.k");
  fs.writeFileSync(packedPath, packed.bytes);
  const restored = await download(packedPath);
  assert.equal(restored.name, "readings.txt");
  assert.deepEqual(restored.bytes, data);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the web page: its verdicts, its refusals, its progress, one file at a time", { skip }, async (t) => {
  const { page, errors } = await openPage("/web/index.html");
  const file = (name, bytes) => {
    const at = path.join(work, name);
    fs.writeFileSync(at, bytes);
    return at;
  };
  const result = async (at) => {
    await page.evaluate(() => { window.reported = []; });
    await page.setInputFiles("#file", at);
    await page.waitForFunction(() => window.reported.some((r) => r.end), null, { timeout: 60000 });
    return page.evaluate(() => ({
      shown: !document.getElementById("result").hidden,
      error: document.getElementById("error").hidden ? null : document.getElementById("error").textContent,
      verdict: document.getElementById("verdict").textContent,
      kestroRatio: document.getElementById("kestroRatio").textContent,
      reported: window.reported,
    }));
  };
  const noise = Buffer.from(uniform(300000, 7));

  await t.test("random bytes: neither coder helps (gzip only stores them)", async () => {
    assert.match((await result(file("noise.bin", noise))).verdict, /^Neither coder helps/);
  });
  await t.test("an empty file: nothing to measure, and no ratios of 0", async () => {
    const empty = await result(file("empty.txt", Buffer.alloc(0)));
    assert.equal(empty.verdict, "An empty file: there is nothing to measure.");
    assert.equal(empty.kestroRatio, "");
  });
  await t.test("a small .k that restores to much: the bar moves with the output; gzip measured in the Worker", async () => {
    const many = await result(file("spaces.txt.k", withTool("e", Buffer.alloc(8 << 20, 0x20))));
    assert.ok(many.shown, many.error);
    const restoring = many.reported.filter((r) => r.phase === "restoring").map((r) => r.progress);
    assert.ok(restoring.some((p) => p > 0 && p < 1), `the bar went ${restoring.join(", ")}`);
    assert.ok(many.reported.some((r) => r.phase === "measuring gzip"));
  });
  await t.test("a .k that is no kestro data, and one that goes on after its data", async () => {
    const junk = Buffer.concat([Buffer.from([0xa0, 0x86, 0x01, 0x00]), noise.subarray(0, 3000)]);
    assert.match((await result(file("noise.k", junk))).error, /^noise\.k: not kestro data, or cut short/);
    const joined = await result(file("joined.k", Buffer.concat([withTool("e", Buffer.from("hello")), Buffer.from("more")])));
    assert.match(joined.error,
                 /^joined\.k: 4 bytes after the compressed data were not used \(not kestro data, or files joined\)/);
  });
  await t.test("more than one kestro file holds: said before the file is read", async () => {
    // A sparse file costs no disk.
    const huge = path.join(work, "huge.img");
    fs.writeFileSync(huge, "");
    fs.truncateSync(huge, 2 ** 31);
    await page.setInputFiles("#file", huge);
    await page.waitForSelector("#error:not([hidden])", { timeout: 10000 });
    assert.match(await page.textContent("#error"), /beyond the format's 2 GiB/);
  });
  await t.test("a second file chosen while the first is coded: the download and every figure are the second's", async () => {
    const big = file("big.txt", sample(12 << 20));
    const small = file("small.txt", sample(50000));
    await page.evaluate(() => { window.reported = []; });
    await page.setInputFiles("#file", big);
    await page.waitForFunction(() => window.reported.length > 0);  // the first is being coded
    await page.setInputFiles("#file", small);
    await page.waitForSelector("#result:not([hidden])");
    // Time for a first run that was not cancelled to finish and show its
    // figures over the second's (gzip on 12 MB took a second or two on the
    // page's own thread).
    await page.waitForTimeout(5000);
    const second = await page.evaluate(() => ({
      ends: window.reported.filter((r) => r.end).map((r) => r.end),
      download: document.getElementById("download").getAttribute("download"),
      size: document.getElementById("size").textContent,
      kestroSize: document.getElementById("kestroSize").textContent,
    }));
    assert.deepEqual(second, {
      ends: ["small.txt.k"],  // the first never came back: it was cancelled
      download: "small.txt.k",
      size: (50000).toLocaleString("en-US"),
      kestroSize: withTool("e", sample(50000)).length.toLocaleString("en-US"),
    });
  });
  assert.deepEqual(errors, []);
  await page.close();
});
