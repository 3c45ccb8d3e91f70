"""Batch conversion: every series under a folder tree to a model file.

    orvex batch ROOT OUT_DIR [convert options] [--jobs N | --dask ADDRESS]
    orvex.batch.run(ROOT, OUT_DIR, jobs=N or dask=ADDRESS, **convert options)

How a batch goes:

1. Walk ROOT (a PACS export, a CD image with its DICOMDIR, a flat archive):
   every folder holding files is a place series may be. Hidden entries,
   links to folders and OUT_DIR itself are not entered.
2. List each folder's series (``orvex.series``), several folders per task.
3. Once every folder is listed, gather each series: the folders that hold
   one Series Instance UID (exports and CDs split a long series over
   folders) are converted together, as one series, when they belong to one
   study; under two studies the series is refused, as one failure. A series
   that is no volume (one slice, a summary of report pages and images), as
   the listing or the conversion says, is skipped, not failed.
4. Convert each series to ``OUT_DIR/NAME`` (see :mod:`orvex.naming`), one
   task per series, unless the manifest says it is done (see
   :mod:`.manifest`).
5. Append one line per series to the manifest, ``OUT_DIR/manifest.jsonl``,
   as each finishes.
6. Keep ``OUT_DIR/index.html`` current: every series of the manifest with
   its preview (``OUT_DIR/previews/``), or its reason (see :mod:`.page`).

Every task runs its work in a worker process (``orvex._worker``), apart from
this one and from each other, so a series that crashes the library, or runs
out of memory, fails alone and is recorded as failed; a new worker process
takes over (see :mod:`.workers`). The tasks are run by a thread pool here
(``jobs`` at a time, one per core by default) or by a Dask cluster
(``dask=``): the same task functions either way, and Dask does the
placement and retries of its own. On a cluster every worker needs this
package and must see ROOT and OUT_DIR at the same paths as this process.

The modules, in the order a batch uses them: :mod:`.cli` (the command),
:mod:`.options` (the checks before any work), :mod:`.driver` (the run and
its events), :mod:`.gather` (the tree's folders and series),
:mod:`.names`, :mod:`.backends` (threads or Dask), :mod:`.tasks` (what runs
there), :mod:`.workers` (the worker processes), :mod:`.manifest`,
:mod:`.page` and :mod:`.progress` (the bar on a terminal).
"""
from __future__ import annotations

from .backends import Done
from .cli import main
from .driver import run
from .manifest import MANIFEST, MODEL_FACTS, read_manifest
from .options import FORMATS
from .tasks import (MAX_FOLDERS_PER_TASK, MAX_SERIES_PER_TASK, TASK_VOXELS,
                    convert_series, convert_several, list_folders)
from .workers import (STDERR_LINES, TASKS_PER_PROCESS, WANTED_INTERVAL,
                      stop_workers)

__all__ = ["run", "main", "MANIFEST", "read_manifest", "MODEL_FACTS",
           "FORMATS", "Done", "list_folders", "convert_series",
           "convert_several", "stop_workers", "MAX_FOLDERS_PER_TASK",
           "MAX_SERIES_PER_TASK", "TASK_VOXELS", "STDERR_LINES",
           "TASKS_PER_PROCESS", "WANTED_INTERVAL"]
