# SPDX-License-Identifier: MIT
"""kestro and Dask: a check that a cluster's workers can read .k files.

A worker reads a .k file through fsspec only once kestro has registered
itself there, in that worker's own process: start workers with the preload
(``dask-worker --preload kestro``, ``LocalCluster(preload=["kestro"])``).
Without it, a task that opens a .k file kills its worker, Dask retries the
task on the next worker, and the job waits for ever. Checking first turns
that into one clear error:

    >>> import kestro.dask
    >>> kestro.dask.check_workers(client)

kestro does not register itself on workers behind the user's back: Dask
has no plugin group for that. (Its "dask.sizeof" group is loaded in every
Dask process, but it is for registering the sizes of a package's types, and
its own plugins do that lazily; importing kestro there only for the side
effect would load it into every Dask process of the environment.)
"""

from __future__ import annotations

from typing import Any

__all__ = ["check_workers"]


def check_workers(client: Any) -> None:
    """Raises RuntimeError, naming them, when workers of the distributed
    Client cannot open .k files through fsspec. Asks each worker which
    compression fsspec infers for a .k name (fsspec's own function, so that
    the check itself loads nothing of kestro there)."""
    from fsspec.utils import infer_compression

    found = client.run(infer_compression, "check.k")
    missing = sorted(str(worker) for worker, compression in found.items() if compression != "kestro")
    if missing:
        raise RuntimeError(
            f"{len(missing)} of {len(found)} Dask workers cannot open .k files ({', '.join(missing)}): "
            "start them with the preload (dask-worker --preload kestro, or LocalCluster(preload=['kestro'])); "
            "a task that opened one would kill its worker, and the job would wait for ever"
        )
