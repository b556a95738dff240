# SPDX-License-Identifier: MIT
"""kestro as a numcodecs codec, for zarr and everything else that stores
arrays through numcodecs.

    >>> import numpy, zarr
    >>> from numcodecs import Delta, Shuffle
    >>> from kestro.numcodecs import Kestro
    >>> z = zarr.array(numpy.arange(10000, dtype="i4"), chunks=1000,
    ...                filters=[Delta("i4"), Shuffle(4)], compressor=Kestro())

An order-0 coder belongs last, behind a filter: the residuals that Delta,
Shuffle, Quantize or BitRound leave are skewed bytes without structure, and
an arithmetic coder codes very skewed bytes in less than one bit each.

The codec has no parameters; its id is "kestro". It is declared in the
package's "numcodecs.codecs" entry point, so numcodecs finds it by id in a
process that never imported kestro (a Dask worker reading a zarr array).
A chunk is exactly kestro.compress of its bytes: the tool's file format.
"""

from __future__ import annotations

from typing import Any, Optional

from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray

import kestro

__all__ = ["Kestro"]


class Kestro(Codec):  # type: ignore[misc]
    """The kestro format as a numcodecs codec: encode gives kestro.compress
    of the buffer's bytes, decode the bytes back, or writes them straight
    into `out`."""

    codec_id = "kestro"

    def encode(self, buf: Any) -> bytes:
        # A view, never a copy; object arrays are refused (TypeError), as
        # numcodecs' own compressors refuse them.
        return kestro.compress(ensure_contiguous_ndarray(buf))

    def decode(self, buf: Any, out: Optional[Any] = None) -> Any:
        """Without out, the decoded bytes. With out (any writable buffer or
        NumPy array of exactly N bytes), the data decoded straight into it,
        and out returned. kestro.KestroError for data that is not a whole
        chunk (TruncatedError for one cut short)."""
        data = ensure_contiguous_ndarray(buf)
        if out is None:
            return kestro.decompress(data)
        target = ensure_contiguous_ndarray(out)
        n = kestro.decompressed_size(data)
        if target.nbytes != n:
            raise ValueError(f"out holds {target.nbytes} bytes; the chunk decodes to {n}")
        kestro.decompress_into(data, target)
        return out

    def __repr__(self) -> str:
        return "Kestro()"
