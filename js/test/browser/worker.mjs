// SPDX-License-Identifier: MIT
// A module Worker that compresses what it is sent: the package runs there
// unchanged.
import * as kestro from "/js/dist/kestro.mjs";

self.onmessage = async ({ data }) => {
  await kestro.ready;
  self.postMessage(kestro.compress(new Uint8Array(data)));
};
