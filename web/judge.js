// SPDX-License-Identifier: MIT
// What the page says, apart from the page: the verdict on a file's figures,
// and what a failure means to someone who only chose a file. Plain
// functions of plain values, so that Node's tests call them as the page does.

// The largest length a kestro file holds (its header is a signed 32-bit N).
export const MAX_LENGTH = 0x7fffffff;

// A coder helps when it saves more than this share of the bytes: random
// bytes come out a few tenths of a percent larger from kestro (its model
// still learns) and a few bytes larger from gzip (stored blocks).
const SAVES = 0.01;

// The sentence under the table. Sizes are in bytes; gzip is null where the
// browser has no CompressionStream.
export function verdict({ size, entropy, kestro, gzip }) {
  if (size === 0) return "An empty file: there is nothing to measure.";
  if (gzip === null) return "";
  const helps = (coded) => coded < size * (1 - SAVES);
  if (!helps(kestro) && !helps(gzip)) {
    return `Neither coder helps: these bytes are close to random (${entropy.toFixed(3)} bits a byte of 8), ` +
      "so they are best stored as they are.";
  }
  if (kestro <= gzip) {
    return "kestro suits these bytes: it is smaller than gzip, and within a little of the order-0 entropy.";
  }
  return "These bytes have structure beyond their distribution (repeated strings): " +
    "a dictionary coder such as gzip does better.";
}

// A ratio cell: none for nothing measured.
export function ratio(size, coded) {
  return size && coded ? (size / coded).toFixed(3) : "";
}

// A refusal before the file is read: a file too large for one kestro file.
export function tooLarge(name, size) {
  if (size <= MAX_LENGTH) return null;
  return `${name} is ${size.toLocaleString("en-US")} bytes: beyond the format's 2 GiB, since one kestro file ` +
    `holds at most ${MAX_LENGTH.toLocaleString("en-US")} bytes (2 GiB less one byte). The kestro tool writes ` +
    `larger inputs as kestro files joined: kestro -z ${name}`;
}

// What a failure while coding `name` means. `restored` is the length the
// data's header gives, when it was read.
export function explain(error, { name, restoring, restored }) {
  const tool = `restore it with the kestro tool instead: kestro -d ${name}`;
  const result = error && error.result;
  if (result === "KESTRO_E_TRUNCATED") {
    return `${name}: not kestro data, or cut short: the data ended before the ` +
      `${restored === undefined ? "" : `${restored.toLocaleString("en-US")} `}bytes its header gives were restored.`;
  }
  if (result === "TRAILING_DATA") return `${name}: ${error.message.replace(/^kestro: /, "")}.`;
  if (result === "KESTRO_E_TOO_SHORT") return `${name}: not kestro data: shorter than the 4-byte header of kestro data.`;
  if (result === "KESTRO_E_BAD_HEADER") return `${name}: not kestro data: its header holds a negative length.`;
  if (result === "NOT_KESTRO") return `${name}: not kestro data: ${error.message}.`;
  // Out of memory: an allocation the tab could not make, or a result too
  // large to hand from the Worker to the page.
  const outOfMemory = error instanceof RangeError || (error && error.name === "DataCloneError") ||
    /memory|allocation/i.test(String(error && error.message));
  if (outOfMemory && restoring) {
    return `${name}: it restores to ${restored === undefined ? "more" : restored.toLocaleString("en-US")} bytes, ` +
      `more than this browser tab can hold in memory; ${tool}.`;
  }
  if (outOfMemory) {
    return `${name}: more than this browser tab can hold in memory; compress it with the kestro tool instead: ` +
      `kestro -z ${name}.`;
  }
  return `${name}: ${String(error && error.message ? error.message : error).replace(/^kestro: /, "")}`;
}
