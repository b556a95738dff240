// SPDX-License-Identifier: MIT
// kestro/zarr in a real browser (Debian's chromium): the stores that
// Python's codec writes at test time, served over 127.0.0.1 and read by
// zarrita's fetch store, element for element against NumPy's values; and
// the page web/zarr.html, which draws a slice of each array (its values
// NumPy's) and names the chunk that does not decode.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launch, missing, serve, stop } from "./browser_harness.mjs";
import { noPython, writeStores } from "./zarr_fixture.mjs";

const skip = missing || noPython;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-zarr-browser-"));
let server;
let origin;
let browser;
let described = {};
let values = null;

before(async () => {
  if (skip) return;
  ({ described, values } = writeStores(work));
  // A copy of the store with walk's first chunk cut short.
  fs.cpSync(path.join(work, "arrays.zarr"), path.join(work, "damaged.zarr"), { recursive: true });
  const chunk = path.join(work, "damaged.zarr/walk/0.0");
  fs.writeFileSync(chunk, fs.readFileSync(chunk).subarray(0, 100));
  ({ server, origin } = await serve(work));
  browser = await launch();
});

after(() => stop(browser, server, work));

async function pageAt(url) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.goto(`${origin}${url}`);
  return { page, errors };
}

// A 2-D array's values in C order, or a 1-D array's, as the page draws them.
function plane(name) {
  return Array.from(values(name), Number);
}

test("zarrita's fetch store reads every array exactly", { skip }, async () => {
  // A page of the clone's, with the same import map as web/zarr.html.
  const { page, errors } = await pageAt("/web/zarr.html");
  const got = await page.evaluate(async (names) => {
    const zarr = await import("zarrita");
    const { register } = await import("kestro/zarr");
    register(zarr.registry);
    const store = new zarr.FetchStore(new URL("/fixtures/arrays.zarr/", location.href).href);
    const out = {};
    for (const name of names) {
      const array = await zarr.open(zarr.root(store).resolve(name), { kind: "array" });
      const chunk = await zarr.get(array);
      // C order, from whatever strides come back.
      const { shape, stride, data } = chunk;
      const total = shape.reduce((a, b) => a * b, 1);
      const ordered = [];
      for (let flat = 0; flat < total; flat++) {
        let at = 0;
        let rest = flat;
        for (let d = shape.length - 1; d >= 0; d--) {
          at += (rest % shape[d]) * stride[d];
          rest = Math.floor(rest / shape[d]);
        }
        ordered.push(Number(data[at]));
      }
      out[name] = { shape, values: ordered };
    }
    return out;
  }, Object.keys(described));
  for (const [name, { shape, values: read }] of Object.entries(got)) {
    assert.deepEqual(shape, described[name].shape, name);
    assert.deepEqual(read, plane(name), `${name}: other values than NumPy's`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("the page draws each array's slice, with its figures", { skip }, async () => {
  const { page, errors } = await pageAt("/web/zarr.html?store=/fixtures/arrays.zarr");
  await page.waitForFunction(() => window.drawn);
  const listed = await page.$$eval("#array option", (options) => options.map((o) => o.value));
  assert.deepEqual(listed, ["/plain", "/signal", "/sparse", "/steps", "/walk"]);
  for (const path of listed) {
    await page.evaluate(() => { window.drawn = null; });
    await page.selectOption("#array", path);
    const drawn = await page.waitForFunction(() => window.drawn).then((h) => h.jsonValue());
    const name = path.slice(1);
    assert.equal(drawn.error, undefined, `${name}: ${drawn.error}`);
    assert.deepEqual(drawn.shape, described[name].shape, name);
    assert.deepEqual(drawn.values, plane(name), `${name}: the drawn values are not NumPy's`);
    // Every chunk of a 1-D or 2-D array is read: the figures are the store's.
    assert.equal(drawn.chunks, described[name].chunks, `${name}: chunks`);
    const shown = await page.evaluate(() => ({
      ratio: document.getElementById("ratio").textContent,
      stored: document.getElementById("stored").textContent,
      hidden: document.getElementById("result").hidden,
    }));
    assert.equal(shown.hidden, false);
    assert.equal(shown.ratio, (drawn.raw / drawn.stored).toFixed(3));
    assert.match(shown.stored, /^[\d,]+ bytes$/);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("a chunk that does not decode is named on the page, not drawn", { skip }, async () => {
  const { page } = await pageAt("/web/zarr.html?store=/fixtures/damaged.zarr");
  await page.waitForFunction(() => window.drawn);
  await page.selectOption("#array", "/walk");
  const text = await page.waitForFunction(() => window.drawn && window.drawn.error).then((h) => h.jsonValue());
  assert.match(text, /^kestro chunk walk\/0\.0: /);
  assert.equal(await page.evaluate(() => document.getElementById("result").hidden), true);
  await page.close();
});
