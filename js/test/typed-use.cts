// SPDX-License-Identifier: MIT
// The same package through require(), typed (package.test.mjs).
import kestro = require("kestro");

export async function packed(): Promise<Uint8Array> {
  await kestro.ready;
  return kestro.compress(new Uint8Array([1, 2, 3]));
}

import zarr = require("kestro/zarr");

export function registered(): number {
  const names = new Map<string, () => unknown>();
  zarr.register(names);
  return names.size + (zarr.Kestro.codecId === "kestro" ? 1 : 0);
}
