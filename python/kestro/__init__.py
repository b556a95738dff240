# SPDX-License-Identifier: MIT
"""kestro: an adaptive order-0 arithmetic coder, for Python.

The kestro format, byte for byte the files of the ``kestro`` tool and of its
C library: every byte coded by a carry-less 32-bit range coder fed by one
adaptive frequency model over the 256 byte values. A thin layer, in the
manner of the standard library's bz2 and lzma modules, over an extension
that calls the library's public C API.

    >>> import kestro
    >>> packed = kestro.compress(b"hello world")
    >>> kestro.decompress(packed)
    b'hello world'

There is no checksum: damage inside the coded data decodes to wrong bytes of
the right length. Data that ends early is recognised (TruncatedError). There
is no magic number either: bytes after the coded data, and a length that the
data's size cannot hold, are the only signs of data that is not kestro's,
and every reader here refuses both (KestroDecompressor, made for data in a
stream, hands what follows the data back in unused_data instead).
"""

from __future__ import annotations

import builtins
import io
import os
import sys
import threading
import types
from typing import IO, TYPE_CHECKING, Any, BinaryIO, Callable, Literal, Optional, Protocol, TypeVar, Union, cast, overload

try:
    import fcntl
except ImportError:  # not a POSIX system: no descriptor flags to look at
    fcntl = None  # type: ignore[assignment]

from . import _kestro
from ._kestro import (
    KestroCompressor,
    KestroDecompressor,
    KestroError,
    TruncatedError,
    compress,
    compress_bound,
    decompress_bound,
    decompressed_size,
)

__all__ = [
    "compress",
    "decompress",
    "decompress_into",
    "decompressed_size",
    "compress_bound",
    "decompress_bound",
    "KestroCompressor",
    "KestroDecompressor",
    "KestroFile",
    "KestroError",
    "TruncatedError",
    "open",
]

__version__: str = _kestro.__version__

if TYPE_CHECKING:
    # Buffers as the standard library's stubs type them, and NumPy arrays.
    from ._kestro import _Buffer, _WritableBuffer


class _Readable(Protocol):
    def read(self, n: int = ..., /) -> bytes:
        ...


class _Writable(Protocol):
    def write(self, b: bytes, /) -> object:
        ...


_T = TypeVar("_T")

# A path, or a binary file object to read or write.
_File = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", _Readable, _Writable]


def decompress(data: _Buffer, /, *, max_length: Optional[int] = None, allow_truncated: bool = False) -> bytes:
    """The N bytes that data holds.

    KestroError for a header too short or negative, or, with max_length, for
    an N above it (refused before N bytes are allocated), and for bytes after
    the coded data (result "TRAILING_DATA": not kestro data, or files
    joined; KestroDecompressor gives them back as unused_data).
    TruncatedError for data that ended early, and at once for an N that data
    of its size cannot hold. allow_truncated returns the N bytes the format
    defines for data that ended early instead, for an N up to 1 MiB beyond
    what complete data of its size can hold (as the tool does); beyond that
    it is not kestro data, and refused before anything is allocated.
    """
    if max_length is not None and max_length < 0:
        raise ValueError("max_length cannot be negative")
    return _kestro._decompress(data, -1 if max_length is None else max_length, allow_truncated)


def decompress_into(data: _Buffer, out: _WritableBuffer, /, *, allow_truncated: bool = False) -> int:
    """Decodes data straight into the writable buffer out; returns N.

    ValueError, before anything is decoded, when out holds fewer than N
    bytes. Errors as for decompress; out may hold part of the data after
    one.
    """
    return _kestro._decompress_into(data, out, allow_truncated)


_READ = "rb"
_WRITE = "wb"
# As the tool: a header may claim up to this many bytes more than complete
# data of the file's size can hold, so that a file merely cut short still
# reads up to where it ends; beyond it the file is not kestro data.
_LENGTH_SLACK = 1 << 20
_CHUNK = 1 << 16  # bytes read from the underlying file at a time
# Where counting the bytes after the coded data stops, for a file that
# cannot say its size: far more than any accident of joining leaves.
_TRAILING_COUNT_LIMIT = 64 << 20
_MODES = {"r": _READ, "rb": _READ, "w": _WRITE, "wb": _WRITE, "x": _WRITE, "xb": _WRITE}


def _seekable(fp: object) -> bool:
    """Whether a file object can seek; one without seekable() (only read()
    or only write(), as bz2 accepts) cannot."""
    method = getattr(fp, "seekable", None)
    return bool(method()) if callable(method) else False


def _trailing_error(count: int, at_least: bool) -> KestroError:
    """The refusal of bytes after the coded data, in the tool's words."""
    one = count == 1 and not at_least
    return _refusal(
        KestroError,
        f"{'at least ' if at_least else ''}{count} {'byte' if one else 'bytes'} after the compressed data "
        f"{'was' if one else 'were'} not used (not kestro data, or files joined)",
        "TRAILING_DATA",
    )


class _DecompressReader(io.RawIOBase):
    """The decompressed bytes of one compressed file, read through a
    KestroDecompressor. Bytes after the compressed data raise KestroError
    when a read reaches its end, as the tool refuses them; an empty file
    reads as nothing, as bz2's does. Seeking forward decodes; seeking back
    starts again."""

    def __init__(self, fp: BinaryIO) -> None:
        self._fp = fp
        self._start = fp.tell() if _seekable(fp) else 0
        self._decompressor = KestroDecompressor()
        self._pos = 0
        self._size = -1
        self._fed = False  # some compressed data has been read
        self._error: Optional[KestroError] = None  # found at the end of the data; raised again by every read

    def readable(self) -> bool:
        return True

    def close(self) -> None:
        self._decompressor = None  # type: ignore[assignment]
        super().close()

    def seekable(self) -> bool:
        return _seekable(self._fp)

    def readinto(self, b: Any) -> int:
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[: len(data)] = data
        return len(data)

    def read(self, size: int = -1) -> bytes:
        if size < 0:
            return self.readall()
        if self._error is not None:
            raise self._error
        if not size or self._decompressor.eof:
            return b""
        data = b""
        while not data:
            if self._decompressor.eof:
                break
            if self._decompressor.needs_input:
                raw = self._fp.read(_CHUNK)
                if not raw:
                    if not self._fed:
                        return b""  # an empty file
                    raise EOFError("Compressed file ended before the end-of-stream marker was reached")
                self._fed = True
            else:
                raw = b""
            data = self._decompressor.decompress(raw, size)
        if self._decompressor.eof:
            self._check_end()
        self._pos += len(data)
        return data

    def _check_end(self) -> None:
        """At the end of the coded data: KestroError, kept for every later
        read, when the file goes on."""
        count = len(self._decompressor.unused_data)
        at_least = False
        if _seekable(self._fp):
            here = self._fp.tell()
            count += self._fp.seek(0, io.SEEK_END) - here
        else:
            while count < _TRAILING_COUNT_LIMIT:
                more = self._fp.read(min(_CHUNK, _TRAILING_COUNT_LIMIT - count))
                if not more:
                    break
                count += len(more)
            else:
                at_least = bool(self._fp.read(1))  # more than the limit
        if count:
            self._error = _trailing_error(count, at_least)
            raise self._error

    def readall(self) -> bytes:
        chunks = []
        while data := self.read(io.DEFAULT_BUFFER_SIZE * 8):
            chunks.append(data)
        return b"".join(chunks)

    def _rewind(self) -> None:
        self._fp.seek(self._start)
        self._decompressor = KestroDecompressor()
        self._pos = 0
        self._fed = False
        self._error = None

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset = self._pos + offset
        elif whence == io.SEEK_END:
            if self._size < 0:
                while self.read(io.DEFAULT_BUFFER_SIZE * 8):
                    pass
                self._size = self._pos
            offset = self._size + offset
        else:
            raise ValueError(f"invalid whence ({whence})")
        if offset < self._pos:
            self._rewind()
        else:
            offset -= self._pos
        while offset > 0:
            data = self.read(min(io.DEFAULT_BUFFER_SIZE * 8, offset))
            if not data:
                break
            offset -= len(data)
        return self._pos

    def tell(self) -> int:
        return self._pos


def _refusal(error: type[KestroError], message: str, result: str) -> KestroError:
    """A KestroError with its result's name, as the extension's own have."""
    refusal = error(message)
    refusal.result = result
    return refusal


def _check_header(fp: BinaryIO) -> None:
    """The tool's refusal of what cannot be kestro data, for a file that can
    say its size: a negative length, or one that no complete data of the
    file's size can hold by far. The position is left where it was."""
    start = fp.tell()
    try:
        header = fp.read(4)
        end = fp.seek(0, io.SEEK_END)
    finally:
        fp.seek(start)
    if len(header) < 4:
        return  # the reader says it: an empty file reads as nothing, a shorter one ends early
    n = int.from_bytes(header, "little", signed=True)
    if n < 0:
        raise _refusal(KestroError, "the compressed data's header holds a negative length", "KESTRO_E_BAD_HEADER")
    if n > decompress_bound(end - start) + _LENGTH_SLACK:
        raise _refusal(
            TruncatedError,
            f"the file is far too short for the length in its header ({n} bytes): not kestro data, or cut short",
            "KESTRO_E_TRUNCATED",
        )


def _appends(fp: object) -> bool:
    """Whether writes to the file object go to its end whatever its position:
    opened with "a", or a descriptor with O_APPEND (a shell's >>)."""
    mode = getattr(fp, "mode", None)
    if isinstance(mode, str) and "a" in mode:
        return True
    if fcntl is None:
        return False
    try:
        flags = fcntl.fcntl(cast(BinaryIO, fp).fileno(), fcntl.F_GETFL)
    except (AttributeError, OSError, ValueError):
        return False
    return bool(flags & os.O_APPEND)


class KestroFile(io.BufferedIOBase):
    """A file of kestro data, read or written as its decompressed bytes, as
    bz2.BZ2File is.

    filename is a path (str, bytes, os.PathLike) or a binary file object.
    mode: "r"/"rb" to read; "w"/"wb" (created or truncated) or "x"/"xb"
    (created) to write. Writing needs no size: to a file that can seek, the
    header is patched when the file is closed; to one that cannot (a pipe, a
    socket, a remote file written forward), or one opened for appending
    (whose writes ignore the position), the compressed data is held in an
    unlinked temporary file (tempfile's directory: $TMPDIR, else /tmp) and
    written after its header at close, as the tool does for a pipe. Given
    size, the number of bytes that will be written, the data goes straight
    out; a write past it raises ValueError, and so does close() when fewer
    bytes were written.

    Reading a file that can seek, the header is checked at once, as the tool
    checks it: KestroError for a negative length, TruncatedError for a length
    that no complete data of the file's size can hold (not kestro data). A
    read that reaches the end of the coded data raises KestroError when the
    file goes on after it (result "TRAILING_DATA"), and so does every read
    after it. An empty file reads as nothing; one that ends early raises
    EOFError, as bz2's do.

    A file object needs only read() to be read and only write() to be
    written; without seekable() it is taken as one that cannot seek. An
    exception that interrupts a read (KeyboardInterrupt, one raised by a
    signal handler) leaves the position where it was before that read: the
    next call decodes again up to there, when the file can seek; when it
    cannot, what that read had taken is lost, and every later read raises
    OSError instead of returning bytes from the wrong place.
    """

    def __init__(
        self,
        filename: _File,
        mode: str = "r",
        *,
        size: Optional[int] = None,
    ) -> None:
        self._fp: Optional[BinaryIO] = None
        self._closefp = False
        self._mode = _MODES.get(mode)
        if self._mode is None:
            raise ValueError(f"Invalid mode: {mode!r}")
        if size is not None and (size < 0 or self._mode == _READ):
            raise ValueError("size is for writing, and cannot be negative")
        self._lock = threading.RLock()
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = cast(BinaryIO, builtins.open(filename, mode.replace("b", "") + "b"))
            self._closefp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            needed, done = ("read", "read") if self._mode == _READ else ("write", "written")
            if not callable(getattr(filename, needed, None)):
                raise TypeError(f"a file object to be {done} needs a {needed}() method")
            self._fp = cast(BinaryIO, filename)
        else:
            raise TypeError("filename must be a str, bytes or os.PathLike object, or a file object")
        # Where a read that an exception interrupted began: the next call
        # goes back there first (see the class's notes).
        self._resume_at: Optional[int] = None
        try:
            self._size = size
            if self._mode == _READ:
                if _seekable(self._fp):
                    _check_header(self._fp)
                self._buffer: Optional[io.BufferedReader] = io.BufferedReader(_DecompressReader(self._fp))
                self._compressor: Optional[KestroCompressor] = None
            else:
                self._buffer = None
                self._header_at = -1
                # Where the compressed bytes go: the file itself, or a
                # temporary one while the length that heads them is unknown.
                self._sink: BinaryIO = self._fp
                self._spool: Optional[BinaryIO] = None
                if size is None:
                    if _seekable(self._fp) and not _appends(self._fp):
                        self._header_at = self._fp.tell()
                    else:
                        import tempfile  # here: it costs a fifth of import kestro

                        self._spool = cast(BinaryIO, tempfile.TemporaryFile())
                        self._sink = self._spool
                self._compressor = _kestro._unknown_size_compressor() if size is None else KestroCompressor(size)
            self._pos = 0
        except BaseException:
            if self._closefp:
                self._fp.close()
            raise

    def close(self) -> None:
        with self._lock:
            if self._fp is None:
                return
            try:
                if self._buffer is not None:
                    self._buffer.close()
                elif self._compressor is not None:
                    if self._size is not None and self._pos < self._size:
                        raise ValueError(
                            f"{self._pos} of the {self._size} bytes announced with size= were written: "
                            "the compressed file is incomplete"
                        )
                    self._sink.write(self._compressor.flush())
                    header = self._pos.to_bytes(4, "little")
                    if self._header_at >= 0:
                        # The length is known now: the real header goes over
                        # the four zero bytes written in its place.
                        end = self._fp.tell()
                        self._fp.seek(self._header_at)
                        self._fp.write(header)
                        self._fp.seek(end)
                    elif self._spool is not None:
                        # The header, then what was held after the four
                        # zero bytes that stood in for it.
                        self._fp.write(header)
                        self._spool.seek(4)
                        while held := self._spool.read(_CHUNK):
                            self._fp.write(held)
                    flush = getattr(self._fp, "flush", None)
                    if callable(flush):
                        flush()
            finally:
                try:
                    if self._mode == _WRITE and self._spool is not None:
                        self._spool.close()
                    if self._closefp:
                        self._fp.close()
                finally:
                    self._fp = None
                    self._buffer = None
                    self._compressor = None

    @property
    def closed(self) -> bool:
        return self._fp is None

    @property
    def name(self) -> Any:
        self._check_open()
        return getattr(self._fp, "name", None)

    @property
    def mode(self) -> str:
        return "wb" if self._mode == _WRITE else "rb"

    def fileno(self) -> int:
        self._check_open()
        fileno = getattr(self._fp, "fileno", None)
        if not callable(fileno):
            raise io.UnsupportedOperation("the underlying file object has no file descriptor")
        return cast(int, fileno())

    def seekable(self) -> bool:
        return self.readable() and cast(io.BufferedReader, self._buffer).seekable()

    def readable(self) -> bool:
        self._check_open()
        return self._mode == _READ

    def writable(self) -> bool:
        self._check_open()
        return self._mode == _WRITE

    def _check_open(self) -> None:
        if self._fp is None:
            raise ValueError("I/O operation on closed file")

    def _reader(self) -> io.BufferedReader:
        self._check_open()
        if self._buffer is None:
            raise io.UnsupportedOperation("File not open for reading")
        if self._resume_at is not None:
            self._resume()
        return self._buffer

    def _resume(self) -> None:
        """Back to where the interrupted read began: the decompressor and
        the buffers above it may have taken bytes that never reached the
        caller, so a file that can seek is decoded again from its start."""
        assert self._fp is not None and self._buffer is not None and self._resume_at is not None
        raw = cast(_DecompressReader, self._buffer.raw)
        if not raw.seekable():
            raise OSError("a read of this kestro file was interrupted, and the file cannot seek back to where it was")
        self._fp.seek(raw._start)
        self._buffer = io.BufferedReader(_DecompressReader(self._fp))
        self._buffer.seek(self._resume_at)
        self._resume_at = None

    def _reading(self, operation: Callable[[io.BufferedReader], _T]) -> _T:
        """operation on the reader, with the position kept where it was if
        an exception other than the data's own refusals interrupts it."""
        with self._lock:
            reader = self._reader()
            start = reader.tell()
            try:
                return operation(reader)
            except (KestroError, EOFError):
                raise  # the data's own: every later read says the same
            except BaseException:
                self._resume_at = start
                raise

    def peek(self, n: int = 0) -> bytes:
        return self._reading(lambda reader: reader.peek(n))

    def read(self, size: Optional[int] = -1) -> bytes:
        return self._reading(lambda reader: reader.read(-1 if size is None else size))

    def read1(self, size: int = -1) -> bytes:
        return self._reading(lambda reader: reader.read1(size if size >= 0 else io.DEFAULT_BUFFER_SIZE))

    def readinto(self, b: Any) -> int:
        return self._reading(lambda reader: reader.readinto(b))

    def readline(self, size: Optional[int] = -1) -> bytes:
        return self._reading(lambda reader: reader.readline(-1 if size is None else size))

    def write(self, data: _Buffer) -> int:
        with self._lock:
            self._check_open()
            if self._compressor is None:
                raise io.UnsupportedOperation("File not open for writing")
            with memoryview(cast(Any, data)) as view:
                length = view.nbytes
                if self._size is not None and self._pos + length > self._size:
                    raise ValueError(
                        f"a write of {length} bytes after {self._pos} goes past the {self._size} bytes "
                        "announced with size="
                    )
                self._sink.write(self._compressor.compress(view))
            self._pos += length
            return length

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        with self._lock:
            if not self._reader().seekable():
                raise io.UnsupportedOperation("the underlying file cannot seek")
            return self._reading(lambda reader: reader.seek(offset, whence))

    def tell(self) -> int:
        with self._lock:
            self._check_open()
            if self._resume_at is not None:
                return self._resume_at
            if self._buffer is not None:
                return self._buffer.tell()
            return self._pos


@overload
def open(
    file: _File,
    mode: Literal["r", "rb", "w", "wb", "x", "xb"] = "rb",
    *,
    size: Optional[int] = None,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
) -> KestroFile:
    ...


@overload
def open(
    file: _File,
    mode: Literal["rt", "wt", "xt"],
    *,
    size: Optional[int] = None,
    encoding: Optional[str] = None,
    errors: Optional[str] = None,
    newline: Optional[str] = None,
) -> io.TextIOWrapper:
    ...


@overload
def open(
    file: _File,
    mode: str,
    *,
    size: Optional[int] = None,
    encoding: Optional[str] = None,
    errors: Optional[str] = None,
    newline: Optional[str] = None,
) -> Union[KestroFile, io.TextIOWrapper]:
    ...


def open(
    file: _File,
    mode: str = "rb",
    *,
    size: Optional[int] = None,
    encoding: Optional[str] = None,
    errors: Optional[str] = None,
    newline: Optional[str] = None,
) -> Union[KestroFile, io.TextIOWrapper]:
    """A kestro file in binary or text mode, as bz2.open.

    Binary modes "r", "rb", "w", "wb", "x", "xb" give a KestroFile; text
    modes "rt", "wt", "xt" wrap one in io.TextIOWrapper with the encoding,
    errors and newline given (which only text modes take). size, for
    writing: see KestroFile.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"Invalid mode: {mode!r}")
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    binary = KestroFile(file, mode.replace("t", ""), size=size)
    if "t" in mode:
        return io.TextIOWrapper(cast(IO[bytes], binary), encoding, errors, newline)
    return binary


# ---- fsspec ----------------------------------------------------------------
#
# fsspec opens "data.csv.k" through kestro.open once the compression "kestro"
# (extension "k") is registered with it, in every process that opens such a
# file: a Dask worker too (distributed's preload=["kestro"]). fsspec has no
# entry point for compressions, and importing it takes ten times as long as
# kestro, so kestro does not import it: it registers at once when
# fsspec.compression is already loaded, and otherwise as soon as it is, from
# a finder on sys.meta_path that steps in after that one module has run and
# then removes itself. Whichever comes first, `compression="infer"` finds
# kestro once both are loaded.

_FSSPEC_COMPRESSION = "fsspec.compression"


def _fsspec_open(infile: BinaryIO, mode: str = "rb", **kwargs: Any) -> KestroFile:
    """fsspec's compression callback: the file object, and "rb" or "wb"."""
    return KestroFile(infile, mode)


def _register_with_fsspec(compression: types.ModuleType) -> None:
    """Registers kestro with a loaded fsspec.compression. A registration of
    kestro's own (a second import, a reload) is replaced; a name or an
    extension that another package registered is left to it."""
    current = compression.compr.get("kestro")
    if current is not None and getattr(current, "__module__", None) != __name__:
        return
    taken = sys.modules["fsspec.utils"].compressions.get("k") not in (None, "kestro")
    compression.register_compression("kestro", _fsspec_open, [] if taken else ["k"], force=True)


# A finder and a loader by their methods, not importlib.abc's classes:
# importing importlib.abc takes twice as long as the rest of kestro.
class _RegisterAfterFsspec:
    """Finds nothing itself: for fsspec.compression it hands back the spec
    the other finders give, with a loader that registers kestro once the
    module has run."""

    _kestro_fsspec_finder = True

    def find_spec(self, fullname: str, path: Any, target: Optional[types.ModuleType] = None) -> Any:
        if fullname != _FSSPEC_COMPRESSION:
            return None
        for finder in sys.meta_path:
            if _is_kestro_finder(finder) or not hasattr(finder, "find_spec"):
                continue
            spec: Any = finder.find_spec(fullname, path, target)
            if spec is not None and spec.loader is not None:
                spec.loader = _RegisteringLoader(spec.loader)
                return spec
        return None


class _RegisteringLoader:
    def __init__(self, loader: Any) -> None:
        self._loader = loader

    def __getattr__(self, name: str) -> Any:
        # Everything else (get_source, get_filename, ...) is the real loader's.
        return getattr(self._loader, name)

    def create_module(self, spec: Any) -> Optional[types.ModuleType]:
        module: Optional[types.ModuleType] = self._loader.create_module(spec)
        return module

    def exec_module(self, module: types.ModuleType) -> None:
        self._loader.exec_module(module)
        _forget_finder()
        _register_with_fsspec(module)


def _forget_finder() -> None:
    sys.meta_path[:] = [f for f in sys.meta_path if not _is_kestro_finder(f)]


def _is_kestro_finder(finder: object) -> bool:
    """By its mark, not its class: a reload of kestro makes a new class,
    and the finder of the first import must still be found (two of them
    would each ask the other, without end)."""
    return getattr(finder, "_kestro_fsspec_finder", False) is True


if _FSSPEC_COMPRESSION in sys.modules:
    _register_with_fsspec(sys.modules[_FSSPEC_COMPRESSION])
else:
    _forget_finder()  # one finder, however often kestro is imported
    sys.meta_path.insert(0, _RegisterAfterFsspec())
