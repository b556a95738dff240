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
//  * One engine and one set of classes per realm, whichever entry loads
//    first: the ES module and the CommonJS twin both look for the other's
//    under a global symbol of this version before they make their own, so
//    that an error from one is instanceof the other's classes.
//  * The format has no magic number: bytes after the coded data and a length
//    that the data's size cannot hold are the only signs of data that is not
//    kestro's. The one-shot call refuses both; Decoder, made for data in a
//    stream, keeps what follows in unusedData; the decompression stream
//    errors on it at once, as the web's DecompressionStream does.

const VERSION = "__KESTRO_VERSION__";
const SHARED = Symbol.for(`kestro ${VERSION}`);

function createKestro() {
  const WASM_BASE64 = "__KESTRO_WASM__";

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
  // As the tool: a header may claim up to this many bytes more than complete
  // data of its size can hold and still decode as data cut short (with
  // allowTruncated); beyond it the data is not kestro data.
  const LENGTH_SLACK = 1 << 20;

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

  function maxLengthError(n, maxLength) {
    return new KestroError(`kestro: the data would decompress to ${n} bytes, more than maxLength (${maxLength})`,
                           "MAX_LENGTH");
  }

  function trailingError(count) {
    const one = count === 1;
    return new KestroError(
      `kestro: ${count} ${one ? "byte" : "bytes"} after the compressed data ${one ? "was" : "were"} not used ` +
      "(not kestro data, or files joined)", "TRAILING_DATA");
  }

  function decompress(data, options = {}) {
    bytes(data, "data");
    const { maxLength, allowTruncated = false } = options;
    const n = decompressedSize(data);
    // Refused before anything is allocated for them.
    if (maxLength !== undefined && n > length(maxLength, "maxLength")) throw maxLengthError(n, maxLength);
    const bound = decompressBound(data.length);
    if (n > (allowTruncated ? bound + LENGTH_SLACK : bound)) {
      throw new TruncatedError(`kestro: ${data.length} bytes of complete data cannot hold the ${n} its header says` +
                               (allowTruncated ? " (not kestro data, or cut short)" : ""));
    }
    const result = new Uint8Array(n);
    const e = wasm();
    const stream = newStream((e, out) => e.kestro_decoder_new(out), "decompress");
    let consumed = 0;
    try {
      // All of it in one call where it fits in a few MiB of module memory: with
      // room for every byte and the whole input the engine runs the buffer
      // functions' own loop, and says where the data ended. Else a piece of
      // output at a time, straight into the result.
      const whole = n + data.length <= ONE_SHOT;
      const inSize = whole ? data.length : Math.min(PIECE, data.length);
      const outSize = whole ? n : PIECE;
      withMemory([inSize, outSize, 8], (e, src, dst, counts) => {
        let filled = 0;
        for (;;) {
          const take = Math.min(inSize, data.length - consumed);
          view(e, src, take).set(data.subarray(consumed, consumed + take));
          const last = consumed + take === data.length ? 1 : 0;
          const code = e.kestro_stream_code(stream, dst, outSize, counts, src, take, counts + 4, last);
          const produced = word(e, counts);
          result.set(view(e, dst, produced), filled);
          filled += produced;
          consumed += word(e, counts + 4);
          if (code === OK) return;
          if (code === E_TRUNCATED && allowTruncated && filled === n) return;
          if (code !== MORE) raise(code, "decompress");
        }
      });
    } finally {
      e.kestro_stream_free(stream);
    }
    if (consumed < data.length) throw trailingError(data.length - consumed);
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
  // fed a piece (at most 1 MiB) at a time, the output drained a piece at a
  // time, until the chunk is taken, the run ends or `limit` bytes are out, and
  // the bytes come back out. A decoder's length is checked against its
  // maxLength the moment the header is in, before any byte of output.
  function feed(owner, chunk, last, what, limit = Infinity) {
    const parts = [];
    let code = MORE;
    let refused = null;
    const state = owner.state;
    withMemory([state.length, Math.min(chunk.length, PIECE), PIECE, 8], (e, stream, src, dst, counts) => {
      view(e, stream, state.length).set(state);
      let at = 0;
      let out = 0;
      while (out < limit) {
        // What is left of the chunk, up to a piece, from where the engine
        // stopped: copied again each time, which costs a small part of coding
        // it and keeps the module's memory to a piece whatever the chunk.
        const take = Math.min(PIECE, chunk.length - at);
        view(e, src, take).set(chunk.subarray(at, at + take));
        const isLast = last && at + take === chunk.length ? 1 : 0;
        code = e.kestro_stream_code(stream, dst, Math.min(PIECE, limit - out), counts, src, take, counts + 4, isLast);
        const produced = word(e, counts);
        const consumed = word(e, counts + 4);
        at += consumed;
        if (owner.n === null && e.kestro_stream_size(stream, counts) === OK) {
          owner.n = word(e, counts);
          if (owner.maxLength !== undefined && owner.n > owner.maxLength) {
            refused = maxLengthError(owner.n, owner.maxLength);
            break;
          }
        }
        if (produced) parts.push(view(e, dst, produced).slice());
        out += produced;
        if (code !== MORE) break;
        if (produced === 0 && consumed === 0) break; // it needs input it has not got
      }
      owner.taken = at;
      state.set(view(e, stream, state.length));
    });
    if (refused) {
      owner.state = null;
      throw refused;
    }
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
    // after the compressed data are kept in unusedData. With maxLength, data
    // whose header says more is refused the moment the header is in.
    constructor(options = {}) {
      const { maxLength } = options;
      this.maxLength = maxLength === undefined ? undefined : length(maxLength, "maxLength");
      this.state = newState((e, out) => e.kestro_decoder_new(out), "Decoder");
      this.n = null;
      this.finished = false;
      this.taken = 0;
      // What came after the data: pieces kept as they arrive and joined only
      // when asked for, so that pushing after the end stays linear.
      this.restParts = [];
    }

    push(chunk) {
      bytes(chunk, "chunk");
      return this.take(chunk, Infinity).output;
    }

    // Decodes from chunk until it is taken or `limit` bytes are out; says how
    // much of it was taken. For the decompression stream, which hands out its
    // output a piece at a time.
    take(chunk, limit) {
      if (this.finished) {
        if (chunk.length) this.restParts.push(chunk.slice());
        return { output: new Uint8Array(0), taken: chunk.length };
      }
      if (this.state === null) throw new Error("kestro: Decoder.push() after an error");
      const { output, done } = feed(this, chunk, 0, "Decoder.push", limit);
      const taken = this.taken;
      if (done) {
        this.finished = true;
        this.state = null;
        if (taken < chunk.length) this.restParts.push(chunk.slice(taken));
        return { output, taken: chunk.length };
      }
      return { output, taken };
    }

    get eof() {
      return this.finished;
    }

    get unusedData() {
      if (this.restParts.length !== 1) this.restParts = [join(this.restParts)];
      return this.restParts[0];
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

  // The shape of the web's DecompressionStream: a readable and a writable
  // side, for pipeThrough. The output goes out a piece (at most 1 MiB) at a
  // time, as the reader takes it: a chunk of input is taken only as far as
  // the reader wants its output, and the next write waits until it is, so a
  // small chunk that decodes to a gigabyte never sits in memory whole. It
  // errors with a TruncatedError when the data ends early, with a KestroError
  // ("TRAILING_DATA") the moment bytes follow the data, and ("MAX_LENGTH")
  // when the header says more than maxLength.
  class KestroDecompressionStream {
    #readable;
    #writable;

    constructor(options = {}) {
      const decoder = new Decoder(options);
      let input = null; // the chunk being decoded, from `at` on
      let at = 0;
      let written = null; // settles the write of that chunk once it is taken
      let wakeReader = null; // a pull waiting for input
      let ended = false; // the writable side closed
      let failed = null;
      let readable = null;
      let writable = null;

      const fail = (error) => {
        if (failed) return;
        failed = error;
        readable.error(error);
        writable.error(error);
        if (written) written.reject(error);
        written = null;
      };
      const wake = () => {
        if (wakeReader) wakeReader();
        wakeReader = null;
      };
      const checkEnd = () => {
        if (!decoder.eof) return false;
        const more = input ? input.length - at : 0;
        if (more || decoder.unusedData.length) throw trailingError(more + decoder.unusedData.length);
        return true;
      };

      this.#readable = new ReadableStream({
        start(controller) {
          readable = controller;
        },
        async pull(controller) {
          for (;;) {
            if (failed) return;
            if (input) {
              try {
                const { output, taken } = decoder.take(input.subarray(at), PIECE);
                at += taken;
                checkEnd();
                if (at === input.length) {
                  input = null;
                  written.resolve();
                  written = null;
                }
                if (output.length) {
                  controller.enqueue(output);
                  return;
                }
              } catch (error) {
                fail(error);
                return;
              }
              continue;
            }
            if (ended) {
              if (decoder.eof) controller.close();
              else fail(new TruncatedError("kestro: the compressed data ended early"));
              return;
            }
            await new Promise((resolve) => {
              wakeReader = resolve;
            });
          }
        },
        cancel(reason) {
          failed = reason ?? new Error("kestro: the decompression stream's reader cancelled it");
          writable.error(failed);
          if (written) written.reject(failed);
          written = null;
        },
      }, { highWaterMark: 0 });

      this.#writable = new WritableStream({
        start(controller) {
          writable = controller;
        },
        write(chunk) {
          bytes(chunk, "chunk");
          if (failed) throw failed;
          if (decoder.eof && chunk.length) {
            const error = trailingError(chunk.length);
            fail(error);
            throw error;
          }
          if (chunk.length === 0) return undefined;
          input = chunk;
          at = 0;
          return new Promise((resolve, reject) => {
            written = { resolve, reject };
            wake();
          });
        },
        close() {
          ended = true;
          wake();
        },
        abort(reason) {
          failed = reason;
          readable.error(reason);
          wake();
        },
      });
    }

    get readable() {
      return this.#readable;
    }

    get writable() {
      return this.#writable;
    }
  }

  const version = VERSION;
  return Object.freeze({
    ready, version, compress, decompress, decompressedSize, compressBound, decompressBound, Encoder, Decoder,
    KestroCompressionStream, KestroDecompressionStream, KestroError, TruncatedError,
  });
}

const {
  ready, version, compress, decompress, decompressedSize, compressBound, decompressBound, Encoder, Decoder,
  KestroCompressionStream, KestroDecompressionStream, KestroError, TruncatedError,
} = globalThis[SHARED] || (globalThis[SHARED] = createKestro());

