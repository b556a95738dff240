// SPDX-License-Identifier: MIT
// What the browser tests share: Debian's chromium, driven headless by
// playwright-core, and a loopback server for the clone from its top, with
// a test's own files under /fixtures/. Where chromium or playwright-core is
// missing, `missing` says why, for the tests to skip with it.

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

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
  // reported through `missing`
}
const chromium = findChromium();
export const missing = !playwright ? "playwright-core is not installed (npm ci in js/)"
  : !chromium ? "no chromium on the PATH (bash tools/prerequisites js installs Debian's)"
  : false;

const TYPES = {
  ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css",
  ".json": "application/json",
};

// Serves the clone, and fixtures (a directory) under /fixtures/; resolves
// to the server and its origin.
export function serve(fixtures) {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://localhost");
    const base = url.pathname.startsWith("/fixtures/") ? fixtures : root;
    const name = url.pathname.startsWith("/fixtures/") ? url.pathname.slice("/fixtures".length) : url.pathname;
    const file = path.join(base, path.normalize(decodeURIComponent(name)));
    if (!file.startsWith(base) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` })));
}

// Ends what a test file started (either may not have been) and removes its
// work directory.
export async function stop(browser, server, work) {
  if (browser) await browser.close();
  if (server) server.close();
  fs.rmSync(work, { recursive: true, force: true });
}

export function launch() {
  return playwright.chromium.launch({
    executablePath: chromium,
    headless: true,
    // The machine's network is closed: no background fetches to fail.
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}
