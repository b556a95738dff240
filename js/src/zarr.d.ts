// SPDX-License-Identifier: MIT
// kestro chunks in zarr stores, read in JavaScript: a codec for zarrita
// (0.7) and a class of numcodecs.js's shape for zarr.js (0.6). Neither
// library is imported here: the caller passes its registry.
//
// A chunk is kestro's file for the chunk's bytes, as the Python codec
// (kestro.numcodecs.Kestro, id "kestro") writes it. Decoding refuses, with
// a KestroError, a chunk whose header says another size than the chunk's
// (where it is known), data cut short (TruncatedError), and bytes after
// the coded data: never an array of garbage.

import type { Bytes } from "./kestro.js";

/** What zarrita's registry holds: a name, and a loader of the codec. */
export interface CodecRegistry {
  set(name: string, load: () => unknown): unknown;
}

/** zarrita's bytes-to-bytes codec. fromConfig takes zarrita's chunk
 * metadata, whose chunk shape and data type give the decoded size. */
export declare class KestroCodec {
  readonly kind: "bytes_to_bytes";
  constructor(configuration?: unknown, meta?: { dataType: string; shape: readonly number[] });
  static fromConfig(configuration: unknown, meta?: { dataType: string; shape: readonly number[] }): KestroCodec;
  encode(bytes: Uint8Array): Promise<Bytes>;
  decode(bytes: Uint8Array): Promise<Bytes>;
}

/** Sets KestroCodec in zarrita's registry under "numcodecs.kestro" (a v2
 * compressor {"id": "kestro"}, and zarr-python 3's name for it in v3
 * stores) and "kestro":
 *
 *     import * as zarr from "zarrita";
 *     import { register } from "kestro/zarr";
 *     register(zarr.registry);
 */
export declare function register(registry: CodecRegistry): void;

/** numcodecs.js's codec shape, for zarr.js, which applies no filters when
 * it reads: it reads kestro stores without filters only. decode returns an
 * array that owns its whole buffer (zarr.js uses .buffer); with out, the
 * bytes go into out, which must hold exactly the chunk's size. */
export declare class Kestro {
  static readonly codecId: "kestro";
  static fromConfig(config?: unknown): Kestro;
  readonly codecId: "kestro";
  encode(data: ArrayBufferView | ArrayBuffer): Promise<Bytes>;
  decode(data: ArrayBufferView | ArrayBuffer): Promise<Bytes>;
  decode<T extends ArrayBufferView>(data: ArrayBufferView | ArrayBuffer, out: T): Promise<T>;
}

/** Registers Kestro with zarr.js: registerNumcodecs(addCodec), with
 * addCodec from "zarr". */
export declare function registerNumcodecs(addCodec: (id: string, load: () => typeof Kestro) => void): void;

/** The same store, remembering which key each chunk's bytes came from, so
 * that the codec's errors name the chunk ("kestro chunk 0.1: ..."). */
export declare function nameChunks<S extends { get(key: string, ...rest: any[]): unknown }>(store: S): S;
