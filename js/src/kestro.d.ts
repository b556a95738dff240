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

/** Settles once the WebAssembly module is compiled. Every function and
 * constructor below throws an Error if called before. */
export declare const ready: Promise<void>;
/** The version of the engine and the package, "1.5.0". */
export declare const version: string;

/** The compressed form of data: the kestro file for it. */
export declare function compress(data: Uint8Array): Uint8Array;

export interface DecompressOptions {
  /** Refuse (KestroError, result "MAX_LENGTH"), before allocating, data
   * whose header says more bytes than this. */
  maxLength?: number;
  /** Data that ended early gives the N bytes the format defines for it
   * instead of a TruncatedError. */
  allowTruncated?: boolean;
}

/** The N bytes that compressed data holds. A header that the data's size
 * cannot hold is refused before anything is allocated (TruncatedError,
 * unless allowTruncated); bytes after the compressed data are ignored. */
export declare function decompress(data: Uint8Array, options?: DecompressOptions): Uint8Array;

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
  push(chunk: Uint8Array): Uint8Array;
  /** The rest of the compressed data; KestroError if fewer than size
   * bytes were pushed. The object takes nothing more afterwards. */
  end(): Uint8Array;
}

/** Decompresses data given in pieces, as bz2's decompressor does. */
export declare class Decoder {
  constructor();
  /** Takes the chunk; returns the decompressed bytes it gave. */
  push(chunk: Uint8Array): Uint8Array;
  /** True once all N bytes are out. */
  readonly eof: boolean;
  /** The bytes after the compressed data (after eof). */
  readonly unusedData: Uint8Array;
  /** N, once the header is in; null before. */
  readonly size: number | null;
}

/** A TransformStream of the web's CompressionStream's shape that
 * compresses exactly `size` bytes. */
export declare class KestroCompressionStream extends TransformStream<Uint8Array, Uint8Array> {
  constructor(size: number);
}

/** A TransformStream that decompresses kestro data: it errors with a
 * TruncatedError when the data ends early, and with a KestroError (result
 * "TRAILING_DATA") when bytes follow it. */
export declare class KestroDecompressionStream extends TransformStream<Uint8Array, Uint8Array> {
  constructor();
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
