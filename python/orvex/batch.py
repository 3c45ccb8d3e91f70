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
   task per series, unless the manifest says it is done (below).
5. Append one line per series to the manifest, ``OUT_DIR/manifest.jsonl``,
   as each finishes.
5. Keep ``OUT_DIR/index.html`` current: every series of the manifest with
   its preview (``OUT_DIR/previews/``), or its reason (see :mod:`orvex.page`).

Every task runs its work in a worker process (``orvex._worker``), apart from
this one and from each other, so a series that crashes the library, or runs
out of memory, fails alone and is recorded as failed; a new worker process
takes over. A worker process serves up to ``tasks_per_process`` tasks in
turn, since its start (several tenths of a second) is a good share of a
conversion of a typical CT series, and ends with the process that started
it. The tasks are run by a thread pool here (``jobs`` at a time, one per
core by default) or by a Dask cluster (``dask=``): the same task functions
either way, and Dask does the placement and retries of its own. On a
cluster every worker needs this package and must see ROOT and OUT_DIR at
the same paths as this process.

The manifest holds JSON lines; each one a series: ``folder`` (relative to
ROOT; the first of its folders), ``folders`` (all of them), ``series_uid``,
``selector`` (what ``orvex convert --series`` takes to pick it: the UID,
unless images of one UID are several series), ``series_number``,
``description``, ``output`` (file name in OUT_DIR, null
when nothing was written), ``status`` ("ok", "failed", or "skipped" for a
series that is no volume to model), ``report`` (``orvex convert``'s) or
``error`` (``status`` and ``message``; status "crashed" or "timeout" for a
process that did not end by itself), ``seconds`` (wall time, process start
included), ``notices``, ``fingerprint``, ``options``, ``output_bytes``,
``output_mtime_ns`` and ``output_sha256`` (the model as written; null
without one), ``finished`` (UTC). A folder that could not be listed gets a
line with a null ``series_uid``. Lines are only appended; the last line of
a series (by its first folder and selector) counts.

A series is skipped, as unchanged, when its last line says "ok", names the
same output, the same options, and the same fingerprint of its folders (a
hash of the name, size and modification time of each file in them: see
``orvex._worker.fingerprint``), and its model is still the one written: of
the size the line records, and of its modification time or else its SHA-256
(``output_bytes``, ``output_mtime_ns``, ``output_sha256``). Anything else is
converted again: a failed series, a model deleted, cut short or replaced, a
changed folder, other options. A skipped series is recorded again only when
its folder changed.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import hashlib
import json
import math
import os
import queue
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
from typing import (Any, Callable, Dict, List, NoReturn, Optional, Sequence,
                    TextIO, Tuple)

from . import Error, _argument_error, _settings, convert
from . import _worker, naming
from .page import PAGE, PREVIEW_SIZE, Page

MANIFEST = "manifest.jsonl"
# Folders listed by one task, at most: enough to make a process start cheap
# beside the header reads, few enough to spread a small tree over the slots.
MAX_FOLDERS_PER_TASK = 16
# Series converted by one task on a Dask cluster, at most, and the voxels
# after which a task takes no more: a task costs the cluster some 15 ms of
# CPU (scheduler, worker and client together; with a task each, a tree of
# 300 small series spent 12 ms a series on that, beside 19 ms converting
# it), next to nothing beside a series of this size, which is a task of
# its own.
MAX_SERIES_PER_TASK = 16
TASK_VOXELS = 1 << 24
# The lines of a failed process's standard error kept in its error message.
STDERR_LINES = 5
# Tasks one worker process serves before a new one takes over: few enough to
# bound what a long-lived process may gather, many enough that its start
# does not count.
TASKS_PER_PROCESS = 20

FORMATS = ("stl", "obj", "ply", "3mf")

_SIGNALS = {int(s): s.name for s in signal.Signals}


# ---------------------------------------------------------------------------
# Tasks: run where the backend places them (a thread here, a Dask worker).

def _worker_command(task: Dict[str, Any]) -> Tuple[List[str], Dict[str, str]]:
    """The command and environment of a worker process, resolved where the
    task runs: this interpreter, finding this copy of the package."""
    command = task.get("worker") or [sys.executable, "-m", "orvex._worker"]
    env = dict(os.environ)
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (package_parent, env.get("PYTHONPATH")) if p)
    threads = _threads(task)
    if threads and "VTK_SMP_MAX_THREADS" not in env:
        env["VTK_SMP_MAX_THREADS"] = str(threads)
    if task.get("dask"):
        _undo_nanny_environment(env)
    return command, env


def _undo_nanny_environment(env: Dict[str, str]) -> None:
    """Takes out of ``env`` what a Dask nanny sets for its worker process
    (``distributed.nanny.pre-spawn-environ``: a malloc trim threshold, one
    thread for numeric libraries), so that a conversion runs as it does
    anywhere else. A trim threshold also ends glibc's adaptive mmap
    threshold: every large array of a conversion then costs fresh pages."""
    import dask
    for key, value in dask.config.get("distributed.nanny.pre-spawn-environ",
                                      {}).items():
        if env.get(key) == str(value):
            del env[key]


def _threads(task: Dict[str, Any]) -> Optional[int]:
    """The toolkit's threads for each conversion: the cores shared among the
    conversions that run at once on this machine, rather than each taking
    them all. On a Dask worker, those of every worker on its host; None
    (the toolkit's default) for a host the batch did not see at its start."""
    if task.get("host_threads"):
        import distributed
        try:
            host = distributed.get_worker().address.rpartition(":")[0]
        except ValueError:  # not on a worker
            return None
        at_once = task["host_threads"].get(host)
        return max(1, (os.cpu_count() or 1) // at_once) if at_once else None
    return task.get("threads")


# Seconds between looks, while a worker process serves a Dask task, whether
# the task is still wanted.
WANTED_INTERVAL = 0.25


def _wanted(task: Dict[str, Any]) -> Callable[[], bool]:
    """Whether the running task's result is still wanted: on a Dask worker,
    until the scheduler cancels it (its batch ended, the client gone, while
    the worker and its threads go on); elsewhere, always, since the worker
    processes end with this process."""
    if not task.get("dask"):
        return lambda: True
    import distributed
    try:
        worker = distributed.get_worker()
        key = worker.get_current_task()
    except (ValueError, KeyError):  # not in a worker's task
        return lambda: True

    def wanted() -> bool:
        state = worker.state.tasks.get(key)
        return state is not None and state.state not in (
            "cancelled", "released", "forgotten")
    return wanted


class _Worker:
    """A worker process that serves one request after another, so that its
    start (an interpreter, the library and the toolkit: several tenths of a
    second) is paid once per ``tasks_per_process`` requests, not per series.
    When it dies, only the request it was serving is lost; the next request
    gets a new process."""

    def __init__(self, task: Dict[str, Any]) -> None:
        command, env = _worker_command(task)
        self.key = (tuple(command), env.get("VTK_SMP_MAX_THREADS"))
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE,
                                        stderr=self.stderr, env=env)
        self.served = 0
        self.pending = b""
        with _workers_lock:
            _workers.add(self)

    def request(self, request: Dict[str, Any], timeout: Optional[float],
                wanted: Callable[[], bool]
                ) -> Tuple[List[Dict[str, Any]], Optional[Dict[str, str]]]:
        """Sends ``request``; returns its result lines, and None when the
        worker answered in full, else what went wrong (the worker is then
        stopped). Once ``wanted()`` is False, the request is cancelled."""
        self.served += 1
        self.stderr.seek(0)
        self.stderr.truncate()
        results: List[Dict[str, Any]] = []
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            self.process.stdin.write(json.dumps(request).encode() + b"\n")
            self.process.stdin.flush()
        except OSError:
            pass  # it died already: told below
        while True:
            line = self._line(deadline, wanted)
            if line is None and not wanted():
                self.stop()  # its input hangs up: it cancels and ends
                return results, {"status": "cancelled",
                                 "message": "the batch that asked is gone"}
            if line is None:
                self.stop(kill=True)
                return results, {
                    "status": "timeout",
                    "message": f"no result within {timeout:g} s; the worker "
                               f"process was stopped"}
            if line == b"":
                return results, self._death()
            if not line.startswith(b"{"):
                continue
            result = json.loads(line)
            if result.get("done"):
                return results, None
            results.append(result)

    def _line(self, deadline: Optional[float], wanted: Callable[[], bool]
              ) -> Optional[bytes]:
        """The next line of output, b"" at its end, None at the deadline or
        once the request is no longer wanted."""
        stdout = self.process.stdout.fileno()
        while b"\n" not in self.pending:
            wait = WANTED_INTERVAL if deadline is None else max(
                0.0, min(WANTED_INTERVAL, deadline - time.monotonic()))
            ready, _, _ = select.select([stdout], [], [], wait)
            if not ready and (not wanted() or (
                    deadline is not None and time.monotonic() >= deadline)):
                return None
            if not ready:
                continue
            chunk = os.read(stdout, 1 << 16)
            if not chunk:
                return b""
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line

    def _death(self) -> Dict[str, str]:
        code = self.process.wait()
        self.stderr.seek(0)
        err = self.stderr.read().decode(errors="replace")
        self.stop()
        how = (f"by signal {_SIGNALS.get(-code, -code)}" if code < 0
               else f"with status {code}")
        tail = " | ".join(err.strip().splitlines()[-STDERR_LINES:])
        return {"status": "crashed",
                "message": f"the worker process ended {how}" +
                           (f": {tail}" if tail else "")}

    def alive(self) -> bool:
        return self.process.poll() is None

    def stop(self, kill: bool = False) -> None:
        """Ends the process: by the end of its input, which it reads between
        requests, or with ``kill`` at once."""
        with _workers_lock:
            _workers.discard(self)
        if kill:
            self.process.kill()
        if self.process.poll() is None:
            try:
                self.process.stdin.close()  # the worker ends at end of input
                self.process.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.stderr.close()


_workers: "set[_Worker]" = set()
_workers_lock = threading.Lock()
_local = threading.local()  # each thread's worker


def _ask(task: Dict[str, Any], request: Dict[str, Any]
         ) -> Tuple[List[Dict[str, Any]], Optional[Dict[str, str]]]:
    """Serves ``request`` with this thread's worker process, started anew
    when there is none, it died, it is of another command, or it served its
    ``tasks_per_process``."""
    worker = getattr(_local, "worker", None)
    command, env = _worker_command(task)
    if worker is not None and (
            not worker.alive() or
            worker.key != (tuple(command), env.get("VTK_SMP_MAX_THREADS")) or
            worker.served >= task.get("tasks_per_process", 1)):
        worker.stop()
        worker = None
    if worker is None:
        worker = _local.worker = _Worker(task)
    results, failure = worker.request(request, task.get("timeout"),
                                      _wanted(task))
    if failure is not None:
        _local.worker = None
    return results, failure


def stop_workers() -> None:
    """Ends every worker process this process started (at a batch's end; on
    a Dask worker they serve the next batch, and end with the worker)."""
    with _workers_lock:
        workers = list(_workers)
    for worker in workers:
        worker.stop()


def list_folders(task: Dict[str, Any]) -> List[Dict[str, Any]]:
    """Lists the series of ``task["folders"]``: one result per folder (see
    ``orvex._worker``). A folder on which the process died gets an error, and
    the folders after it a new process."""
    folders = list(task["folders"])
    results: List[Dict[str, Any]] = []
    while folders:
        done, failure = _ask(task, {"task": "list", "folders": folders})
        results.extend(done[:len(folders)])
        folders = folders[len(done):]
        if folders and failure is not None:
            results.append({"folder": folders.pop(0), "error": failure})
        elif folders:  # ended well but said nothing more: should not happen
            results.extend({"folder": f, "error": {
                "status": "internal", "message": "the worker gave no result"}}
                for f in folders)
            folders = []
    return results


def convert_series(task: Dict[str, Any]) -> Dict[str, Any]:
    """Converts one series in a worker process: the worker's result plus
    ``seconds``."""
    start = time.monotonic()
    done, failure = _ask(task, {
        "task": "convert", "folder": task["folder"],
        "more_folders": task.get("more_folders", []), "series": task["series"],
        "output": task["output"], "options": task["options"],
        "preview": task.get("preview"), "preview_size": PREVIEW_SIZE})
    result = done[0] if done and failure is None else {
        "status": "failed",
        "error": failure or {"status": "internal",
                             "message": "the worker gave no result"},
        "notices": []}
    result["seconds"] = round(time.monotonic() - start, 3)
    return result


def convert_several(task: Dict[str, Any]) -> List[Dict[str, Any]]:
    """Converts each series of ``task["conversions"]`` in turn (each a task
    of :func:`convert_series`): their results, in order. Once the task is no
    longer wanted, the rest are not converted, and the models it made are
    removed: nobody will record them."""
    wanted = _wanted(task)
    results = []
    for conversion in task["conversions"]:
        if not wanted():
            break
        results.append(convert_series(conversion))
    if not wanted():
        for conversion, result in zip(task["conversions"], results):
            if result["status"] == "ok":
                for made in (conversion["output"], conversion.get("preview")):
                    if made and os.path.exists(made):
                        os.unlink(made)
        return []
    return results


def _in_tasks(conversions: List[Any], voxels: List[int], slots: int,
              most: int) -> List[List[Any]]:
    """The conversions in groups, in order, one task each: up to ``most``
    series, and no more once ``TASK_VOXELS`` are reached, in at least four
    tasks per slot where there are enough."""
    most = max(1, min(most, math.ceil(len(conversions) / (4 * slots))))
    groups: List[List[Any]] = []
    held = 0
    for conversion, size in zip(conversions, voxels):
        if not groups or len(groups[-1]) >= most or held >= TASK_VOXELS:
            groups.append([])
            held = 0
        groups[-1].append(conversion)
        held += size
    return groups


# ---------------------------------------------------------------------------
# Where the tasks run.

# What a backend tells of a finished task: its kind, its context, and its
# result or the backend's exception.
Done = Tuple[str, Any, Any]


class _Threads:
    """Tasks on a pool of threads, each waiting for its worker process."""

    # A task is cheap here: each series one, so that its line is written as
    # it finishes.
    series_per_task = 1

    def __init__(self, jobs: int) -> None:
        self.slots = jobs
        self.pool = concurrent.futures.ThreadPoolExecutor(
            max_workers=jobs, thread_name_prefix="orvex-batch")
        self.done: "queue.Queue[Done]" = queue.Queue()
        self.pending = 0

    def submit(self, kind: str, function: Callable[[Dict[str, Any]], Any],
               tasks: Sequence[Tuple[Dict[str, Any], Any]]) -> None:
        """Runs ``function(task)`` for each (task, context)."""
        for task, context in tasks:
            self.pending += 1
            future = self.pool.submit(function, task)
            future.add_done_callback(
                lambda f, context=context: self.done.put((kind, context, f)))

    def next_done(self) -> Done:
        kind, context, future = self.done.get()
        self.pending -= 1
        try:
            return kind, context, future.result()
        except Exception as error:  # the backend's, not the work's
            return kind, context, error

    def cancel(self) -> None:
        self.pool.shutdown(wait=False, cancel_futures=True)
        with _workers_lock:
            for worker in _workers:
                worker.process.kill()

    def close(self) -> None:
        self.pool.shutdown(wait=True)
        stop_workers()


class _Dask:
    """Tasks on a Dask cluster: ``scheduler`` is its address or a
    ``distributed.Client``. Tasks are submitted together and their results
    fetched together as they finish (one fetch per result cost the client
    several milliseconds a task: a good share of a small series)."""

    series_per_task = MAX_SERIES_PER_TASK

    def __init__(self, scheduler: Any) -> None:
        try:
            import distributed
        except ImportError as error:
            raise _argument_error(f"dask needs the distributed package "
                                  f"(Debian's python3-distributed): {error}")
        if isinstance(scheduler, str):
            try:
                self.client = distributed.Client(scheduler)
            except ValueError as error:  # not an address; OSError: no answer
                raise _argument_error(f"dask: {error}") from None
            self.owned = True
        else:
            self.client = scheduler
            self.owned = False
        self.slots = max(1, sum(self.client.nthreads().values()))
        # Threads of the workers on each host (by address, as workers name
        # their own): the conversions at once there.
        self.host_threads: Dict[str, int] = {}
        for address, threads in self.client.nthreads().items():
            host = address.rpartition(":")[0]
            self.host_threads[host] = self.host_threads.get(host, 0) + threads
        self.finished = distributed.as_completed(
            [], loop=self.client.loop, with_results=True, raise_errors=False)
        # The tasks under way by their future's key: kind, context, future.
        self.running: Dict[str, Tuple[str, Any, Any]] = {}

    @property
    def pending(self) -> int:
        return len(self.running)

    def submit(self, kind: str, function: Callable[[Dict[str, Any]], Any],
               tasks: Sequence[Tuple[Dict[str, Any], Any]]) -> None:
        if not tasks:
            return
        futures = self.client.map(function, [task for task, _ in tasks],
                                  pure=False)
        for future, (_, context) in zip(futures, tasks):
            self.running[future.key] = (kind, context, future)
        self.finished.update(futures)

    def next_done(self) -> Done:
        future, result = next(self.finished)
        kind, context, _ = self.running.pop(future.key)
        return kind, context, result

    def cancel(self) -> None:
        self.client.cancel([future for _, _, future in self.running.values()])

    def close(self) -> None:
        if self.owned:
            self.client.close()


# ---------------------------------------------------------------------------
# The manifest.

def read_manifest(path: str) -> Dict[Tuple[str, Optional[str]], Dict[str, Any]]:
    """The last line of each series, by (folder, selector), in a manifest
    (lines from before selectors were recorded: by their UID); lines that
    are not whole JSON objects (a run stopped mid-line) are passed over."""
    latest: Dict[Tuple[str, Optional[str]], Dict[str, Any]] = {}
    try:
        with open(path, encoding="utf-8") as file:
            for line in file:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if isinstance(record, dict) and "folder" in record:
                    latest[(record["folder"], record.get(
                        "selector", record.get("series_uid")))] = record
    except FileNotFoundError:
        pass
    return latest


class _Manifest:
    def __init__(self, path: str) -> None:
        self.file = open(path, "a+", encoding="utf-8")
        self.file.seek(0, os.SEEK_END)
        if self.file.tell() > 0:
            self.file.seek(self.file.tell() - 1)
            if self.file.read(1) != "\n":  # a run stopped mid-line
                self.file.write("\n")

    def append(self, record: Dict[str, Any]) -> None:
        self.file.write(json.dumps(record) + "\n")
        self.file.flush()
        os.fsync(self.file.fileno())

    def close(self) -> None:
        self.file.close()


# ---------------------------------------------------------------------------
# Progress on a terminal.

class _Bar:
    WIDTH = 30

    def __init__(self, stream: Optional[TextIO]) -> None:
        self.stream = stream
        self.drawn = 0.0
        self.shown = False

    def draw(self, counts: Dict[str, int], force: bool = False) -> None:
        if self.stream is None:
            return
        now = time.monotonic()
        if not force and now - self.drawn < 0.1:
            return
        self.drawn = now
        total = counts["series"]
        done = (counts["converted"] + counts["failed"] + counts["unchanged"] +
                counts["skipped"])
        filled = self.WIDTH * done // total if total else 0
        listing = (f"  listing {counts['listed']}/{counts['folders']} folders"
                   if counts["listed"] < counts["folders"] else "")
        self.stream.write(
            f"\r\033[K[{'#' * filled}{'.' * (self.WIDTH - filled)}] "
            f"{done}/{total} series: {counts['converted']} converted, "
            f"{counts['unchanged']} unchanged, {counts['skipped']} skipped, "
            f"{counts['failed']} failed{listing}")
        self.stream.flush()
        self.shown = True

    def clear(self) -> None:
        if self.stream is not None and self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()

    def finish(self, counts: Dict[str, int]) -> None:
        """Leaves the last state on the terminal."""
        if self.stream is not None:
            self.draw(counts, force=True)
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False


# ---------------------------------------------------------------------------
# The batch.

def _folders(root: str, skip: str) -> List[str]:
    """Folders under ``root`` (itself included) that hold a file the library
    may read, relative to ``root``, in a stable order."""
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(
            d for d in subfolders if not d.startswith(".") and
            os.path.realpath(os.path.join(folder, d)) != skip)
        if any(not f.startswith(".") for f in files):
            found.append(os.path.relpath(folder, root))
    return found


# What a record says of its model (see ``orvex._worker.model_facts``); null
# when it has none.
MODEL_FACTS = ("output_bytes", "output_mtime_ns", "output_sha256")


def _model_whole(path: str, record: Dict[str, Any]) -> bool:
    """Whether the file at ``path`` is the model ``record`` describes: of its
    size, and of its modification time or else (a copy that did not keep
    the time) of its SHA-256. A model cut short, replaced or gone is not;
    nor is one of a record that does not say (from before records did)."""
    try:
        status = os.stat(path)
    except OSError:
        return False
    if record.get("output_bytes") is None or status.st_size != record["output_bytes"]:
        return False
    return (status.st_mtime_ns == record.get("output_mtime_ns") or
            _worker.digest(path) == record.get("output_sha256"))


def _utc_now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


# The convert options a batch always records, with their defaults, so that
# the same choice reads the same in the manifest however it was given.
_DEFAULTS = {"frame": "patient", "ascii": False, "close": True, "keep": "all",
             "min_volume": 0.0, "smooth": 0.0, "decimate": 1.0,
             "max_error": 0.0}


def _convert_options(options: Dict[str, Any], extension: str) -> Dict[str, Any]:
    """The batch's convert options as they go to the workers and into the
    manifest: JSON values with every default filled in, checked now rather
    than once per series."""
    if "series" in options or "more_folders" in options:
        raise TypeError("a batch converts every series, gathered from its "
                        "folders: no series= or more_folders= option")
    chosen = dict(_DEFAULTS)
    chosen.update((k, v) for k, v in options.items() if v is not None)
    if chosen.get("auto") is False:
        del chosen["auto"]
    _settings(chosen)  # raises for a bad name or value
    for name in ("min_volume", "smooth", "decimate", "max_error", "iso",
                 "hollow", "drain_diameter"):
        if name in chosen:
            chosen[name] = float(chosen[name])
    if "range" in chosen:
        chosen["range"] = [float(v) for v in chosen["range"]]
    chosen["format"] = extension
    _library_check(chosen)
    return dict(sorted(chosen.items()))


def _library_check(options: Dict[str, Any]) -> None:
    """Raises the library's argument error for options it refuses (a range
    upside down, a preset it lacks, ...), which would otherwise fail every
    series. The library checks the options before it reads anything, so a
    conversion of an empty folder tells without work."""
    with tempfile.TemporaryDirectory(prefix="orvex-batch-") as scratch:
        empty = os.path.join(scratch, "empty")
        os.mkdir(empty)
        try:
            convert(empty, os.path.join(scratch, "model." + options["format"]),
                    **options)
        except Error as error:
            if error.status == "argument":
                raise


def _selector(entry: Dict[str, Any]) -> str:
    """What picks a listed series in its folder (``orvex convert --series``):
    the listing's selector (the UID, or the UID and the attribute that
    tells apart images at one position), else the UID, else the number."""
    return (entry.get("selector") or entry["uid"] or
            (str(entry["number"]) if entry["number"] is not None else ""))


def _not_a_volume(entry: Dict[str, Any]) -> Optional[str]:
    """Why a listed series is no volume to model (one slice, a summary of
    report pages and images), as the listing's verdict (``volume``,
    ``notes``) says; from listings without one, a series of one slice.
    None for a volume."""
    if "volume" in entry:
        return None if entry["volume"] else (entry.get("notes") or
                                             "not a volume")
    return f"{entry['slices']} slice: not a volume" if entry["slices"] < 2 else None


def _gather(listings: List[Dict[str, Any]], root: str) -> List[Dict[str, Any]]:
    """The series of the listed folders (in walk order), each once: the
    entries of one Series Instance UID (and selector) in several folders (a
    long series an export or a CD split) are the parts of one series,
    converted together.
    Each series: ``parts`` (the entries), ``folders`` (relative to ``root``),
    ``fingerprint`` (its folder's, or of all its folders), and ``refused``
    (an error) or ``not_volume`` (why) when it is not to be converted."""
    gathered: List[Dict[str, Any]] = []
    by_selector: Dict[str, Dict[str, Any]] = {}
    for result in listings:
        folder = os.path.relpath(result["folder"], root)
        for entry in result["series"]:
            key = _selector(entry) if entry["uid"] else None
            series = by_selector.get(key) if key else None
            # Two entries of one selector in one folder (no UID to tell them
            # apart): not parts of one series.
            if series is None or folder in series["folders"]:
                series = {"parts": [], "folders": [], "prints": []}
                gathered.append(series)
                if key:
                    by_selector.setdefault(key, series)
            series["parts"].append(entry)
            series["folders"].append(folder)
            series["prints"].append(result["fingerprint"])
    for series in gathered:
        prints = series.pop("prints")
        parts, folders = series["parts"], series["folders"]
        if len(parts) == 1:
            series["fingerprint"] = prints[0]
            why = _not_a_volume(parts[0])
            if why:
                series["not_volume"] = why
            continue
        series["fingerprint"] = hashlib.sha256("".join(
            f"{f}\0{p}\n" for f, p in zip(folders, prints)).encode(
                "utf-8", "surrogateescape")).hexdigest()
        studies = sorted({p.get("study_uid") or "" for p in parts})
        if len(studies) > 1:
            series["refused"] = {"status": "input", "message": (
                f"the series lies in {len(folders)} folders ("
                f"{', '.join(folders)}) of {len(studies)} studies: one Series "
                f"Instance UID under two studies is not one series; convert "
                f"each folder on its own (orvex convert FOLDER --series "
                f"{parts[0]['uid']})")}
    return gathered


def run(root: "os.PathLike[str] | str", out_dir: "os.PathLike[str] | str", *,
        jobs: Optional[int] = None, dask: Any = None, format: str = "stl",
        patient_in_names: bool = False, timeout: Optional[float] = None,
        tasks_per_process: int = TASKS_PER_PROCESS,
        progress: Optional[bool] = None, log: Optional[TextIO] = None,
        worker: Optional[Sequence[str]] = None,
        **options: Any) -> Dict[str, Any]:
    """Converts every series under ``root`` to a model in ``out_dir`` (made
    when missing) and appends to ``out_dir/manifest.jsonl``; see the module's
    text for the names, the manifest and what is skipped as unchanged.

    ``options`` are :func:`orvex.convert`'s (not ``series``), the same for
    every series; ``format`` is the models' ("stl", "obj", "ply", "3mf").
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
    if format not in FORMATS:
        raise _argument_error(f"format must be one of {', '.join(FORMATS)}, "
                              f"not {format!r}")
    for name, value, least in (("jobs", jobs, 1),
                               ("tasks_per_process", tasks_per_process, 1)):
        if value is not None and (isinstance(value, bool) or
                                  not isinstance(value, int) or value < least):
            raise _argument_error(f"{name} must be a whole number of at least "
                                  f"{least}, not {value!r}")
    if timeout is not None and not timeout > 0:
        raise _argument_error(f"timeout must be above 0 seconds, not {timeout!r}")
    if jobs is not None and dask is not None:
        raise _argument_error("give jobs or dask, not both")
    convert_options = _convert_options(options, format)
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
        backend: Any = _Dask(dask)
        threads, host_threads = None, backend.host_threads
    else:
        jobs = jobs or len(os.sched_getaffinity(0))
        backend = _Threads(jobs)
        threads, host_threads = max(1, (os.cpu_count() or 1) // jobs), None
    try:
        os.makedirs(out_dir, exist_ok=True)
    except BaseException:
        backend.close()
        raise
    manifest_path = os.path.join(out_dir, MANIFEST)
    previous = read_manifest(manifest_path)
    log = sys.stderr if log is None else log
    if progress is None:
        progress = log.isatty()
    bar = _Bar(log if progress else None)

    folders = _folders(root, os.path.realpath(out_dir))
    common = {"timeout": timeout, "threads": threads, "dask": dask is not None,
              "host_threads": host_threads,
              "tasks_per_process": tasks_per_process,
              "worker": list(worker) if worker else None}

    counts = dict.fromkeys(("series", "converted", "unchanged", "skipped",
                            "failed", "folders_failed", "listed"), 0)
    counts["folders"] = len(folders)
    records: List[Dict[str, Any]] = []
    claimed: Dict[str, Tuple[str, str]] = {}  # casefolded name -> series
    for (folder, selector), record in previous.items():
        if record.get("output") and selector is not None:
            claimed[record["output"].casefold()] = (folder, selector)
    page = Page(out_dir, root, previous, patient_in_names)
    manifest = _Manifest(manifest_path)
    # Each: the task of convert_series, its record, its voxels.
    conversions: List[Tuple[Dict[str, Any], Dict[str, Any], int]] = []

    def tell(line: str) -> None:
        bar.clear()
        log.write(line + "\n")
        log.flush()
        bar.draw(counts, force=True)

    def finish(record: Dict[str, Any]) -> None:
        for key in MODEL_FACTS:
            record.setdefault(key, None)
        record["finished"] = _utc_now()
        manifest.append(record)
        records.append(record)
        page.add(record)
        if record["series_uid"] is None:
            counts["folders_failed"] += 1
        else:
            counts[{"ok": "converted", "skipped": "skipped"}.get(
                record["status"], "failed")] += 1
        if record["status"] not in ("ok", "skipped"):
            what = (f"series {record['series_uid']}" if record["series_uid"]
                    else "listing")
            tell(f"orvex: failed: {record['folder']}: {what}: "
                 f"{record['error']['message']}")

    def name_for(folder: str, entry: Dict[str, Any]) -> str:
        name = naming.model_name(entry, folder, format, patient_in_names)
        key = (folder, _selector(entry))
        candidate, count = name, 1
        while claimed.setdefault(candidate.casefold(), key) != key:
            count += 1
            candidate = naming.with_suffix(name, count)
        return candidate

    listings: Dict[str, Dict[str, Any]] = {}  # folder -> its series

    def listed(result: Dict[str, Any]) -> None:
        folder = os.path.relpath(result["folder"], root)
        counts["listed"] += 1
        if "error" in result:
            finish({"folder": folder, "folders": [folder], "series_uid": None,
                    "selector": None, "series_number": None,
                    "description": None, "output": None,
                    "fingerprint": result.get("fingerprint"),
                    "options": convert_options, "status": "failed",
                    "report": None, "error": result["error"], "seconds": None,
                    "notices": []})
        else:
            listings[folder] = result

    def plan(series: Dict[str, Any]) -> None:
        """Records the series as refused or skipped, passes it as unchanged,
        or submits its conversion."""
        counts["series"] += 1
        first, folder = series["parts"][0], series["folders"][0]
        selector = _selector(first)
        record = {"folder": folder, "folders": series["folders"],
                  "series_uid": first["uid"], "selector": selector,
                  "series_number": first["number"],
                  "description": first["description"], "output": None,
                  "fingerprint": series["fingerprint"],
                  "options": convert_options}
        before = previous.get((folder, selector))
        if series.get("refused"):
            finish(dict(record, status="failed", report=None,
                        error=series["refused"], seconds=None, notices=[]))
            return
        # No volume to model (a scout, a summary of report pages), as the
        # listing or an earlier conversion found: recorded once, not failed,
        # so that a re-run has nothing to retry while the folders are as
        # they were.
        if (before is not None and before.get("status") == "skipped" and
                before.get("fingerprint") == record["fingerprint"]):
            counts["skipped"] += 1
            return
        if series.get("not_volume"):
            finish(dict(record, status="skipped", report=None, error={
                "status": "not_volume", "message": series["not_volume"]},
                seconds=None, notices=[]))
            return
        name = name_for(folder, first)
        output = os.path.join(out_dir, name)
        # The output must stay in OUT_DIR whatever the headers said.
        if os.path.dirname(output) != out_dir or name.startswith("."):
            raise RuntimeError(f"unsafe model name {name!r}")
        record["output"] = name
        if (before is not None and before.get("status") == "ok" and
                all(before.get(k) == record[k]
                    for k in ("output", "fingerprint", "options")) and
                _model_whole(output, before)):
            counts["unchanged"] += 1
            return
        conversions.append((dict(
            common, folder=os.path.join(root, folder),
            more_folders=[os.path.join(root, f) for f in series["folders"][1:]],
            series=selector or None, output=output, options=dict(convert_options),
            preview=page.preview_path(name)), record,
            sum(p["slices"] for p in series["parts"]) * first["rows"] *
            first["columns"]))

    try:
        size = max(1, min(MAX_FOLDERS_PER_TASK,
                          math.ceil(len(folders) / (4 * backend.slots))))
        chunks = [[os.path.join(root, f) if f != "." else root
                   for f in folders[start:start + size]]
                  for start in range(0, len(folders), size)]
        backend.submit("list", list_folders,
                       [(dict(common, folders=chunk), chunk) for chunk in chunks])
        bar.draw(counts, force=True)
        listing = len(chunks)
        while backend.pending:
            kind, context, result = backend.next_done()
            if kind == "list":
                if isinstance(result, Exception):
                    result = [{"folder": f, "error": {
                        "status": "internal", "message": str(result)}}
                        for f in context]
                for folder_result in result:
                    listed(folder_result)
                listing -= 1
                if listing == 0:
                    # Every folder listed: the parts of a series in several
                    # folders are all known.
                    for series in _gather([listings[f] for f in folders
                                           if f in listings], root):
                        plan(series)
                    groups = _in_tasks([(t, r) for t, r, _ in conversions],
                                       [v for _, _, v in conversions],
                                       backend.slots, backend.series_per_task)
                    backend.submit("convert", convert_several, [
                        (dict(common, conversions=[t for t, _ in group]),
                         [r for _, r in group]) for group in groups])
            else:
                if isinstance(result, Exception):
                    result = [{"status": "failed", "seconds": None, "notices": [],
                               "error": {"status": "internal", "message":
                                         f"{type(result).__name__}: {result}"}}
                              ] * len(context)
                for record, one in zip(context, result):
                    if (one.get("error") or {}).get("status") == "not_volume":
                        one = dict(one, status="skipped")  # the library's verdict
                    record.update(status=one["status"], report=one.get("report"),
                                  error=one.get("error"), seconds=one["seconds"],
                                  notices=one.get("notices", []),
                                  **{k: one.get(k) for k in MODEL_FACTS})
                    if one["status"] != "ok":
                        record["output"] = None
                    finish(record)
            bar.draw(counts)
        bar.finish(counts)
        page.finish()
    except BaseException:
        backend.cancel()
        try:
            page.finish(interrupted=True)
        except OSError:
            pass  # the error on its way out says more
        raise
    finally:
        bar.clear()
        manifest.close()
        backend.close()
    return dict(counts, manifest=manifest_path, records=records)


# ---------------------------------------------------------------------------
# The command.

def _range(text: str) -> Tuple[float, float]:
    # LOWER..UPPER or LOWER:UPPER; the lower end may be negative: -500..-100
    split, width = text.find("..", 1), 2
    if split < 0:
        split, width = text.find(":", 1), 1
    try:
        if split < 0:
            raise ValueError
        values = (float(text[:split]), float(text[split + width:]))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"needs LOWER..UPPER or LOWER:UPPER, two numbers, not '{text}'") from None
    if not all(math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError(f"needs two finite numbers, not '{text}'")
    return values


class _Usage(Exception):
    """A usage error of the command, told in one line."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> "NoReturn":
        raise _Usage(message)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="orvex batch",
        description="Convert every series under ROOT into a model in OUT_DIR, "
                    "with a manifest (OUT_DIR/manifest.jsonl) that a second "
                    "run uses to skip what is done and unchanged. Exit "
                    "status: 0 every series done, 1 a series or folder "
                    "failed or none was found, 2 usage error.")
    parser.add_argument("root", metavar="ROOT", help="folder tree of DICOM files")
    parser.add_argument("out_dir", metavar="OUT_DIR", help="folder for the models")
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--iso", type=float, metavar="VALUE",
                      help="the surface where the image crosses VALUE (HU)")
    what.add_argument("--range", type=_range, metavar="LOWER..UPPER",
                      help="the boundary of the voxels in the range (HU)")
    what.add_argument("--preset", metavar="NAME",
                      help="a named range (see orvex convert --help); the "
                           "default is bone")
    what.add_argument("--auto", action="store_true",
                      help="the value chosen from each image's statistics")
    parser.add_argument("--frame", choices=("patient", "centred"),
                        default="patient")
    parser.add_argument("--format", choices=FORMATS, default="stl")
    parser.add_argument("--ascii", action="store_true", help="STL as text")
    parser.add_argument("--no-close", action="store_true",
                        help="leave surfaces open at the volume's edge")
    parser.add_argument("--keep", choices=("all", "largest"), default="all")
    parser.add_argument("--min-volume", type=float, metavar="MM3", default=0.0)
    parser.add_argument("--smooth", type=float, metavar="0..1", default=0.0)
    parser.add_argument("--decimate", type=float, metavar="SHARE", default=1.0)
    parser.add_argument("--max-error", type=float, metavar="MM", default=0.0)
    # Recorded in the manifest only when given, so earlier manifests still
    # name the same options.
    parser.add_argument("--fill-cavities", action="store_true", default=None)
    parser.add_argument("--hollow", type=float, metavar="MM")
    parser.add_argument("--drain-holes", type=int, metavar="N")
    parser.add_argument("--drain-diameter", type=float, metavar="MM")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--jobs", type=int, metavar="N",
                       help="conversions at once (default: one per core)")
    where.add_argument("--dask", metavar="ADDRESS",
                       help="run on the Dask cluster of this scheduler")
    parser.add_argument("--patient-in-names", action="store_true",
                        help="start each file name with the Patient ID")
    parser.add_argument("--timeout", type=float, metavar="SECONDS",
                        help="stop a series' conversion after this long")
    parser.add_argument("--tasks-per-process", type=int, metavar="N",
                        default=TASKS_PER_PROCESS,
                        help="series (or listings) a worker process serves "
                             "before a new one takes over; 1: a fresh process "
                             f"for each (default {TASKS_PER_PROCESS})")
    parser.add_argument("--quiet", action="store_true",
                        help="no progress bar or summary; failures still show")
    return parser


# Names in the messages of run() that the command spells as options.
_OPTION_NAMES = ("jobs", "dask", "tasks_per_process", "timeout", "format",
                 "iso", "range", "preset", "frame", "keep", "min_volume",
                 "smooth", "decimate", "max_error")


def _usage_error(message: str) -> int:
    name, space, rest = message.partition(" ")
    if name.rstrip(":") in _OPTION_NAMES:
        message = "--" + name.replace("_", "-") + space + rest
    text = " ".join(message.split())  # one line, whatever the message holds
    print(f"orvex batch: {text} (try orvex batch --help)", file=sys.stderr)
    return 2


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = _parser().parse_args(argv)
    except _Usage as error:
        return _usage_error(str(error))
    options = {"iso": args.iso, "range": args.range, "preset": args.preset,
               "auto": args.auto, "frame": args.frame, "ascii": args.ascii,
               "close": not args.no_close, "keep": args.keep,
               "min_volume": args.min_volume, "smooth": args.smooth,
               "decimate": args.decimate, "max_error": args.max_error,
               "fill_cavities": args.fill_cavities, "hollow": args.hollow,
               "drain_holes": args.drain_holes,
               "drain_diameter": args.drain_diameter}
    try:
        summary = run(args.root, args.out_dir, jobs=args.jobs, dask=args.dask,
                      format=args.format, patient_in_names=args.patient_in_names,
                      timeout=args.timeout,
                      tasks_per_process=args.tasks_per_process,
                      progress=False if args.quiet else None,
                      **options)
    except Error as error:
        if error.status == "argument":
            return _usage_error(str(error))
        print(f"orvex batch: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"orvex batch: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("orvex batch: interrupted; the manifest holds what was done",
              file=sys.stderr)
        return 130
    if not args.quiet:
        folders = summary["folders"]
        print(f"{summary['series']} series in {folders} "
              f"folder{'' if folders == 1 else 's'}: "
              f"{summary['converted']} converted, {summary['unchanged']} "
              f"unchanged, {summary['skipped']} skipped (not a volume), "
              f"{summary['failed']} failed"
              + (f"; {summary['folders_failed']} folders could not be listed"
                 if summary["folders_failed"] else "")
              + f". Manifest: {summary['manifest']}; page: "
              f"{os.path.join(os.path.dirname(summary['manifest']), PAGE)}")
    if summary["series"] == 0:
        print(f"orvex batch: no readable series under {args.root}", file=sys.stderr)
        return 1
    return 1 if summary["failed"] or summary["folders_failed"] else 0
