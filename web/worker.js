// SPDX-License-Identifier: MIT
// The page's Worker: codes a file a piece at a time, so that the page stays
// responsive and shows progress, and counts its byte values.
import * as kestro from "../js/dist/kestro.mjs";

const PIECE = 1 << 20;

function join(parts) {
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return all;
}

function count(bytes) {
  const histogram = new Array(256).fill(0);
  for (let i = 0; i < bytes.length; i++) histogram[bytes[i]]++;
  return histogram;
}

self.onmessage = async ({ data: { name, restoring, buffer } }) => {
  try {
    await kestro.ready;
    const input = new Uint8Array(buffer);
    const parts = [];
    const step = (at) => self.postMessage({ progress: at / Math.max(1, input.length) });
    if (restoring) {
      const decoder = new kestro.Decoder();
      for (let at = 0; at < input.length; at += PIECE) {
        parts.push(decoder.push(input.subarray(at, at + PIECE)));
        step(at);
      }
      if (!decoder.eof) throw new kestro.TruncatedError("the compressed data ended early");
      if (decoder.unusedData.length) throw new Error(`${decoder.unusedData.length} bytes after the compressed data: not kestro data, or files joined`);
    } else {
      const encoder = new kestro.Encoder(input.length);
      for (let at = 0; at < input.length; at += PIECE) {
        parts.push(encoder.push(input.subarray(at, at + PIECE)));
        step(at);
      }
      parts.push(encoder.end());
    }
    const result = join(parts);
    const original = restoring ? result : input;
    self.postMessage({
      name: restoring ? name.slice(0, -2) : `${name}.k`,
      result,
      original,
      packedSize: restoring ? input.length : result.length,
      histogram: count(original),
    });
  } catch (error) {
    self.postMessage({ error: `${name}: ${error.message}` });
  }
};
