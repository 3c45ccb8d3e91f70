"""A batch's run: the checks, then a loop that hands each event (a listing
done, every folder listed, a conversion done, a task the backend failed,
the end) to the handler of its name, which owns the state it changes."""
from __future__ import annotations

import os
import sys
from typing import Any, Dict, List, Optional, Sequence, TextIO, Tuple

from .. import _argument_error
from . import manifest
from .backends import Dask, Threads
from .gather import gather, selector, walk
from .names import Names
from .options import DEFAULT_FORMAT, check_run, convert_options
from .page import Page
from .progress import Bar
from .tasks import (conversion_tasks, convert_several, list_folders,
                    listing_tasks, unconverted, unlisted)
from .workers import TASKS_PER_PROCESS

# The counts a run keeps, in the order its summary gives them.
_COUNTS = ("series", "converted", "unchanged", "skipped", "failed",
           "folders_failed", "listed", "folders")
# The count a finished series adds to, by its status.
_COUNTED_AS = {"ok": "converted", "skipped": "skipped"}


class _Batch:
    """One run over the ``folders`` (relative to ``root``) into ``out_dir``:
    each handler takes one event and changes the state it owns."""

    def __init__(self, root: str, out_dir: str, folders: List[str],
                 options: Dict[str, Any], common: Dict[str, Any], backend: Any,
                 previous: Dict[manifest.Key, Dict[str, Any]], names: Names,
                 page: Page, written: manifest.Manifest, bar: Bar,
                 log: TextIO) -> None:
        self.root, self.out_dir, self.folders = root, out_dir, folders
        self.options = options  # the convert options, as the manifest names them
        self.common = common  # what every task holds
        self.backend = backend
        self.previous = previous
        self.names = names
        self.page = page
        self.written = written
        self.bar = bar
        self.log = log
        self.counts = dict.fromkeys(_COUNTS, 0)
        self.counts["folders"] = len(folders)
        self.records: List[Dict[str, Any]] = []  # this run's lines
        self.listings: Dict[str, Dict[str, Any]] = {}  # folder -> its series
        self.listing = 0  # listing tasks under way
        # Each: the task of convert_series, the record it is to give (as
        # manifest.record takes it), its voxels.
        self.conversions: List[Tuple[Dict[str, Any], Dict[str, Any], int]] = []

    def run(self) -> None:
        chunks = listing_tasks(self.folders, self.root, self.backend.slots)
        self.backend.submit("listing", list_folders, [
            (dict(self.common, folders=chunk), chunk) for chunk in chunks])
        self.listing = len(chunks)
        self.bar.draw(self.counts, force=True)
        while self.backend.pending:
            kind, context, result = self.backend.next_done()
            if isinstance(result, Exception):
                self.handle_failure(kind, context, result)
            else:
                getattr(self, "handle_" + kind)(context, result)
            self.bar.draw(self.counts)
        self.handle_end()

    # ---------------------------------------------------------------- events

    def handle_listing(self, folders: List[str],
                       results: List[Dict[str, Any]]) -> None:
        """A listing task done: each folder's series, or why there are none."""
        for result in results:
            folder = os.path.relpath(result["folder"], self.root)
            self.counts["listed"] += 1
            if "error" in result:
                self.finish(manifest.record(
                    [folder], None, result.get("fingerprint"), self.options,
                    "failed", error=result["error"]))
            else:
                self.listings[folder] = result
        self.listing -= 1
        if self.listing == 0:
            self.handle_all_listed()

    def handle_all_listed(self) -> None:
        """Every folder listed: the parts of a series in several folders are
        all known. Each series is recorded as refused or skipped, passed as
        unchanged, or its conversion submitted."""
        for series in gather([self.listings[f] for f in self.folders
                              if f in self.listings], self.root):
            self.plan(series)
        groups = conversion_tasks([(t, r) for t, r, _ in self.conversions],
                                  [v for _, _, v in self.conversions],
                                  self.backend.slots,
                                  self.backend.series_per_task)
        self.backend.submit("conversion", convert_several, [
            (dict(self.common, conversions=[t for t, _ in group]),
             [r for _, r in group]) for group in groups])

    def handle_conversion(self, planned: List[Dict[str, Any]],
                          results: List[Dict[str, Any]]) -> None:
        """A conversion task done: each series' result, in order (none for
        a task that was cancelled)."""
        for series, result in zip(planned, results):
            status = result["status"]
            if (result.get("error") or {}).get("status") == "not_volume":
                status = "skipped"  # the library's verdict
            self.finish(manifest.record(
                **series, options=self.options, status=status,
                report=result.get("report"), error=result.get("error"),
                seconds=result["seconds"], notices=result.get("notices", []),
                model=result))

    def handle_failure(self, kind: str, context: List[Any],
                       error: Exception) -> None:
        """A task the backend could not run (not the work's failure, which
        the task tells): each of its folders or series failed for it."""
        if kind == "listing":
            self.handle_listing(context, [unlisted(f, {
                "status": "internal", "message": str(error)}) for f in context])
        else:
            self.handle_conversion(context, [unconverted({
                "status": "internal",
                "message": f"{type(error).__name__}: {error}"})] * len(context))

    def handle_end(self) -> None:
        self.bar.finish(self.counts)
        self.page.finish()

    # ---------------------------------------------------------------- series

    def plan(self, series: Dict[str, Any]) -> None:
        """Records the series as refused or skipped, passes it as unchanged,
        or adds its conversion."""
        self.counts["series"] += 1
        first, folders = series["parts"][0], series["folders"]
        fingerprint = series["fingerprint"]
        before = self.previous.get((folders[0], selector(first)))
        if series.get("refused"):
            self.finish(manifest.record(folders, first, fingerprint,
                                        self.options, "failed",
                                        error=series["refused"]))
            return
        # No volume to model (a scout, a summary of report pages), as the
        # listing or an earlier conversion found: recorded once, not failed,
        # so that a re-run has nothing to retry while the folders are as
        # they were.
        if manifest.still_skipped(before, fingerprint):
            self.counts["skipped"] += 1
            return
        if series.get("not_volume"):
            self.finish(manifest.record(
                folders, first, fingerprint, self.options, "skipped",
                error={"status": "not_volume",
                       "message": series["not_volume"]}))
            return
        name = self.names.name(folders[0], first)
        if manifest.unchanged(before, self.out_dir, name, fingerprint,
                              self.options):
            self.counts["unchanged"] += 1
            return
        task = dict(
            self.common, folder=os.path.join(self.root, folders[0]),
            more_folders=[os.path.join(self.root, f) for f in folders[1:]],
            series=selector(first) or None,
            output=os.path.join(self.out_dir, name),
            options=dict(self.options), preview=self.page.preview_path(name))
        voxels = (sum(p["slices"] for p in series["parts"]) * first["rows"] *
                  first["columns"])
        self.conversions.append((task, {
            "folders": folders, "entry": first, "fingerprint": fingerprint,
            "output": name}, voxels))

    def finish(self, record: Dict[str, Any]) -> None:
        """A series or folder done: its line in the manifest, on the page and
        in the counts; a failure told on the log."""
        self.written.append(record)
        self.records.append(record)
        self.page.add(record)
        if record["series_uid"] is None:
            self.counts["folders_failed"] += 1
        else:
            self.counts[_COUNTED_AS.get(record["status"], "failed")] += 1
        if record["status"] not in _COUNTED_AS:
            what = (f"series {record['series_uid']}" if record["series_uid"]
                    else "listing")
            self.tell(f"orvex: failed: {record['folder']}: {what}: "
                      f"{record['error']['message']}")

    def tell(self, line: str) -> None:
        self.bar.clear()
        self.log.write(line + "\n")
        self.log.flush()
        self.bar.draw(self.counts, force=True)


def run(root: "os.PathLike[str] | str", out_dir: "os.PathLike[str] | str", *,
        jobs: Optional[int] = None, dask: Any = None,
        format: str = DEFAULT_FORMAT,
        patient_in_names: bool = False, timeout: Optional[float] = None,
        tasks_per_process: int = TASKS_PER_PROCESS,
        progress: Optional[bool] = None, log: Optional[TextIO] = None,
        worker: Optional[Sequence[str]] = None,
        **options: Any) -> Dict[str, Any]:
    """Converts every series under ``root`` to a model in ``out_dir`` (made
    when missing) and appends to ``out_dir/manifest.jsonl``; see
    :mod:`orvex.batch` for how, :mod:`orvex.naming` for the names and
    :mod:`orvex.batch.manifest` for the manifest and what is skipped as
    unchanged.

    ``options`` are :func:`orvex.convert`'s (not ``series``), the same for
    every series; ``format`` is the models' (one of ``FORMATS``).
    ``jobs``: conversions at once on this machine (default: one per core);
    ``dask``: a scheduler address or a ``distributed.Client`` to run the tasks
    on instead. ``timeout``: seconds after which a series' process is stopped
    and the series recorded as failed. ``tasks_per_process``: tasks a worker
    process serves before a new one takes over (1: a fresh process for
    every series). ``progress``: a bar on ``log``
    (standard error by default; by default only when it is a terminal);
    failures are told on ``log`` as they come, one line each. ``worker``: the
    command of a worker process, for tests.

    Returns the counts (``series``, ``converted``, ``unchanged``,
    ``skipped`` (series that are no volume), ``failed``,
    ``folders``, ``folders_failed``), the ``manifest`` path and the
    ``records`` this run appended. Raises :class:`orvex.Error` for bad
    options and OSError when ``root`` cannot be read or ``out_dir`` written.
    """
    # Every check before any work: a bad call walks, makes and writes nothing.
    check_run(format, jobs, dask, timeout, tasks_per_process)
    chosen = convert_options(options, format)
    root = os.path.abspath(os.fsdecode(root))
    out_dir = os.path.abspath(os.fsdecode(out_dir))
    if not os.path.isdir(root):
        raise FileNotFoundError(f"no folder {root}")
    if os.path.lexists(out_dir) and not os.path.isdir(out_dir):
        raise _argument_error(f"{out_dir} is a file, not a folder for the models")
    if os.path.realpath(out_dir) == os.path.realpath(root):
        # Its models and manifest would change the fingerprint of ROOT's own
        # series at every run.
        raise _argument_error(f"the models' folder is ROOT itself; give one "
                              f"of its own, e.g. {os.path.join(out_dir, 'models')}")

    if dask is not None:
        backend: Any = Dask(dask)
        threads, host_threads = None, backend.host_threads
    else:
        jobs = jobs or len(os.sched_getaffinity(0))
        backend = Threads(jobs)
        threads, host_threads = max(1, (os.cpu_count() or 1) // jobs), None
    page = written = None
    bar = Bar(None)
    try:
        os.makedirs(out_dir, exist_ok=True)
        manifest_path = os.path.join(out_dir, manifest.MANIFEST)
        previous = manifest.read_manifest(manifest_path)
        log = sys.stderr if log is None else log
        if progress is None:
            progress = log.isatty()
        bar = Bar(log if progress else None)
        folders = walk(root, os.path.realpath(out_dir))
        common = {"timeout": timeout, "threads": threads,
                  "dask": dask is not None, "host_threads": host_threads,
                  "tasks_per_process": tasks_per_process,
                  "worker": list(worker) if worker else None}
        names = Names(out_dir, format, patient_in_names, previous)
        page = Page(out_dir, root, previous, patient_in_names)
        written = manifest.Manifest(manifest_path)
        batch = _Batch(root, out_dir, folders, chosen, common, backend,
                       previous, names, page, written, bar, log)
        batch.run()
    except BaseException:
        backend.cancel()
        if page is not None:
            try:
                page.finish(interrupted=True)
            except OSError:
                pass  # the error on its way out says more
        raise
    finally:
        bar.clear()
        if written is not None:
            written.close()
        backend.close()
    return dict(batch.counts, manifest=manifest_path, records=batch.records)
