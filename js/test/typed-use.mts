// SPDX-License-Identifier: MIT
// A typed use of the package, compiled by tsc --strict (package.test.mjs):
// every line must type-check, and every line marked @ts-expect-error must
// be an error, or tsc fails.
import * as kestro from "kestro";

export async function use(): Promise<number> {
  await kestro.ready;
  const version: string = kestro.version;
  const packed = kestro.compress(new TextEncoder().encode(version));
  const restored: Uint8Array = kestro.decompress(packed, { maxLength: 1 << 20, allowTruncated: false });
  const n: number = kestro.decompressedSize(packed) + kestro.compressBound(n0()) + kestro.decompressBound(8);
  const encoder = new kestro.Encoder(3);
  const parts: Uint8Array[] = [encoder.push(new Uint8Array(3)), encoder.end()];
  const decoder = new kestro.Decoder({ maxLength: 1 << 20 });
  decoder.push(packed);
  // Results go where the DOM's types want bytes over an ArrayBuffer.
  const blob = new Blob([kestro.compress(restored)]);
  const digest: ArrayBuffer = await crypto.subtle.digest("SHA-256", packed);
  const response = new Response(kestro.decompress(packed));
  const rest: ArrayBuffer = decoder.unusedData.buffer;
  const size: number | null = decoder.size;
  const done: boolean = decoder.eof && decoder.unusedData.length === 0;
  const input = new ReadableStream<Uint8Array>({ start: (c) => { c.enqueue(packed); c.close(); } });
  const stream: ReadableStream<Uint8Array> = input.pipeThrough(new kestro.KestroDecompressionStream({ maxLength: 1 << 30 }));
  const up: TransformStream<Uint8Array, Uint8Array> = new kestro.KestroCompressionStream(10);
  try {
    kestro.decompress(packed.subarray(0, 5));
  } catch (error) {
    if (error instanceof kestro.TruncatedError) {
      const result: string = error.result;
      return result.length;
    }
  }
  // @ts-expect-error: a string is no Uint8Array
  kestro.compress("text");
  // @ts-expect-error: the options are typed
  kestro.decompress(packed, { maxLength: "big" });
  // @ts-expect-error: eof cannot be set
  decoder.eof = true;
  // @ts-expect-error: maxLength is a number
  new kestro.Decoder({ maxLength: "1 MiB" });
  return restored.length + n + parts.length + (size ?? 0) + Number(done) + (stream ? 1 : 0) + (up ? 1 : 0) +
    blob.size + digest.byteLength + (response ? 1 : 0) + rest.byteLength;
}

function n0(): number {
  return 0;
}

// kestro/zarr: the registry zarrita hands over, and the classes' shapes.
import { Kestro, KestroCodec, nameChunks, register, registerNumcodecs } from "kestro/zarr";

export async function zarrUse(registry: Map<string, () => unknown>): Promise<number> {
  register(registry);
  registerNumcodecs((id: string, load: () => typeof Kestro) => registry.set(id, load));
  const codec = KestroCodec.fromConfig({}, { dataType: "int16", shape: [10, 10] });
  const kind: "bytes_to_bytes" = codec.kind;
  const bytes: ArrayBuffer = (await codec.decode(new Uint8Array(8))).buffer;
  const into: Float32Array = await Kestro.fromConfig().decode(new Uint8Array(8), new Float32Array(2));
  const store = nameChunks({ get: async (key: string) => (key ? new Uint8Array(0) : undefined), extra: 1 });
  const extra: number = store.extra;
  // @ts-expect-error: a registry has set()
  register({});
  // @ts-expect-error: the codec's id is fixed
  const id: "zlib" = Kestro.codecId;
  return kind.length + bytes.byteLength + into.length + extra + (id ? 1 : 0);
}
