# SPDX-License-Identifier: MIT
"""kestro for Python against the tool's bytes and the standard modules'
behaviour: every way in, every error, the bomb check, pieces of any size,
threads, and the file object in all its modes."""

from __future__ import annotations

import array
import io
import os
import pathlib
import random
import subprocess
import threading
import tracemalloc
from typing import Any, Callable, Iterator, List

import numpy
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestro

builtins_open = open

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent

# The worked examples: the tool's files, byte for byte.
EXAMPLES = {
    b"": bytes.fromhex("00000000 00000000"),
    b"a": bytes.fromhex("01000000 609F609F"),
    b"abc": bytes.fromhex("03000000 610A48D0F300"),
    b"a" * 10: bytes.fromhex("0A000000 60FFEDDF5D0F08"),
    b"hello world": bytes.fromhex("0B000000 67F73310F6876605E6C151B000"),
    b"a" * 5000: bytes.fromhex("88130000 60FFEDE0C47EA4F97B865AA7AA101BC330F76D9C456F7219"),
}


def text_like(size: int, seed: int) -> bytes:
    rng = random.Random(seed)
    words = [b"the", b"of", b"and", b"a", b"to", b"in", b"int", b"return", b"const", b"value", b"#include"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:size])


def ascending(n: int) -> bytes:
    return bytes(i & 0xFF for i in range(n))


INPUTS = {
    "empty": b"",
    "one byte": b"a",
    "hello world": b"hello world",
    "all byte values": ascending(256),
    "4079 a (the first rescale)": b"a" * 4079,
    "ascending 10231": ascending(10231),
    "text 2 MB": text_like(2_000_000, 1),
    "random 1 MB": random.Random(2).randbytes(1 << 20),
}


def tool() -> pathlib.Path:
    """The kestro tool whose bytes these must be: $KESTRO_TOOL, or the
    release build of this clone."""
    path = pathlib.Path(os.environ.get("KESTRO_TOOL", ROOT / "build" / "release" / "kestro"))
    if not path.exists():
        pytest.skip(f"no kestro tool at {path} (build it, or set KESTRO_TOOL)")
    return path


def tool_compress(data: bytes, tmp_path: pathlib.Path) -> bytes:
    source = tmp_path / "in"
    target = tmp_path / "in.k"
    source.write_bytes(data)
    subprocess.run([str(tool()), "e", str(source), str(target)], check=True, stdout=subprocess.DEVNULL)
    return target.read_bytes()


# Every way a buffer can come in, each C-contiguous and read without a copy.
WAYS: dict[str, Callable[[bytes], Any]] = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "array.array": lambda b: array.array("B", b),
    "numpy": lambda b: numpy.frombuffer(b, dtype=numpy.uint8).copy(),
}


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("way", WAYS)
def test_every_way_in_gives_the_tools_bytes(name: str, way: str, tmp_path: pathlib.Path) -> None:
    data = INPUTS[name]
    expected = tool_compress(data, tmp_path)
    packed = kestro.compress(WAYS[way](data))
    assert type(packed) is bytes
    assert packed == expected
    restored = kestro.decompress(WAYS[way](packed))
    assert type(restored) is bytes
    assert restored == data
    assert kestro.decompressed_size(WAYS[way](packed)) == len(data)


@pytest.mark.parametrize("data", EXAMPLES)
def test_the_worked_examples(data: bytes) -> None:
    assert kestro.compress(data) == EXAMPLES[data]
    assert kestro.decompress(EXAMPLES[data]) == data
    d = kestro.KestroDecompressor()
    assert d.decompress(EXAMPLES[data] + b"trailing bytes") == data
    assert d.unused_data == b"trailing bytes"


def test_non_contiguous_buffers_are_refused_as_the_standard_modules_refuse_them() -> None:
    strided = memoryview(b"0123456789")[::2]
    with pytest.raises((BufferError, TypeError)):
        kestro.compress(strided)
    with pytest.raises((BufferError, TypeError)):
        kestro.decompress(strided)
    with pytest.raises((BufferError, TypeError)):
        kestro.KestroDecompressor().decompress(strided)
    with pytest.raises(TypeError):
        kestro.compress("text is not bytes")  # type: ignore[arg-type]


def test_decompress_into_writes_straight_into_a_writable_buffer() -> None:
    data = text_like(100_000, 3)
    packed = kestro.compress(data)
    out = bytearray(len(data) + 10)
    assert kestro.decompress_into(packed, out) == len(data)
    assert out[: len(data)] == data
    target = numpy.zeros(len(data), dtype=numpy.uint8)
    assert kestro.decompress_into(packed, target) == len(data)
    assert target.tobytes() == data
    # Too small: refused before anything is decoded.
    small = bytearray(b"x" * (len(data) - 1))
    with pytest.raises(ValueError):
        kestro.decompress_into(packed, small)
    assert small == b"x" * (len(data) - 1)
    with pytest.raises(TypeError, match="read-write"):
        kestro.decompress_into(packed, b"read-only bytes")  # type: ignore[arg-type]
    strided = memoryview(bytearray(2 * len(data)))[::2]
    with pytest.raises(BufferError, match="contiguous"):
        kestro.decompress_into(packed, strided)
    with pytest.raises(ValueError, match="contiguous"):  # NumPy's own words
        kestro.decompress_into(packed, numpy.zeros(2 * len(data), dtype=numpy.uint8)[::2])


@pytest.mark.parametrize(
    "data, result",
    [
        (b"", "KESTRO_E_TOO_SHORT"),
        (b"\x0b\x00\x00", "KESTRO_E_TOO_SHORT"),
        (bytes.fromhex("FFFFFFFF 00000000"), "KESTRO_E_BAD_HEADER"),
        (bytes.fromhex("00000080 00000000"), "KESTRO_E_BAD_HEADER"),
    ],
)
def test_a_bad_header_is_a_kestro_error(data: bytes, result: str) -> None:
    calls: List[Callable[[bytes], object]] = [
        kestro.decompress,
        kestro.decompressed_size,
        lambda d: kestro.decompress_into(d, bytearray(10)),
    ]
    for call in calls:
        with pytest.raises(kestro.KestroError) as caught:
            call(data)
        assert caught.value.result == result
        assert not isinstance(caught.value, kestro.TruncatedError)
        assert str(caught.value)


def test_data_that_ended_early() -> None:
    packed = EXAMPLES[b"hello world"]
    with pytest.raises(kestro.TruncatedError) as caught:
        kestro.decompress(packed[:-1])
    assert caught.value.result == "KESTRO_E_TRUNCATED"
    assert isinstance(caught.value, kestro.KestroError)
    # The N bytes the format defines for it, as the tool and the C API give.
    assert kestro.decompress(packed[:-1], allow_truncated=True) == b"hello world"
    assert kestro.decompress(bytes.fromhex("03000000"), allow_truncated=True) == b"\xff\xff\xff"
    assert kestro.decompress(bytes.fromhex("01000000 60"), allow_truncated=True) == b"\xff"
    with pytest.raises(kestro.TruncatedError):
        kestro.decompress_into(packed[:-1], bytearray(11))
    out = bytearray(11)
    assert kestro.decompress_into(packed[:-1], out, allow_truncated=True) == 11


def test_a_decompression_bomb_costs_nothing() -> None:
    bomb = bytes.fromhex("FFFFFF7F") + b"\x12\x34\x56\x78\x9a\xbc"  # ten bytes that say 2^31 - 1
    tracemalloc.start()
    try:
        with pytest.raises(kestro.TruncatedError):
            kestro.decompress(bomb)
        with pytest.raises(kestro.KestroError, match="max_length") as caught:
            kestro.decompress(bomb, max_length=1 << 20)
        assert caught.value.result == "MAX_LENGTH"
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20, "N bytes were allocated for data that cannot hold them"
    packed = kestro.compress(b"x" * 1000)
    with pytest.raises(kestro.KestroError):
        kestro.decompress(packed, max_length=999)
    assert kestro.decompress(packed, max_length=1000) == b"x" * 1000


def test_allow_truncated_is_bounded_as_the_tool_is() -> None:
    # Up to 1 MiB beyond what complete data of its size can hold, a length
    # decodes as data cut short; beyond that the data is not kestro data,
    # and nothing is allocated for it.
    longest = bytes.fromhex("100B1000 12345678")
    assert len(kestro.decompress(longest, allow_truncated=True)) == 2832 + (1 << 20)
    out = bytearray(2832 + (1 << 20) + 1)
    assert kestro.decompress_into(longest, out, allow_truncated=True) == 2832 + (1 << 20)
    bomb = bytes.fromhex("FFFFFF7F") + b"\x12\x34\x56\x78\x9a\xbc"
    for beyond in (bytes.fromhex("110B1000 12345678"), bomb):
        tracemalloc.start()
        try:
            with pytest.raises(kestro.TruncatedError, match="far too short") as caught:
                kestro.decompress(beyond, allow_truncated=True)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert caught.value.result == "KESTRO_E_TRUNCATED"
        assert peak < 1 << 20, "N bytes were allocated for data that cannot hold them"
        untouched = bytearray(b"\x55" * len(out))
        with pytest.raises(kestro.TruncatedError, match="far too short"):
            kestro.decompress_into(beyond, untouched, allow_truncated=True)
        assert untouched == b"\x55" * len(out)


class OnlyRead:
    """A file object with read() and nothing else, as a socket's makefile
    or a user's own class may be."""

    def __init__(self, data: bytes) -> None:
        self._source = io.BytesIO(data)

    def read(self, n: int = -1) -> bytes:
        return self._source.read(n)


class Endless:
    """Reads without end, as /dev/zero does."""

    def read(self, n: int = -1) -> bytes:
        return b"\x00" * (n if n >= 0 else 1 << 16)


@pytest.mark.parametrize(
    "tail, message",
    [
        (b"\x00", "^1 byte after the compressed data was not used"),
        (b"trailing bytes", "^14 bytes after the compressed data were not used"),
    ],
)
def test_bytes_after_the_coded_data_are_refused(tail: bytes, message: str) -> None:
    # The format has no magic number: bytes after the coded data are the
    # one sign of data that is not kestro data, or of files joined.
    packed = EXAMPLES[b"hello world"] + tail
    calls: List[Callable[[bytes], object]] = [
        kestro.decompress,
        lambda d: kestro.decompress_into(d, bytearray(11)),
        lambda d: kestro.KestroFile(io.BytesIO(d)).read(),
        lambda d: kestro.KestroFile(OnlyRead(d)).read(),
    ]
    for call in calls:
        with pytest.raises(kestro.KestroError, match=message) as caught:
            call(packed)
        assert caught.value.result == "TRAILING_DATA"
        assert not isinstance(caught.value, kestro.TruncatedError)
    # The decompressor, made for data in a stream, hands them back.
    d = kestro.KestroDecompressor()
    assert d.decompress(packed) == b"hello world" and d.eof and d.unused_data == tail


def test_a_file_that_goes_on_after_its_data(tmp_path: pathlib.Path) -> None:
    # Any file's first four bytes read as a length; a small one, then 2 MB
    # that are no kestro data: within the bound, so open() cannot tell.
    # The read that reaches the length does, and every read after it.
    path = tmp_path / "program"
    path.write_bytes(bytes.fromhex("64000000") + random.Random(5).randbytes(2 << 20))
    with kestro.open(path) as f:
        assert f.tell() == 0
        for _ in range(2):
            with pytest.raises(kestro.KestroError, match="bytes after the compressed data") as caught:
                f.read()
            assert caught.value.result == "TRAILING_DATA"
    # From a file that cannot say its size they are counted only so far:
    # eight zero bytes are a complete empty file, then zeros without end.
    with kestro.KestroFile(Endless()) as g:
        with pytest.raises(kestro.KestroError, match="at least 67108864 bytes after"):
            g.read(1000)


def test_bounds() -> None:
    assert kestro.compress_bound(0) == 8
    assert kestro.compress_bound(11) == 41
    assert kestro.compress_bound(1 << 31) == 0
    assert kestro.decompress_bound(7) == 0
    assert kestro.decompress_bound(8) == 2832
    with pytest.raises(ValueError):
        kestro.compress_bound(-1)


def test_the_version_is_the_librarys() -> None:
    text = (ROOT / "CMakeLists.txt").read_text()
    assert f"project(kestro VERSION {kestro.__version__} " in text


# ---- the incremental objects ---------------------------------------------


def feed(decompressor: kestro.KestroDecompressor, data: bytes, cuts: List[int], max_length: int = -1) -> tuple[bytes, int]:
    """data to the decompressor in the pieces the cuts make, until its end;
    with max_length, drains each piece as a reader would. Returns the output
    and how many bytes were given."""
    out = bytearray()
    start = 0
    for end in sorted(cuts) + [len(data)]:
        if decompressor.eof:
            break
        piece = data[start:end]
        start = max(start, end)
        out += decompressor.decompress(piece, max_length)
        while max_length >= 0 and not decompressor.needs_input and not decompressor.eof:
            out += decompressor.decompress(b"", max_length)
    return bytes(out), start


DATA = text_like(30_000, 4)
PACKED = kestro.compress(DATA)


@settings(max_examples=200, deadline=None)
@given(cuts=st.lists(st.integers(min_value=0, max_value=len(PACKED)), max_size=20),
       max_length=st.sampled_from([-1, 1, 7, 1000, 1 << 20]))
def test_the_decompressor_in_any_pieces(cuts: List[int], max_length: int) -> None:
    d = kestro.KestroDecompressor()
    assert d.size is None and not d.eof and d.needs_input
    tail = b"the next member"
    out, given = feed(d, PACKED + tail, cuts, max_length)
    assert out == DATA
    assert d.eof and not d.needs_input
    # What came with the end of the data and after it, as bz2 keeps it.
    assert d.unused_data == (PACKED + tail)[len(PACKED) : given]
    assert d.size == len(DATA)
    with pytest.raises(EOFError):
        d.decompress(b"more")


class Trickle(io.RawIOBase):
    """A pipe or socket that gives at most a few bytes per read."""

    def __init__(self, data: bytes, step: int) -> None:
        self.data = data
        self.at = 0
        self.step = step

    def readable(self) -> bool:
        return True

    def readinto(self, b: Any) -> int:
        n = min(self.step, len(b), len(self.data) - self.at)
        b[:n] = self.data[self.at : self.at + n]
        self.at += n
        return n


@pytest.mark.parametrize("data", [b"", b"a", b"hello world"])
@pytest.mark.parametrize("step", [1, 2, 3])
def test_short_pieces_of_small_data(data: bytes, step: int) -> None:
    # With N = 0 there is no room for output at all, and the rest of the
    # data still has to be taken: once that freed the buffer twice.
    packed = EXAMPLES[data]
    d = kestro.KestroDecompressor()
    out = b"".join(d.decompress(packed[i : i + step]) for i in range(0, len(packed), step))
    assert out == data and d.eof and d.unused_data == b""
    with kestro.open(Trickle(packed, step)) as f:
        assert f.read() == data
    with kestro.open(Trickle(packed + b"next", step)) as f:
        with pytest.raises(kestro.KestroError, match="^4 bytes after"):
            f.read()


def test_held_input_is_taken_in_place() -> None:
    # All the input at once, the output in small pieces: the decompressor
    # holds the input and takes from it call after call.
    data = text_like(3_000_000, 5)
    packed = kestro.compress(data)
    d = kestro.KestroDecompressor()
    pieces = [d.decompress(packed + b"tail", max_length=65536)]
    while not d.eof:
        assert not d.needs_input
        pieces.append(d.decompress(b"", max_length=65536))
    assert b"".join(pieces) == data
    assert max(len(p) for p in pieces) == 65536
    assert d.unused_data == b"tail"


def test_the_decompressor_as_bz2s() -> None:
    d = kestro.KestroDecompressor()
    assert d.decompress(PACKED[:3]) == b""
    assert d.size is None
    # Input it cannot use yet is kept, and needs_input says so.
    assert d.decompress(PACKED[3:500], max_length=0) == b""
    assert d.size == len(DATA) and not d.needs_input
    first = d.decompress(b"", max_length=100)
    assert first == DATA[:100] and not d.needs_input
    rest = d.decompress(PACKED[500:])
    assert first + rest == DATA and d.eof
    assert d.unused_data == b""
    bad = kestro.KestroDecompressor()
    with pytest.raises(kestro.KestroError) as caught:
        bad.decompress(bytes.fromhex("FFFFFFFF00000000"))
    assert caught.value.result == "KESTRO_E_BAD_HEADER"
    # Data that ends early simply never reaches the end.
    short = kestro.KestroDecompressor()
    out = short.decompress(PACKED[:-1])
    assert DATA.startswith(out)
    assert not short.eof and short.needs_input


@settings(max_examples=100, deadline=None)
@given(cuts=st.lists(st.integers(min_value=0, max_value=len(DATA)), max_size=20))
def test_the_compressor_in_any_pieces(cuts: List[int]) -> None:
    c = kestro.KestroCompressor(len(DATA))
    out = bytearray()
    start = 0
    for end in sorted(cuts) + [len(DATA)]:
        out += c.compress(DATA[start:end])
        start = max(start, end)
    out += c.flush()
    assert bytes(out) == PACKED


def test_the_compressor_codes_exactly_its_size() -> None:
    c = kestro.KestroCompressor(5)
    with pytest.raises(ValueError):
        c.compress(b"123456")
    c.compress(b"1234")
    with pytest.raises(kestro.KestroError, match="4 of the 5 bytes") as caught:
        c.flush()
    assert caught.value.result == "KESTRO_E_READ"
    with pytest.raises(ValueError):
        c.compress(b"5")
    done = kestro.KestroCompressor(2)
    assert done.compress(b"ab") + done.flush() == kestro.compress(b"ab")
    with pytest.raises(ValueError):
        done.flush()
    with pytest.raises(TypeError):
        kestro.KestroCompressor()  # type: ignore[call-arg]
    with pytest.raises(kestro.KestroError):
        kestro.KestroCompressor(1 << 31)
    # The C API's "unknown" value would write a header that nothing patches.
    with pytest.raises(ValueError, match="exact number"):
        kestro.KestroCompressor(kestro._kestro.SIZE_UNKNOWN)


def test_one_object_from_two_threads_is_serialised() -> None:
    # Every byte the same value, so that any interleaving of the pieces is
    # the same input: only a corrupted object could give other bytes.
    size = 4 << 20
    c = kestro.KestroCompressor(size)
    pieces: List[bytes] = []
    lock = threading.Lock()

    def push() -> None:
        for _ in range(size // 2 // 65536):
            out = c.compress(b"z" * 65536)
            with lock:
                pieces.append(out)

    threads = [threading.Thread(target=push) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert b"".join(pieces) + c.flush() == kestro.compress(b"z" * size)

    d = kestro.KestroDecompressor()
    packed = kestro.compress(b"z" * size)
    outputs: List[bytes] = []

    def pull(part: bytes) -> None:
        out = d.decompress(part)
        with lock:
            outputs.append(out)

    halves = [packed[: len(packed) // 2], packed[len(packed) // 2 :]]
    first = threading.Thread(target=pull, args=(halves[0],))
    first.start()
    first.join()
    second = threading.Thread(target=pull, args=(halves[1],))
    second.start()
    second.join()
    assert b"".join(outputs) == b"z" * size and d.eof


def test_threads_compress_side_by_side() -> None:
    inputs = [text_like(1 << 20, seed) for seed in range(4)]
    results: List[bytes] = [b""] * 4

    def work(i: int) -> None:
        results[i] = kestro.decompress(kestro.compress(inputs[i]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == inputs


# ---- the file object -------------------------------------------------------


class Unseekable(io.RawIOBase):
    """A file that can only be written forward, as a pipe."""

    def __init__(self) -> None:
        self.data = bytearray()

    def writable(self) -> bool:
        return True

    def write(self, b: Any) -> int:
        self.data += bytes(b)
        return len(b)


def test_writing_a_seekable_file_needs_no_size(tmp_path: pathlib.Path) -> None:
    with kestro.open(tmp_path / "f.k", "wb") as f:
        for start in range(0, len(DATA), 7000):
            f.write(DATA[start : start + 7000])
        assert f.tell() == len(DATA)
    assert (tmp_path / "f.k").read_bytes() == PACKED
    stream = io.BytesIO(b"prefix")
    stream.seek(0, io.SEEK_END)
    with kestro.KestroFile(stream, "w") as f:
        f.write(DATA)
    assert stream.getvalue() == b"prefix" + PACKED
    with pytest.raises(FileExistsError):
        kestro.open(tmp_path / "f.k", "xb")
    with kestro.open(tmp_path / "g.k", "x") as f:
        f.write(b"hello world")
    assert (tmp_path / "g.k").read_bytes() == EXAMPLES[b"hello world"]


def test_writing_a_file_that_cannot_seek() -> None:
    # Without the size the compressed data waits in a temporary file until
    # its length is known; with it, the data goes straight out.
    for size in (None, len(DATA)):
        pipe = Unseekable()
        with kestro.open(pipe, "wb", size=size) as f:
            for start in range(0, len(DATA), 7000):
                f.write(DATA[start : start + 7000])
        assert bytes(pipe.data) == PACKED
    empty = Unseekable()
    kestro.open(empty, "wb").close()
    assert bytes(empty.data) == EXAMPLES[b""]
    short = Unseekable()
    f = kestro.open(short, "wb", size=10)
    f.write(b"12345")
    with pytest.raises(ValueError, match="5 of the 10 bytes"):
        f.close()
    assert f.closed
    g = kestro.open(Unseekable(), "wb", size=3)
    assert g.write(b"12") == 2
    with pytest.raises(ValueError, match="after 2 goes past the 3 bytes"):
        g.write(b"34")
    assert g.write(b"3") == 1
    g.close()
    assert g.closed


def test_writing_a_file_opened_for_appending(tmp_path: pathlib.Path) -> None:
    # Appending writes ignore the seek that would put the header in place,
    # whether the file object says "a" or its descriptor has O_APPEND (>>):
    # the data is held until its length is known, as for a pipe.
    path = tmp_path / "log.k"
    path.write_bytes(b"earlier ")
    with builtins_open(path, "ab") as target:
        with kestro.open(target, "wb") as f:
            f.write(DATA)
    assert path.read_bytes() == b"earlier " + PACKED
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    with os.fdopen(fd, "wb") as target:
        with kestro.open(target, "wb") as f:
            f.write(b"hello world")
        with kestro.open(target, "wb", size=1) as f:
            f.write(b"a")
    assert path.read_bytes() == b"earlier " + PACKED + EXAMPLES[b"hello world"] + EXAMPLES[b"a"]


def test_reading_a_file(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "f.k"
    path.write_bytes(PACKED)
    with kestro.open(path) as f:
        assert f.readable() and not f.writable() and f.seekable()
        assert f.read(10) == DATA[:10]
        assert f.peek(1)[:1] == DATA[10:11]
        assert f.read1(5) == DATA[10:15]
        buffer = bytearray(20)
        assert f.readinto(buffer) == 20 and buffer == DATA[15:35]
        assert f.tell() == 35
        assert f.seek(1000) == 1000 and f.read(5) == DATA[1000:1005]
        assert f.seek(100) == 100 and f.read(5) == DATA[100:105]  # backward: from the start again
        assert f.seek(-10, io.SEEK_END) == len(DATA) - 10 and f.read() == DATA[-10:]
        assert f.read() == b""
    lines = DATA.splitlines(keepends=True)
    with kestro.open(path) as f:
        assert f.readline() == lines[0]
        assert list(f) == lines[1:]
    assert f.closed
    with pytest.raises(ValueError):
        f.read()


@pytest.mark.parametrize(
    "content, error, result",
    [
        # Six bytes of text read as a header ask for 1.8 GB: the tool's refusal.
        (b"notes\n", kestro.TruncatedError, "KESTRO_E_TRUNCATED"),
        (bytes.fromhex("FFFFFFFF 00000000"), kestro.KestroError, "KESTRO_E_BAD_HEADER"),
    ],
)
def test_a_file_that_is_not_kestro_data_is_refused_at_open(
    content: bytes, error: type[kestro.KestroError], result: str, tmp_path: pathlib.Path
) -> None:
    path = tmp_path / "notes.txt"
    path.write_bytes(content)
    with pytest.raises(error) as caught:
        kestro.open(path)
    assert caught.value.result == result
    with builtins_open(path, "rb") as raw:
        with pytest.raises(error):
            kestro.KestroFile(raw)
        assert raw.tell() == 0
    # A file merely cut short is no such file: it reads up to where it ends.
    path.write_bytes(PACKED[:-1])
    with kestro.open(path) as f:
        assert f.read(100) == DATA[:100]


def test_reading_a_file_that_ended_early_is_an_eof_error(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "cut.k"
    path.write_bytes(PACKED[: len(PACKED) // 2])
    with kestro.open(path) as f:
        with pytest.raises(EOFError):
            f.read()
    # An empty file is no data cut short: it reads as nothing, as bz2's does.
    path.write_bytes(b"")
    with kestro.open(path) as f:
        assert f.read() == b""


class InterruptOnce:
    """A decompressor whose nth call raises KeyboardInterrupt after it has
    decoded: what a signal does when it lands on the bytecode after the
    call, with the decoded piece not yet kept anywhere."""

    def __init__(self, real: kestro.KestroDecompressor, n: int) -> None:
        self._real = real
        self._left = n

    def decompress(self, data: bytes, max_length: int = -1) -> bytes:
        out = self._real.decompress(data, max_length)
        self._left -= 1
        if self._left == 0:
            raise KeyboardInterrupt
        return out

    def __getattr__(self, name: str) -> Any:
        return getattr(self._real, name)


@pytest.mark.parametrize("seekable", [True, False])
def test_an_interrupted_read_keeps_the_position(seekable: bool) -> None:
    data = text_like(1_000_000, 8)
    packed = kestro.compress(data)
    source: Any = io.BytesIO(packed) if seekable else OnlyRead(packed)
    with kestro.KestroFile(source) as f:
        assert f.read(100_000) == data[:100_000]
        raw: Any = f._buffer.raw  # type: ignore[union-attr]
        raw._decompressor = InterruptOnce(raw._decompressor, 2)
        with pytest.raises(KeyboardInterrupt):
            f.read(300_000)
        if seekable:
            # Decoded again up to where the interrupted read began.
            assert f.tell() == 100_000
            assert f.read(300_000) == data[100_000:400_000]
            assert f.seek(50) == 50 and f.read(10) == data[50:60]
            assert f.seek(-5, io.SEEK_END) == len(data) - 5 and f.read() == data[-5:]
        else:
            # What that read had taken cannot be had again: no bytes from
            # the wrong place, ever.
            for _ in range(2):
                with pytest.raises(OSError, match="interrupted"):
                    f.read(10)


def test_file_objects_with_only_read_or_only_write() -> None:
    # As bz2 takes them: neither can seek.
    with kestro.open(OnlyRead(PACKED)) as f:
        assert not f.seekable() and f.read() == DATA

    class OnlyWrite:
        def __init__(self) -> None:
            self.data = bytearray()

        def write(self, b: bytes) -> int:
            self.data += b
            return len(b)

    target = OnlyWrite()
    with kestro.open(target, "wb") as g:
        g.write(DATA)
    assert bytes(target.data) == PACKED
    with pytest.raises(TypeError, match="read"):
        kestro.open(OnlyWrite(), "rb")
    with pytest.raises(TypeError, match="write"):
        kestro.open(OnlyRead(PACKED), "wb")
    # A mode held in a plain str, and sizes of any integer type.
    mode: str = "rb"
    with kestro.open(io.BytesIO(PACKED), mode) as h:
        assert h.read() == DATA
    c = kestro.KestroCompressor(numpy.int64(3))
    assert c.compress(b"abc") + c.flush() == EXAMPLES[b"abc"]
    assert kestro.compress_bound(numpy.int32(11)) == 41


@settings(max_examples=50, deadline=None)
@given(sizes=st.lists(st.integers(min_value=-1, max_value=5000), min_size=1, max_size=30))
def test_the_file_read_in_any_pieces(sizes: List[int]) -> None:
    with kestro.KestroFile(io.BytesIO(PACKED)) as f:
        out = bytearray()
        for size in sizes:
            out += f.read(size)
        out += f.read()
    assert bytes(out) == DATA


def test_text_mode_round_trip(tmp_path: pathlib.Path) -> None:
    text = "Grüße, kestro\nzweite Zeile\r\nthird line\n"
    with kestro.open(tmp_path / "t.k", "wt", encoding="utf-8", newline="") as f:
        f.write(text)
    with kestro.open(tmp_path / "t.k", "rt", encoding="utf-8", newline="") as g:
        assert g.read() == text
    assert kestro.decompress((tmp_path / "t.k").read_bytes()) == text.encode("utf-8")
    with pytest.raises(ValueError):
        kestro.open(tmp_path / "t.k", "rb", encoding="utf-8")
    with pytest.raises(ValueError):
        kestro.open(tmp_path / "t.k", "rtb")
