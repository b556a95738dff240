// SPDX-License-Identifier: MIT
// kestro for JavaScript: the kestro format (the tool's files, byte for byte)
// through the C library's own engine, compiled to WebAssembly.
//
// Limits: inputs up to 2^31 - 1 bytes, the largest length the format's
// header holds; one-shot calls code inputs above 16 MiB a piece at a time,
// so they work up to that limit (1 GiB and more) in a few MiB of module
// memory, besides the input and the result themselves. There is no
// checksum: damage inside the coded data decodes to wrong bytes of the
// right length; data cut short is recognised (TruncatedError).
//
// Every result is a Uint8Array over an ArrayBuffer of its own, typed so
// (Uint8Array<ArrayBuffer>), so that it goes where the DOM's types want one:
// new Blob([...]), crypto.subtle.digest, new Response(...). js/build also
// writes these declarations without the type argument, for TypeScript
// before 5.7, which the package's "types@<5.7" conditions give it.

/** What the functions return: a Uint8Array that owns its ArrayBuffer. */
export type Bytes = Uint8Array<ArrayBuffer>;

/** Settles once the WebAssembly module is compiled. Every function and
 * constructor below throws an Error if called before. */
export declare const ready: Promise<void>;
/** The version of the engine and the package, "1.5.0". */
export declare const version: string;

/** The compressed form of data: the kestro file for it. */
export declare function compress(data: Uint8Array): Bytes;

export interface DecompressOptions {
  /** Refuse (KestroError, result "MAX_LENGTH"), before allocating, data
   * whose header says more bytes than this. */
  maxLength?: number;
  /** Data that ended early gives the N bytes the format defines for it
   * instead of a TruncatedError. */
  allowTruncated?: boolean;
}

/** The N bytes that compressed data holds. A header that the data's size
 * cannot hold is refused before anything is allocated (TruncatedError;
 * with allowTruncated, for a length more than 1 MiB beyond it). Bytes after
 * the compressed data are a KestroError (result "TRAILING_DATA"): not
 * kestro data, or files joined. */
export declare function decompress(data: Uint8Array, options?: DecompressOptions): Bytes;

/** N, from the header alone. KestroError for fewer than 4 bytes or a
 * negative length. */
export declare function decompressedSize(data: Uint8Array): number;

/** The largest compressed size of n bytes: 3n + 8 (0 for n > 2^31 - 1). */
export declare function compressBound(n: number): number;

/** The largest N that n bytes of complete compressed data can hold. */
export declare function decompressBound(n: number): number;

/** Compresses exactly `size` bytes, given in pieces; the bytes are those of
 * compress() for any way of cutting them. */
export declare class Encoder {
  constructor(size: number);
  /** Codes the chunk; returns the compressed bytes that are ready. A
   * RangeError for more bytes than size. */
  push(chunk: Uint8Array): Bytes;
  /** The rest of the compressed data; KestroError if fewer than size
   * bytes were pushed. The object takes nothing more afterwards. */
  end(): Bytes;
}

export interface DecoderOptions {
  /** Refuse (KestroError, result "MAX_LENGTH") data whose header says more
   * bytes than this, the moment the header is in, before any output. */
  maxLength?: number;
}

/** Decompresses data given in pieces, as bz2's decompressor does. */
export declare class Decoder {
  constructor(options?: DecoderOptions);
  /** Takes the chunk; returns the decompressed bytes it gave (all of them:
   * with no maxLength, a small chunk may give up to 2 GiB). */
  push(chunk: Uint8Array): Bytes;
  /** True once all N bytes are out. */
  readonly eof: boolean;
  /** The bytes after the compressed data (after eof), as pushed. */
  readonly unusedData: Bytes;
  /** N, once the header is in; null before. */
  readonly size: number | null;
}

/** A TransformStream of the web's CompressionStream's shape that
 * compresses exactly `size` bytes. */
export declare class KestroCompressionStream extends TransformStream<Uint8Array, Bytes> {
  constructor(size: number);
}

/** Decompresses kestro data, in the shape of the web's DecompressionStream
 * (a readable and a writable side, for pipeThrough). Its output goes out at
 * most 1 MiB at a time, as the reader takes it. It errors with a
 * TruncatedError when the data ends early, with a KestroError (result
 * "TRAILING_DATA") the moment bytes follow it, and ("MAX_LENGTH") when the
 * header says more than maxLength. */
export declare class KestroDecompressionStream implements ReadableWritablePair<Bytes, Uint8Array> {
  constructor(options?: DecoderOptions);
  readonly readable: ReadableStream<Bytes>;
  readonly writable: WritableStream<Uint8Array>;
}

/** A kestro failure. result is the C library's result name
 * ("KESTRO_E_TOO_SHORT", "KESTRO_E_BAD_HEADER", "KESTRO_E_TRUNCATED", ...)
 * or one of the package's own: "MAX_LENGTH", "TRAILING_DATA",
 * "KESTRO_E_INTERNAL" (a failed check inside the engine). */
export declare class KestroError extends Error {
  readonly result: string;
}

/** The compressed data ended early. */
export declare class TruncatedError extends KestroError {}
