// SPDX-License-Identifier: MIT
// kestro in a real browser: Debian's chromium, driven headless by
// playwright-core, on pages served from loopback. The package as an ES
// module, the streams over fetch(), a module Worker, and the web page
// (web/index.html) both ways, every byte compared with the tool's.
// Skipped, with the reason, where chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const tool = process.env.KESTRO_TOOL || path.join(root, "build/release/kestro");

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    const found = spawnSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).stdout.trim();
    if (found) return found;
  }
  return null;
}

let playwright = null;
try {
  playwright = await import("playwright-core");
} catch {
  // reported below
}
const chromium = findChromium();
const skip = !playwright ? "playwright-core is not installed (npm ci in js/)"
  : !chromium ? "no chromium on the PATH (bash tools/prerequisites js installs Debian's)"
  : !fs.existsSync(tool) ? `no kestro tool at ${tool}`
  : false;

const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-browser-"));
let server;
let origin;
let browser;

// The clone from its top, and the test's own files under /fixtures/.
function serve() {
  const types = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css" };
  server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://localhost");
    const base = url.pathname.startsWith("/fixtures/") ? work : root;
    const name = url.pathname.startsWith("/fixtures/") ? url.pathname.slice("/fixtures".length) : url.pathname;
    const file = path.join(base, path.normalize(decodeURIComponent(name)));
    if (!file.startsWith(base) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": types[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${server.address().port}`)));
}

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
  origin = await serve();
  browser = await playwright.chromium.launch({
    executablePath: chromium,
    headless: true,
    // The machine's network is closed: no background fetches to fail.
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// Bytes cross between the test and the page as base64: a JSON array of
// numbers would cost more than the coding.
const BASE64 = `
  window.toBase64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  window.fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));`;

async function openPage(url) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.addInitScript(BASE64);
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
