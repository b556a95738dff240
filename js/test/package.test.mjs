// SPDX-License-Identifier: MIT
// The package as it ships: its types under tsc --strict (ES module and
// CommonJS), and the tarball of npm pack, within its size and installed
// offline into an empty project, where it runs both ways.

import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const js = path.resolve(here, "..");
// The pinned compiler, and one from before Uint8Array took a type argument
// (5.7), which gets the package's declarations for older compilers.
const compilers = [["typescript", "5.9"], ["typescript-5.6", "5.6"]].map(([name, version]) =>
  [path.join(js, "node_modules", name, "bin/tsc"), version]);
const tsc = compilers[0][0];
const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-package-"));
after(() => fs.rmSync(work, { recursive: true, force: true }));

test("the types pass tsc --strict, and refuse what they must", { skip: !fs.existsSync(tsc) && "typescript is not installed (npm ci in js/)" }, () => {
  // A project that depends on the package, as a user's does.
  const project = path.join(work, "typed");
  fs.mkdirSync(path.join(project, "node_modules"), { recursive: true });
  fs.symlinkSync(js, path.join(project, "node_modules/kestro"));
  for (const name of ["typed-use.mts", "typed-use.cts"]) fs.copyFileSync(path.join(here, name), path.join(project, name));
  fs.writeFileSync(path.join(project, "package.json"), '{ "type": "module" }\n');
  for (const [compiler, version] of compilers) {
    if (!fs.existsSync(compiler)) assert.fail(`no TypeScript ${version} at ${compiler} (npm ci in js/)`);
    for (const resolution of [["node16", "node16"], ["commonjs", "node10"]]) {
      const files = resolution[0] === "node16" ? ["typed-use.mts", "typed-use.cts"] : ["typed-use.cts"];
      const run = spawnSync(process.execPath, [compiler, "--strict", "--noEmit", "--module", resolution[0],
                                               "--moduleResolution", resolution[1], "--target", "es2022",
                                               "--lib", "es2022,dom", ...files],
                            { cwd: project, encoding: "utf8" });
      assert.equal(run.status, 0, `TypeScript ${version}, ${resolution[1]}: ${run.stdout}${run.stderr}`);
    }
  }
});

test("npm pack gives a small package that installs offline and runs", () => {
  const tarball = execFileSync("npm", ["pack", "--silent", "--pack-destination", work], { cwd: js, encoding: "utf8" }).trim();
  const listed = JSON.parse(execFileSync("npm", ["pack", "--dry-run", "--json"], { cwd: js, encoding: "utf8" }))[0];
  assert.ok(listed.unpackedSize <= 200 * 1024, `unpacked, the package is ${listed.unpackedSize} bytes`);
  const wasm = listed.files.find((f) => f.path === "dist/kestro.wasm");
  assert.ok(wasm && wasm.size <= 32 * 1024, `the module is ${wasm && wasm.size} bytes`);
  const project = path.join(work, "user");
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, "package.json"), '{ "name": "user", "version": "1.0.0", "private": true }\n');
  execFileSync("npm", ["install", "--offline", "--no-audit", "--no-fund", "--silent", path.join(work, tarball)],
               { cwd: project, stdio: "ignore" });
  const hello = "0b00000067f73310f6876605e6c151b000";
  const esm = spawnSync(process.execPath, ["--input-type=module", "-e", `
    import { ready, compress } from "kestro";
    import { createRequire } from "node:module";
    await ready;
    const wasm = createRequire(import.meta.url).resolve("kestro/kestro.wasm");
    console.log(Buffer.from(compress(new TextEncoder().encode("hello world"))).toString("hex"), wasm.endsWith("kestro.wasm"));`],
    { cwd: project, encoding: "utf8" });
  assert.equal(esm.stdout.trim(), `${hello} true`, esm.stderr);
  const cjs = spawnSync(process.execPath, ["-e", `
    const { ready, compress, decompress } = require("kestro");
    ready.then(() => console.log(Buffer.from(decompress(compress(new TextEncoder().encode("hello")))).toString()));`],
    { cwd: project, encoding: "utf8" });
  assert.equal(cjs.stdout.trim(), "hello", cjs.stderr);
});
