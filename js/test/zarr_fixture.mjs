// SPDX-License-Identifier: MIT
// The zarr tests' stores: written by test/zarr_store.py with Python's
// kestro (in $KESTRO_PYTHON, or the venv python/check makes) and Debian's
// zarr 2, with NumPy's values beside them.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const python = process.env.KESTRO_PYTHON || path.resolve(here, "../../build/venv/bin/python");
const usable =
  fs.existsSync(python) && spawnSync(python, ["-c", "import kestro.numcodecs, zarr"], { stdio: "ignore" }).status === 0;
export const noPython = usable ? false : `no Python with kestro and zarr at ${python} (bash python/check makes it)`;

const TYPED = { "<i2": Int16Array, "<u2": Uint16Array, "<i4": Int32Array, "<f4": Float32Array };

// Writes the stores into dir; returns what each array is, and its values
// (a typed array in C order) by name.
export function writeStores(dir) {
  const run = spawnSync(python, [path.join(here, "zarr_store.py"), dir], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  const described = JSON.parse(fs.readFileSync(path.join(dir, "values.json"), "utf8"));
  const values = (name) => {
    const copy = new Uint8Array(fs.readFileSync(path.join(dir, "values", `${name}.bin`))); // aligned, its own
    return new TYPED[described[name].dtype](copy.buffer);
  };
  return { described, values };
}

// The messages of an error and of its causes, outermost first.
export function causes(error) {
  const messages = [];
  for (let e = error; e; e = e.cause) messages.push(String(e.message));
  return messages.join(" <- ");
}
