# SPDX-License-Identifier: MIT
"""Writes the zarr stores the JavaScript tests read, with Debian's zarr 2
and kestro's numcodecs codec, and NumPy's values beside them.

    python3 zarr_store.py DIR

DIR/arrays.zarr   a group with consolidated metadata (a plain HTTP server
                  cannot list a store): walk, the README's random walk
                  (int16, order F, Delta and Shuffle); sparse (int32, C,
                  no filters, partial edge chunks); signal (float32, 1-D,
                  Shuffle, a partial last chunk); steps (uint16, order F,
                  Delta, partial edge chunks); plain (int16, C, no filters:
                  what zarr.js reads)
DIR/zlib.zarr     the same walk with Zlib: the benchmark's yardstick
DIR/values/NAME.bin, DIR/values.json
                  each array's values in C order, and dtype and shape
DIR/chunks/...    raw bytes for the tests' bad chunks: plain's first chunk
                  as its bytes and as zlib's, and a chunk of another size
"""

import json
import os
import sys
import zlib

import numpy
import zarr
from numcodecs import Delta, Shuffle, Zlib

from kestro.numcodecs import Kestro


def arrays() -> dict:
    rng = numpy.random.default_rng(1)
    # The README's example, to the letter.
    walk = numpy.cumsum(rng.integers(-3, 4, size=(1000, 100)), axis=0).astype("i2")
    sparse = numpy.zeros((500, 300), dtype="i4")
    picks = rng.integers(0, sparse.size, size=400)
    sparse.flat[picks] = rng.integers(-(2**31), 2**31 - 1, size=400, dtype="i8").astype("i4")
    t = numpy.arange(10000, dtype="f8")
    signal = (numpy.sin(t / 50.0) * 1000.0 + rng.normal(0.0, 3.0, size=t.size)).astype("f4")
    steps = numpy.cumsum(rng.integers(0, 3, size=(130, 77)), axis=1).astype("u2")
    plain = rng.integers(-500, 500, size=(90, 70)).astype("i2")
    return {
        "walk": (walk, dict(chunks=(250, 100), order="F", filters=[Delta(dtype="i2"), Shuffle(elementsize=2)])),
        "sparse": (sparse, dict(chunks=(128, 128), order="C", filters=None)),
        "signal": (signal, dict(chunks=(3000,), order="C", filters=[Shuffle(elementsize=4)])),
        "steps": (steps, dict(chunks=(50, 30), order="F", filters=[Delta(dtype="u2")])),
        "plain": (plain, dict(chunks=(40, 40), order="C", filters=None)),
    }


def main() -> None:
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "values"), exist_ok=True)
    os.makedirs(os.path.join(out, "chunks"), exist_ok=True)
    group = zarr.open_group(os.path.join(out, "arrays.zarr"), mode="w")
    described = {}
    for name, (values, options) in arrays().items():
        z = group.create_dataset(name, shape=values.shape, dtype=values.dtype, compressor=Kestro(), **options)
        z[...] = values
        values.astype(values.dtype.newbyteorder("<")).tofile(os.path.join(out, "values", name + ".bin"))
        described[name] = {"dtype": values.dtype.str, "shape": list(values.shape),
                           "stored": int(z.nbytes_stored), "chunks": int(z.nchunks)}
    zarr.consolidate_metadata(group.store)
    yardstick = zarr.open_group(os.path.join(out, "zlib.zarr"), mode="w")
    for name, (values, options) in arrays().items():
        z = yardstick.create_dataset(name, shape=values.shape, dtype=values.dtype, compressor=Zlib(level=6), **options)
        z[...] = values
    zarr.consolidate_metadata(yardstick.store)
    with open(os.path.join(out, "values.json"), "w") as f:
        json.dump(described, f, indent=1)
    # plain's first chunk: its bytes (C order, a full chunk), and as zlib
    # would have stored them; a chunk of signal's, of another size.
    plain = arrays()["plain"][0]
    raw = numpy.ascontiguousarray(plain[:40, :40]).astype("<i2").tobytes()
    for name, data in (("plain.0.0.raw", raw), ("plain.0.0.zlib", zlib.compress(raw))):
        with open(os.path.join(out, "chunks", name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
