// SPDX-License-Identifier: MIT
// The page's Worker: codes one file a piece at a time, so that the page
// stays responsive and shows progress; counts its byte values; and measures
// gzip on it through the browser's own CompressionStream, here too, so that
// a large file never blocks the page. One Worker a file: the page ends it
// when another file is chosen.
import * as kestro from "../js/dist/kestro.mjs";
import { explain } from "./judge.js";

const PIECE = 1 << 20;
// As the tool: beyond this many bytes more than complete data of its size
// can hold, a header belongs to data that is no kestro data.
const LENGTH_SLACK = 1 << 20;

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

const step = (phase, done) => self.postMessage({ phase, progress: done });

function pieces(bytes) {
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (at >= bytes.length) {
        controller.close();
        return;
      }
      controller.enqueue(bytes.subarray(at, at + PIECE));
      at += PIECE;
    },
  });
}

function compressAll(input) {
  const encoder = new kestro.Encoder(input.length);
  const parts = [];
  for (let at = 0; at < input.length; at += PIECE) {
    parts.push(encoder.push(input.subarray(at, at + PIECE)));
    step("compressing", Math.min(1, (at + PIECE) / input.length));
  }
  parts.push(encoder.end());
  return join(parts);
}

// Through the decompression stream, whose output comes a piece at a time:
// the progress follows the output, so a small .k that restores to much
// still moves the bar.
async function restore(input, job) {
  const n = kestro.decompressedSize(input);
  job.restored = n;
  if (n > kestro.decompressBound(input.length) + LENGTH_SLACK) {
    const error = new Error(`its first four bytes say ${n.toLocaleString("en-US")} bytes, which ` +
      `${input.length.toLocaleString("en-US")} bytes of kestro data cannot hold`);
    error.result = "NOT_KESTRO";
    throw error;
  }
  const result = new Uint8Array(n);
  const reader = pieces(input).pipeThrough(new kestro.KestroDecompressionStream()).getReader();
  let at = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    result.set(value, at);
    at += value.length;
    step("restoring", at / Math.max(1, n));
  }
  return result;
}

async function gzipSize(bytes) {
  if (typeof CompressionStream !== "function") return null;
  const stream = new CompressionStream("gzip");
  const writer = stream.writable.getWriter();
  const counted = (async () => {
    const reader = stream.readable.getReader();
    let size = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return size;
      size += value.length;
    }
  })();
  for (let at = 0; at < bytes.length; at += PIECE) {
    await writer.write(bytes.subarray(at, at + PIECE));
    step("measuring gzip", Math.min(1, (at + PIECE) / bytes.length));
  }
  await writer.close();
  return counted;
}

self.onmessage = async ({ data: { name, restoring, buffer } }) => {
  const job = { name, restoring, restored: undefined };
  try {
    await kestro.ready;
    const input = new Uint8Array(buffer);
    const result = restoring ? await restore(input, job) : compressAll(input);
    const original = restoring ? result : input;
    const histogram = count(original);
    const gzip = await gzipSize(original);
    // The result is handed over, not copied: the page needs no other copy
    // of the original, whose figures come with it.
    self.postMessage({
      name: restoring ? name.slice(0, -2) : `${name}.k`,
      result,
      size: original.length,
      packedSize: restoring ? input.length : result.length,
      histogram,
      gzip,
    }, [result.buffer]);
  } catch (error) {
    self.postMessage({ error: explain(error, job) });
  }
};
