// SPDX-License-Identifier: MIT
// kestro chunks where zarr is read in JavaScript: a codec for zarrita's
// registry, and a class of numcodecs.js's shape for zarr.js.
//
// What the reader must know first:
//
//  * A chunk is exactly kestro's file for the chunk's bytes (what the
//    Python codec writes): decoding is decompress(), with the checks the
//    Python codec makes. A chunk must decode to the chunk's size where it
//    is known (zarrita says it), and may not go on after its coded data:
//    either is an error that names both sizes, or the bytes, never an array
//    of garbage.
//  * This module imports neither zarrita nor zarr.js: the caller hands
//    over the registry, so that the package needs neither and a page needs
//    no bundler to find them.
//  * zarrita's errors name the codec but not the chunk. A store wrapped by
//    nameChunks() remembers which key each chunk's bytes came from, and the
//    codec's errors then say it.
//  * js/build puts this body behind the import of the package's own module
//    (as `kestro`) and before its exports, once for import, once for
//    require.

const chunkKeys = new WeakMap();

// Bytes per element of zarrita's data types; the others (strings,
// objects) have no fixed size to check a chunk against.
const ELEMENT_BYTES = {
  bool: 1, int8: 1, uint8: 1, int16: 2, uint16: 2, int32: 4, uint32: 4, int64: 8, uint64: 8,
  float16: 2, float32: 4, float64: 8,
};

function where(bytes) {
  const key = chunkKeys.get(bytes);
  return key === undefined ? "kestro chunk" : `kestro chunk ${key}`;
}

function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  throw new TypeError("kestro: a chunk must be a Uint8Array, another typed array or an ArrayBuffer");
}

// The chunk's bytes, decoded: exactly `expected` bytes where it is given.
// The result owns its whole ArrayBuffer (zarr.js uses the buffer).
function decodeChunk(data, expected) {
  const bytes = asBytes(data);
  const shown = where(data);
  const fail = (message, cause) => {
    const error = new kestro.KestroError(`${shown}: ${message}`, cause?.result ?? "KESTRO_E_BAD_HEADER");
    if (cause) error.cause = cause;
    return error;
  };
  let n;
  try {
    n = kestro.decompressedSize(bytes);
  } catch (cause) {
    throw fail(`${bytes.length} bytes, not kestro data (${cause.message.replace(/^kestro: \w+: /, "")})`, cause);
  }
  if (expected !== undefined && n !== expected)
    throw fail(`its header says ${n} bytes, and the chunk holds ${expected} (not this array's chunk)`);
  try {
    return kestro.decompress(bytes, { maxLength: n });
  } catch (cause) {
    throw fail(cause.message.replace(/^kestro: \w+: /, ""), cause);
  }
}

/** The codec zarrita finds by name: numcodecs.kestro, as a v2 compressor
 * {"id": "kestro"} becomes in zarrita, and as zarr-python 3 names numcodecs
 * codecs in v3 stores. The chunk's size comes from zarrita's metadata. */
class KestroCodec {
  kind = "bytes_to_bytes";
  #expected;
  constructor(_configuration, meta) {
    const size = meta && ELEMENT_BYTES[meta.dataType];
    this.#expected = size && meta.shape ? meta.shape.reduce((a, b) => a * b, size) : undefined;
  }
  static fromConfig(configuration, meta) {
    return new KestroCodec(configuration, meta);
  }
  async encode(bytes) {
    await kestro.ready;
    return kestro.compress(asBytes(bytes));
  }
  async decode(bytes) {
    await kestro.ready;
    return decodeChunk(bytes, this.#expected);
  }
}

/** numcodecs.js's shape, for zarr.js: codecId, fromConfig, encode, decode. */
class Kestro {
  static codecId = "kestro";
  static fromConfig(_config) {
    return new Kestro();
  }
  get codecId() {
    return Kestro.codecId;
  }
  async encode(data) {
    await kestro.ready;
    return kestro.compress(asBytes(data));
  }
  async decode(data, out) {
    await kestro.ready;
    const decoded = decodeChunk(data, out === undefined ? undefined : asBytes(out).byteLength);
    if (out === undefined) return decoded;
    asBytes(out).set(decoded);
    return out;
  }
}

/** Registers KestroCodec in zarrita's registry, as "numcodecs.kestro" and
 * "kestro". */
function register(registry) {
  for (const name of ["numcodecs.kestro", "kestro"]) registry.set(name, () => KestroCodec);
}

/** Registers Kestro with zarr.js (its addCodec). */
function registerNumcodecs(addCodec) {
  addCodec(Kestro.codecId, () => Kestro);
}

/** The store, whose chunks' bytes are remembered with their keys, so that
 * the codec's errors name the chunk. */
function nameChunks(store) {
  return new Proxy(store, {
    get(target, property) {
      if (property !== "get") {
        const value = Reflect.get(target, property, target);
        return typeof value === "function" ? value.bind(target) : value;
      }
      return async (key, ...rest) => {
        const bytes = await target.get(key, ...rest);
        if (bytes && typeof bytes === "object") chunkKeys.set(bytes, String(key).replace(/^\//, ""));
        return bytes;
      };
    },
  });
}
