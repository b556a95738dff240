// SPDX-License-Identifier: MIT
// kestro for JavaScript: the C library's own engine, compiled to
// WebAssembly, under a thin layer in the manner of the web's
// CompressionStream. The bytes are the kestro tool's, byte for byte.
//
// What the reader must know first:
//
//  * js/build turns this file into the package's ES module and its CommonJS
//    twin, with the WebAssembly module embedded (base64) where
//    __KESTRO_WASM__ stands: it loads with no bundler, no server path and
//    no import.meta.url. `ready` settles once it is compiled; every
//    function throws until then.
//  * The engine works in the module's one linear memory. Every call copies
//    its input in and its output out and frees what it took before it
//    returns (a failed check in the engine traps, and the finally clauses
//    still free): memory grows with the largest buffer, never with the
//    number of calls. Memory may grow inside any call, so a view of it is
//    made anew after every call into the engine.
//  * size_t is 32 bits there and memory at most 4 GiB, so large inputs go
//    through the incremental encoder and decoder a piece at a time: the
//    module holds a few MiB whatever the data's length (up to 2^31 - 1
//    bytes, the format's limit).
//  * Encoder and Decoder keep their engine object between calls as a copy of
//    its bytes (it holds no pointers: the model's counters and the coder's
//    state, 1.6 kB), put back into the module for each call: nothing of the
//    module is held between calls, so an object dropped half-way costs the
//    garbage collector a small array and nothing else.

const WASM_BASE64 = "__KESTRO_WASM__";
const VERSION = "__KESTRO_VERSION__";

// The C library's results, by their enum value.
const RESULTS = [
  "KESTRO_OK",
  "KESTRO_E_DST_TOO_SMALL",
  "KESTRO_E_SRC_TOO_LARGE",
  "KESTRO_E_TOO_SHORT",
  "KESTRO_E_BAD_HEADER",
  "KESTRO_E_TRUNCATED",
  "KESTRO_E_READ",
  "KESTRO_E_WRITE",
  "KESTRO_E_MISUSE",
  "KESTRO_MORE",
  "KESTRO_E_NO_MEMORY",
];
const OK = 0;
const E_TRUNCATED = 5;
const MORE = 9;
const MAX_LENGTH = 0x7fffffff; // the largest N the header holds
// Inputs up to this size are coded in one call; larger ones in pieces of
// PIECE bytes, so that the module's memory stays small.
const ONE_SHOT = 16 << 20;
const PIECE = 1 << 20;

class KestroError extends Error {
  constructor(message, result) {
    super(message);
    this.name = "KestroError";
    this.result = result;
  }
}

class TruncatedError extends KestroError {
  constructor(message) {
    super(message, "KESTRO_E_TRUNCATED");
    this.name = "TruncatedError";
  }
}

let engine = null;

function decodeBase64(text) {
  if (typeof atob === "function") {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }
  return Uint8Array.from(Buffer.from(text, "base64"));
}

const ready = WebAssembly.instantiate(decodeBase64(WASM_BASE64), {}).then(({ instance }) => {
  instance.exports._initialize(); // a reactor: its constructors build the encoder's table
  engine = instance.exports;
});
// A module that fails to compile rejects `ready`; the functions say so too.
let failure = null;
ready.catch((error) => {
  failure = error;
});

function wasm() {
  if (engine) return engine;
  if (failure) throw new Error(`kestro: the WebAssembly module could not be compiled: ${failure.message}`);
  throw new Error("kestro: the WebAssembly module is not compiled yet: await kestro.ready first");
}

function bytes(value, name) {
  // Also a Uint8Array of another realm (a worker, a frame).
  if (value instanceof Uint8Array || Object.prototype.toString.call(value) === "[object Uint8Array]") return value;
  throw new TypeError(`kestro: ${name} must be a Uint8Array`);
}

function length(value, name) {
  if (typeof value !== "number" || !Number.isInteger(value) || value < 0) {
    throw new TypeError(`kestro: ${name} must be a nonnegative integer`);
  }
  return value;
}

function raise(code, what) {
  const name = RESULTS[code] || "KESTRO_UNKNOWN";
  const message = `kestro: ${what}: ${resultText(code)}`;
  throw code === E_TRUNCATED ? new TruncatedError(message) : new KestroError(message, name);
}

function resultText(code) {
  const e = wasm();
  const at = e.kestro_result_string(code);
  const view = new Uint8Array(e.memory.buffer, at);
  let end = 0;
  while (view[end] !== 0) end++;
  return new TextDecoder().decode(view.subarray(0, end));
}

// Runs body with `size` bytes of module memory for each request, freed
// however body ends. A trap (a failed check in the engine) is a KestroError.
function withMemory(sizes, body) {
  const e = wasm();
  const at = [];
  try {
    for (const size of sizes) {
      const p = e.malloc(Math.max(size, 1));
      if (p === 0) throw new KestroError("kestro: the WebAssembly module is out of memory", "KESTRO_E_NO_MEMORY");
      at.push(p);
    }
    return body(e, ...at);
  } catch (error) {
    if (error instanceof WebAssembly.RuntimeError) {
      throw new KestroError(`kestro: a check inside the engine failed (${error.message})`, "KESTRO_E_INTERNAL");
    }
    throw error;
  } finally {
    for (const p of at) e.free(p);
  }
}

function view(e, at, size) {
  return new Uint8Array(e.memory.buffer, at, size);
}

function word(e, at) {
  return new DataView(e.memory.buffer).getUint32(at, true);
}

function compressBound(n) {
  length(n, "n");
  if (n > MAX_LENGTH) return 0;
  return 3 * n + 8; // the library's bound, which a 32-bit size_t cannot hold for every n
}

function decompressBound(n) {
  length(n, "n");
  // Past 2,000,000 bytes the bound is the largest length anyway.
  return n >= 2000000 ? MAX_LENGTH : wasm().kestro_decompress_bound(n) >>> 0;
}

function decompressedSize(data) {
  bytes(data, "data");
  if (data.length < 4) raise(3, "decompressedSize");
  const n = new DataView(data.buffer, data.byteOffset, 4).getInt32(0, true);
  if (n < 0) raise(4, "decompressedSize");
  return n;
}

function compress(data) {
  bytes(data, "data");
  if (data.length > MAX_LENGTH) raise(2, "compress");
  if (data.length > ONE_SHOT) {
    const encoder = new Encoder(data.length);
    const parts = [];
    for (let at = 0; at < data.length; at += PIECE) parts.push(encoder.push(data.subarray(at, at + PIECE)));
    parts.push(encoder.end());
    return join(parts);
  }
  const n = data.length;
  const bound = compressBound(n);
  return withMemory([n, bound, 4], (e, src, dst, written) => {
    view(e, src, n).set(data);
    const code = e.kestro_compress(dst, bound, src, n, written);
    if (code !== OK) raise(code, "compress");
    return view(e, dst, word(e, written)).slice();
  });
}

function decompress(data, options = {}) {
  bytes(data, "data");
  const { maxLength, allowTruncated = false } = options;
  const n = decompressedSize(data);
  // Refused before anything is allocated for them.
  if (maxLength !== undefined && n > length(maxLength, "maxLength")) {
    throw new KestroError(`kestro: the data would decompress to ${n} bytes, more than maxLength (${maxLength})`,
                          "MAX_LENGTH");
  }
  if (!allowTruncated && n > decompressBound(data.length)) {
    throw new TruncatedError(`kestro: ${data.length} bytes of complete data cannot hold the ${n} its header says`);
  }
  if (n + data.length > ONE_SHOT) return decompressInPieces(data, n, allowTruncated);
  return withMemory([data.length, n, 4], (e, src, dst, written) => {
    view(e, src, data.length).set(data);
    const code = e.kestro_decompress(dst, n, src, data.length, written);
    if (code !== OK && !(code === E_TRUNCATED && allowTruncated)) raise(code, "decompress");
    return view(e, dst, n).slice();
  });
}

// Straight into the result, a piece of output at a time.
function decompressInPieces(data, n, allowTruncated) {
  const result = new Uint8Array(n);
  let filled = 0;
  const e = wasm();
  const stream = newStream((e, out) => e.kestro_decoder_new(out), "decompress");
  try {
    withMemory([PIECE, PIECE, 8], (e, src, dst, counts) => {
      let at = 0;
      for (;;) {
        const take = Math.min(PIECE, data.length - at);
        view(e, src, take).set(data.subarray(at, at + take));
        const last = at + take === data.length ? 1 : 0;
        const code = e.kestro_stream_code(stream, dst, PIECE, counts, src, take, counts + 4, last);
        const produced = word(e, counts);
        result.set(view(e, dst, produced), filled);
        filled += produced;
        at += word(e, counts + 4);
        if (code === OK) return;
        if (code === E_TRUNCATED && allowTruncated && filled === n) return;
        if (code !== MORE) raise(code, "decompress");
      }
    });
  } finally {
    e.kestro_stream_free(stream);
  }
  return result;
}

// A new engine object in the module, made by make(e, out), which puts its
// address at out: the object's address, to be freed with kestro_stream_free.
function newStream(make, what) {
  return withMemory([4], (e, out) => {
    const code = make(e, out);
    if (code !== OK) raise(code, what);
    return word(e, out);
  });
}

function join(parts) {
  let size = 0;
  for (const p of parts) size += p.length;
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return all;
}

// A new engine object, taken out of the module as its bytes.
function newState(make, what) {
  const e = wasm();
  const stream = newStream(make, what);
  try {
    return view(e, stream, e.malloc_usable_size(stream)).slice();
  } finally {
    e.kestro_stream_free(stream);
  }
}

// One call on an engine object: its bytes go into the module, the chunk is
// fed (the output drained a piece at a time) until it is taken or the run
// ends, and the bytes come back out.
function feed(owner, chunk, last, what) {
  const parts = [];
  let code = MORE;
  const state = owner.state;
  withMemory([state.length, chunk.length, PIECE, 8], (e, stream, src, dst, counts) => {
    view(e, stream, state.length).set(state);
    view(e, src, chunk.length).set(chunk);
    let at = 0;
    for (;;) {
      code = e.kestro_stream_code(stream, dst, PIECE, counts, src + at, chunk.length - at, counts + 4, last);
      const produced = word(e, counts);
      const consumed = word(e, counts + 4);
      if (produced) parts.push(view(e, dst, produced).slice());
      at += consumed;
      if (code !== MORE) break;
      if (produced === 0 && consumed === 0) break; // it needs input it has not got
    }
    owner.taken = at;
    if (owner.n === null && e.kestro_stream_size(stream, counts) === OK) owner.n = word(e, counts);
    state.set(view(e, stream, state.length));
  });
  if (code !== OK && code !== MORE) {
    owner.state = null;
    raise(code, what);
  }
  return { output: join(parts), done: code === OK };
}

class Encoder {
  // Codes exactly `size` bytes, given in pieces to push(); end() gives the
  // rest of the compressed data.
  constructor(size) {
    length(size, "size");
    if (size > MAX_LENGTH) raise(2, "Encoder");
    this.size = size;
    this.given = 0;
    this.n = size;
    this.state = newState((e, out) => e.kestro_encoder_new(out, size), "Encoder");
  }

  push(chunk) {
    bytes(chunk, "chunk");
    this.open("push");
    if (chunk.length > this.size - this.given) {
      throw new RangeError(`kestro: more data than the ${this.size} bytes the Encoder was made for`);
    }
    this.given += chunk.length;
    return feed(this, chunk, 0, "Encoder.push").output;
  }

  end() {
    this.open("end");
    if (this.given < this.size) {
      this.state = null;
      throw new KestroError(`kestro: Encoder.end() after ${this.given} of the ${this.size} bytes it was made for`,
                            "KESTRO_E_READ");
    }
    const { output } = feed(this, new Uint8Array(0), 1, "Encoder.end");
    this.state = null;
    return output;
  }

  open(what) {
    if (this.state === null) throw new Error(`kestro: Encoder.${what}() after its end`);
  }
}

class Decoder {
  // Decodes compressed data given in pieces to push(), as it comes; bytes
  // after the compressed data are kept in unusedData.
  constructor() {
    this.state = newState((e, out) => e.kestro_decoder_new(out), "Decoder");
    this.n = null;
    this.finished = false;
    this.rest = new Uint8Array(0);
  }

  push(chunk) {
    bytes(chunk, "chunk");
    if (this.finished) {
      this.rest = join([this.rest, chunk]);
      return new Uint8Array(0);
    }
    if (this.state === null) throw new Error("kestro: Decoder.push() after an error");
    const { output, done } = feed(this, chunk, 0, "Decoder.push");
    if (done) {
      this.finished = true;
      this.rest = chunk.slice(this.taken);
      this.state = null;
    }
    return output;
  }

  get eof() {
    return this.finished;
  }

  get unusedData() {
    return this.rest;
  }

  get size() {
    return this.n;
  }
}

// The shape of the web's CompressionStream: blob.stream().pipeThrough(...).
class KestroCompressionStream extends TransformStream {
  constructor(size) {
    const encoder = new Encoder(size);
    super({
      transform(chunk, controller) {
        const out = encoder.push(bytes(chunk, "chunk"));
        if (out.length) controller.enqueue(out);
      },
      flush(controller) {
        const out = encoder.end();
        if (out.length) controller.enqueue(out);
      },
    });
  }
}

class KestroDecompressionStream extends TransformStream {
  constructor() {
    const decoder = new Decoder();
    super({
      transform(chunk, controller) {
        const out = decoder.push(bytes(chunk, "chunk"));
        if (out.length) controller.enqueue(out);
        if (decoder.eof && decoder.unusedData.length) {
          throw new KestroError(
            `kestro: ${decoder.unusedData.length} bytes after the compressed data (not kestro data, or files joined)`,
            "TRAILING_DATA");
        }
      },
      flush() {
        if (!decoder.eof) throw new TruncatedError("kestro: the compressed data ended early");
      },
    });
  }
}

const version = VERSION;
