# SPDX-License-Identifier: MIT
"""What the stubs accept as a buffer, checked by mypy --strict (python/check):
every line marked with an ignore must be an error, since --strict reports an
ignore that is not needed. Never run."""

import array

import numpy

import kestro


def buffers_that_type_check() -> None:
    for packed in (
        kestro.compress(b"bytes"),
        kestro.compress(bytearray(b"bytearray")),
        kestro.compress(memoryview(b"memoryview")),
        kestro.compress(array.array("B", b"array")),
        kestro.compress(numpy.zeros(10, dtype=numpy.uint8)),
    ):
        kestro.decompress(packed)
    kestro.decompress_into(b"", bytearray(10))
    kestro.decompress_into(b"", numpy.zeros(10, dtype=numpy.uint8))
    kestro.KestroDecompressor().decompress(memoryview(b""))


def what_is_no_buffer() -> None:
    kestro.compress("text")  # type: ignore[arg-type]
    kestro.decompress("text")  # type: ignore[arg-type]
    kestro.decompressed_size("text")  # type: ignore[arg-type]
    kestro.decompress_into(b"", b"read-only")  # type: ignore[arg-type]
    kestro.KestroCompressor(5).compress("text")  # type: ignore[arg-type]
    kestro.KestroDecompressor().decompress("text")  # type: ignore[arg-type]
