# SPDX-License-Identifier: MIT
"""kestro where arrays and files are stored: the numcodecs codec (with
numcodecs' own test helpers), zarr stores, fsspec's compression registry in
either import order and to a file that cannot seek, and Dask on worker
processes. Each part skips, alone, when its Debian package is missing (bash
tools/prerequisites python installs them all)."""

from __future__ import annotations

import importlib.util
import io
import multiprocessing
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
from typing import Any, Dict, List

import numpy
import pytest

import kestro

HERE = pathlib.Path(__file__).resolve().parent


def needs(*modules: str) -> pytest.MarkDecorator:
    """Skips a test whose packages are not all installed."""
    def missing(name: str) -> bool:
        try:
            return importlib.util.find_spec(name) is None
        except (ImportError, ValueError):  # a parent that is missing, or a module blocked
            return True

    absent = [name for name in modules if missing(name)]
    return pytest.mark.skipif(
        bool(absent), reason=f"{', '.join(absent)} not installed (bash tools/prerequisites python installs it)"
    )


try:
    import numcodecs
    from numcodecs import Delta, Shuffle
    from numcodecs.tests import common

    from kestro.numcodecs import Kestro
except ImportError:
    pass
try:
    import fsspec
    from fsspec.spec import AbstractBufferedFile, AbstractFileSystem
except ImportError:
    AbstractBufferedFile = AbstractFileSystem = object
try:
    import zarr
except ImportError:
    pass


def fresh_python(code: str, cwd: pathlib.Path, timeout: float = 120) -> str:
    """Runs code in a new interpreter (this one's, which sees Debian's
    packages), in its own process group so that a hang is ended with every
    process it started. Returns what it printed."""
    process = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"the fresh interpreter did not finish within {timeout} s")
    assert process.returncode == 0, err
    return out


# The array set of numcodecs' own compressor tests, drawn from a fixed seed:
# integers, floats, booleans, strings, dates, 1 to 3 dimensions, C and F.
rng = numpy.random.default_rng(17)
ARRAYS: List[Any] = [
    numpy.arange(1000, dtype="i4"),
    numpy.linspace(1000, 1001, 1000, dtype="f8"),
    rng.normal(loc=1000, scale=1, size=(100, 10)),
    rng.integers(0, 2, size=1000).astype(bool).reshape(100, 10, order="F"),
    rng.choice([b"a", b"bb", b"ccc"], size=1000).reshape(10, 10, 10),
    rng.integers(0, 2**60, size=1000, dtype="u8").view("M8[ns]"),
    rng.integers(0, 2**60, size=1000, dtype="u8").view("m8[ns]"),
    rng.integers(0, 2**25, size=1000, dtype="u8").view("M8[m]"),
    rng.integers(0, 2**25, size=1000, dtype="u8").view("m8[m]"),
    rng.integers(-(2**63), -(2**63) + 20, size=1000, dtype="i8").view("M8[ns]"),
    numpy.zeros((0,), dtype="f4"),
]


# ---- the codec ---------------------------------------------------------------


codec = needs("numcodecs")


@codec
@pytest.mark.parametrize("index", range(len(ARRAYS)))
def test_numcodecs_round_trips_every_array(index: int) -> None:
    common.check_encode_decode(ARRAYS[index], Kestro())


@codec
def test_numcodecs_config_repr_and_refusals(monkeypatch: pytest.MonkeyPatch) -> None:
    assert Kestro().get_config() == {"id": "kestro"}
    common.check_config(Kestro())
    # check_repr evaluates the text among numcodecs' own names.
    monkeypatch.setattr(common, "Kestro", Kestro, raising=False)
    common.check_repr("Kestro()")
    assert Kestro() == Kestro() and Kestro() != numcodecs.Zlib()
    common.check_err_encode_object_buffer(Kestro())
    common.check_err_decode_object_buffer(Kestro())


@codec
def test_numcodecs_backwards_compatibility(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Chunks written once and kept in the repository (fixture/kestro) still
    decode to their arrays, and the arrays still encode to those bytes."""
    kept = HERE / "fixture" / "kestro"
    work = tmp_path / "fixture" / "kestro"
    if kept.exists():
        shutil.copytree(kept, work)
    monkeypatch.chdir(tmp_path)
    # Debian's copy of the helper removes its fixture directory when it is
    # done; this one is a copy, and kept, the first time, for the repository.
    monkeypatch.setattr(shutil, "rmtree", lambda path, *args, **kwargs: None)
    common.check_backwards_compatibility(Kestro.codec_id, ARRAYS[:-1], [Kestro()])
    monkeypatch.undo()
    encoded = sorted(work.glob("codec.00/encoded.*.dat"))
    assert len(encoded) == len(ARRAYS) - 1
    for path in encoded:
        index = path.name.split(".")[1]
        array = numpy.load(work / f"array.{index}.npy", allow_pickle=True)
        assert Kestro().encode(array) == path.read_bytes(), f"the bytes of chunk {index} changed"
    if not kept.exists():
        shutil.copytree(work, kept)


@codec
def test_a_chunk_is_the_tools_bytes(tmp_path: pathlib.Path) -> None:
    array = rng.integers(-5, 5, size=(200, 50), dtype="i2")
    raw = tmp_path / "chunk"
    raw.write_bytes(array.tobytes())
    tool = os.environ.get("KESTRO_TOOL", str(HERE.parent.parent / "build" / "release" / "kestro"))
    if not os.path.exists(tool):
        pytest.skip(f"no kestro tool at {tool}")
    subprocess.run([tool, "e", str(raw), str(tmp_path / "chunk.k")], check=True, stdout=subprocess.DEVNULL)
    assert Kestro().encode(array) == (tmp_path / "chunk.k").read_bytes()
    # An array in Fortran order is coded in its memory order, as numcodecs'
    # own codecs code it; one that is not contiguous at all is refused.
    fortran = numpy.asfortranarray(array)
    assert Kestro().encode(fortran) == kestro.compress(fortran.tobytes(order="A"))
    with pytest.raises(ValueError, match="contiguous"):
        Kestro().encode(array[:, ::2])


@codec
def test_decoding_into_out() -> None:
    array = rng.normal(size=(64, 64)).astype("f4")
    chunk = Kestro().encode(array)
    out = numpy.empty_like(array)
    assert Kestro().decode(chunk, out=out) is out
    assert numpy.array_equal(out, array)
    view = bytearray(array.nbytes)
    assert Kestro().decode(chunk, out=memoryview(view)) is not None
    assert bytes(view) == array.tobytes()
    # An out of another size is refused before anything is written.
    for size in (array.nbytes - 1, array.nbytes + 1):
        wrong = bytearray(b"\x55" * size)
        with pytest.raises(ValueError, match="decodes to"):
            Kestro().decode(chunk, out=wrong)
        assert wrong == b"\x55" * size


@codec
@pytest.mark.parametrize(
    "chunk, error, error_into",
    [
        (b"", kestro.KestroError, kestro.KestroError),
        (b"\x01\x00", kestro.KestroError, kestro.KestroError),
        (bytes.fromhex("FFFFFFFF 00000000"), kestro.KestroError, kestro.KestroError),
        (kestro.compress(b"x" * 5000)[:-3], kestro.TruncatedError, kestro.TruncatedError),
        # 2 GiB claimed by six bytes: nothing is allocated for it, and no
        # out of 5000 bytes is taken for it.
        (bytes.fromhex("FFFFFF7F") + b"\x12\x34", kestro.TruncatedError, ValueError),
        # A whole chunk and more: the bytes after it say it is not one.
        (kestro.compress(b"x" * 5000) + b"\x00", kestro.KestroError, kestro.KestroError),
    ],
)
def test_damaged_chunks_raise(chunk: bytes, error: type[Exception], error_into: type[Exception]) -> None:
    with pytest.raises(error):
        Kestro().decode(chunk)
    with pytest.raises(error_into):
        Kestro().decode(chunk, out=bytearray(5000))


@codec
def test_a_chunk_of_another_compressor_is_refused() -> None:
    # An LZ4 chunk begins with its array's size, so it reads as a kestro
    # header of exactly the right length; most of it is never used.
    array = numpy.arange(2000, dtype="i4")
    chunk = numcodecs.LZ4().encode(array)
    assert kestro.decompressed_size(chunk) == array.nbytes
    for out in (None, numpy.empty_like(array)):
        with pytest.raises(kestro.KestroError, match="bytes after the compressed data were not used") as caught:
            Kestro().decode(chunk, out=out)
        assert caught.value.result == "TRAILING_DATA"


@codec
def test_the_entry_point_finds_the_codec_in_a_fresh_process(tmp_path: pathlib.Path) -> None:
    out = fresh_python(
        """
        import sys
        import numcodecs
        assert "kestro" not in sys.modules
        codec = numcodecs.get_codec({"id": "kestro"})
        print(type(codec).__module__, codec.encode(b"hello world").hex())
        """,
        tmp_path,
    )
    assert out.split() == ["kestro.numcodecs", kestro.compress(b"hello world").hex()]


# ---- zarr --------------------------------------------------------------------

@needs("numcodecs", "zarr")
@pytest.mark.parametrize("store", ["directory", "zip"])
def test_zarr_with_filters_in_a_fresh_process(store: str, tmp_path: pathlib.Path) -> None:
    samples = numpy.cumsum(rng.integers(-3, 4, size=(300, 40)), axis=0).astype("i2")  # a random walk
    path = tmp_path / ("samples.zarr" if store == "directory" else "samples.zip")
    target = zarr.DirectoryStore(str(path)) if store == "directory" else zarr.ZipStore(str(path), mode="w")
    array = zarr.open_array(
        target, mode="w", shape=samples.shape, chunks=(100, 40), dtype="i2",
        filters=[Delta(dtype="i2"), Shuffle(elementsize=2)], compressor=Kestro(),
    )
    array[:] = samples
    if store == "zip":
        target.close()
    # The chunk as stored is kestro.compress of the filtered chunk.
    first = samples[:100]
    filtered = Shuffle(elementsize=2).encode(Delta(dtype="i2").encode(first))
    if store == "directory":
        assert (path / "0.0").read_bytes() == kestro.compress(filtered)
    else:
        reader = zarr.ZipStore(str(path), mode="r")
        assert reader["0.0"] == kestro.compress(filtered)
        reader.close()
    numpy.save(tmp_path / "expected.npy", samples)
    out = fresh_python(
        f"""
        import numpy, sys, zarr
        store = {'zarr.DirectoryStore' if store == 'directory' else 'zarr.ZipStore'}({str(path)!r}{'' if store == 'directory' else ', mode="r"'})
        array = zarr.open_array(store, mode="r")
        assert numpy.array_equal(array[:], numpy.load("expected.npy"))
        print(array.compressor.get_config(), "kestro" in sys.modules)
        """,
        tmp_path,
    )
    assert out.strip() == "{'id': 'kestro'} True"


# ---- fsspec ------------------------------------------------------------------

@needs("fsspec")
@pytest.mark.parametrize(
    "steps",
    [
        ["import kestro", "importlib.reload(kestro)", "import fsspec"],
        ["import kestro", "importlib.reload(kestro)", "importlib.reload(kestro)", "import fsspec"],
        ["import fsspec", "import kestro", "importlib.reload(kestro)"],
        ["import kestro", "importlib.reload(kestro)", "import dask.bag"],
    ],
)
def test_kestro_reloaded_before_or_after_fsspec(steps: List[str], tmp_path: pathlib.Path) -> None:
    # A reload makes a new finder class: the first import's finder must
    # still be found and replaced, or the two would ask each other for ever.
    if "import dask.bag" in steps and importlib.util.find_spec("dask") is None:
        pytest.skip("dask not installed (bash tools/prerequisites python installs it)")
    lines = [
        "import importlib, sys",
        *steps,
        "import fsspec.utils",
        'finders = [f for f in sys.meta_path if getattr(f, "_kestro_fsspec_finder", False)]',
        'print(fsspec.utils.infer_compression("a.k"), len(finders))',
    ]
    out = fresh_python("\n".join(lines), tmp_path)
    assert out.split() == ["kestro", "0"]


@needs("fsspec")
@pytest.mark.parametrize("first", ["kestro", "fsspec"])
def test_fsspec_finds_kestro_whichever_is_imported_first(first: str, tmp_path: pathlib.Path) -> None:
    second = "fsspec" if first == "kestro" else "kestro"
    lines = "Zeile eins\nline two\n" * 1000
    out = fresh_python(
        f"""
        import importlib
        import {first}
        import {second}
        import fsspec.utils
        assert fsspec.utils.infer_compression("a.k") == "kestro"
        with fsspec.open("data.csv.k", "wt", compression="infer", encoding="utf-8") as f:
            f.write({lines!r})
        with fsspec.open("data.csv.k", "rt", compression="infer", encoding="utf-8") as f:
            assert f.read() == {lines!r}
        # A second registration of kestro's own breaks nothing.
        importlib.reload(kestro)
        assert fsspec.utils.infer_compression("b.k") == "kestro"
        print("ok")
        """,
        tmp_path,
    )
    assert out.strip() == "ok"
    assert (tmp_path / "data.csv.k").read_bytes() == kestro.compress(lines.encode("utf-8"))


@needs("fsspec")
def test_an_extension_of_another_package_is_left_to_it(tmp_path: pathlib.Path) -> None:
    out = fresh_python(
        """
        import fsspec.compression, fsspec.utils
        fsspec.compression.register_compression("other", lambda f, mode: f, "k")
        import kestro
        print(fsspec.utils.infer_compression("a.k"), "kestro" in fsspec.compression.compr)
        """,
        tmp_path,
    )
    assert out.split() == ["other", "True"]


class ForwardOnlyFile(AbstractBufferedFile):  # type: ignore[misc]
    """A file of a store that is written forward in blocks and cannot seek,
    as fsspec's http, ftp and cloud files are."""

    def _initiate_upload(self) -> None:
        self.fs.store[self.path] = b""

    def _upload_chunk(self, final: bool = False) -> bool:
        self.fs.store[self.path] += self.buffer.getvalue()
        return True

    def _fetch_range(self, start: int, end: int) -> bytes:
        return bytes(self.fs.store[self.path][start:end])


class ForwardOnlyFileSystem(AbstractFileSystem):  # type: ignore[misc]
    protocol = "forwardonly"
    store: Dict[str, bytes] = {}

    def _open(self, path: str, mode: str = "rb", **kwargs: Any) -> ForwardOnlyFile:
        return ForwardOnlyFile(self, path, mode, block_size=1 << 16, size=len(self.store.get(path, b"")))

    def info(self, path: str, **kwargs: Any) -> Dict[str, Any]:
        return {"name": path, "size": len(self.store[self.strip_protocol(path)]), "type": "file"}


@needs("fsspec")
def test_fsspec_writes_to_a_file_that_cannot_seek() -> None:
    fsspec.register_implementation("forwardonly", ForwardOnlyFileSystem, clobber=True)
    data = bytes(range(256)) * 3000
    with fsspec.open("forwardonly://logs/a.k", "wb", compression="kestro") as f:
        f.write(data[:1000])
        f.write(data[1000:])
    assert ForwardOnlyFileSystem.store["logs/a.k"] == kestro.compress(data)
    with fsspec.open("forwardonly://logs/a.k", "rb", compression="infer") as g:
        assert g.read() == data


# ---- Dask --------------------------------------------------------------------

@needs("numcodecs", "zarr", "fsspec", "dask", "distributed")
def test_dask_on_worker_processes(tmp_path: pathlib.Path) -> None:
    """A real LocalCluster of two worker processes: text read from and
    written to .k files (the workers register kestro with fsspec through
    the preload), and an array read from zarr (found by the entry point)."""
    try:
        multiprocessing.Lock()
    except OSError as error:  # a chroot whose /dev/shm this user cannot write
        pytest.skip(f"worker processes cannot share a lock here ({error}); /dev/shm must be writable")
    logs = tmp_path / "logs"
    logs.mkdir()
    lines = [f"{day} sensor {i} value {i * 7 % 13}" for day in range(3) for i in range(500)]
    for day in range(3):
        with kestro.open(logs / f"day{day}.k", "wt", encoding="utf-8") as f:
            f.write("\n".join(lines[day * 500 : (day + 1) * 500]) + "\n")
    samples = numpy.cumsum(rng.integers(-3, 4, size=(400, 30)), axis=0).astype("i4")
    z = zarr.open_array(str(tmp_path / "samples.zarr"), mode="w", shape=samples.shape, chunks=(100, 30),
                        dtype="i4", filters=[Delta(dtype="i4")], compressor=Kestro())
    z[:] = samples
    out = fresh_python(
        f"""
        import dask.array, dask.bag, distributed, kestro, kestro.dask, numpy
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      preload=["kestro"], dashboard_address=None,
                                      local_directory="workers") as cluster:
            with distributed.Client(cluster) as client:
                assert len(client.scheduler_info()["workers"]) == 2
                kestro.dask.check_workers(client)
                bag = dask.bag.read_text("logs/*.k")
                assert bag.count().compute() == {len(lines)}
                bag.map(str.strip).map(str.upper).to_textfiles("out/*.k")
                total = dask.array.from_zarr("samples.zarr").sum().compute()
                print(int(total))
        """,
        tmp_path,
        timeout=300,
    )
    assert int(out.split()[-1]) == int(samples.sum())
    written = sorted((tmp_path / "out").glob("*.k"))
    assert written, "to_textfiles wrote nothing"
    got = [line for path in written for line in kestro.decompress(path.read_bytes()).decode("utf-8").splitlines()]
    assert sorted(got) == sorted(line.upper() for line in lines)


@needs("fsspec", "dask", "distributed")
def test_dask_workers_without_the_preload_are_found_before_the_job(tmp_path: pathlib.Path) -> None:
    """Without the preload a task that opens a .k file kills its worker and
    the job waits for ever; the check says so at once. Run under the fresh
    interpreter's time bound, so that a hang fails the test, not the suite."""
    try:
        multiprocessing.Lock()
    except OSError as error:
        pytest.skip(f"worker processes cannot share a lock here ({error}); /dev/shm must be writable")
    out = fresh_python(
        """
        import distributed, kestro.dask
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None, local_directory="workers") as cluster:
            with distributed.Client(cluster) as client:
                try:
                    kestro.dask.check_workers(client)
                except RuntimeError as error:
                    print(error)
        """,
        tmp_path,
        timeout=300,
    )
    assert out.startswith("2 of 2 Dask workers cannot open .k files (tcp://"), out
    assert "--preload kestro" in out
