"""Worker processes (``orvex._worker``), each serving one request after
another for the thread or Dask task that started it.

A worker process's start (an interpreter, the library and the toolkit:
several tenths of a second) is a good share of a conversion of a typical CT
series, so one serves up to ``tasks_per_process`` requests in turn. When it
dies, only the request it was serving is lost; the next request gets a new
process. It ends with the process that started it.
"""
from __future__ import annotations

import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

from .. import _worker

# The lines of a failed process's standard error kept in its error message.
STDERR_LINES = 5
# Tasks one worker process serves before a new one takes over: few enough to
# bound what a long-lived process may gather, many enough that its start
# does not count.
TASKS_PER_PROCESS = 20
# Seconds between looks, while a worker process serves a Dask task, whether
# the task is still wanted.
WANTED_INTERVAL = 0.25

_SIGNALS = {int(s): s.name for s in signal.Signals}
# The folder that holds the package, for the worker processes to find this
# copy of it.
_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(
    _worker.__file__)))


def _command(task: Dict[str, Any]) -> Tuple[List[str], Dict[str, str]]:
    """The command and environment of a worker process, resolved where the
    task runs: this interpreter, finding this copy of the package."""
    command = task.get("worker") or [sys.executable, "-m", "orvex._worker"]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (_PACKAGE_PARENT, env.get("PYTHONPATH")) if p)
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


def wanted(task: Dict[str, Any]) -> Callable[[], bool]:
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

    def still_wanted() -> bool:
        state = worker.state.tasks.get(key)
        return state is not None and state.state not in (
            "cancelled", "released", "forgotten")
    return still_wanted


class _Worker:
    """A worker process and the request it serves."""

    def __init__(self, task: Dict[str, Any]) -> None:
        command, env = _command(task)
        self.key = _key(command, env)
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


def _key(command: List[str], env: Dict[str, str]) -> Tuple[Any, ...]:
    """What a worker process must share with a task to serve it."""
    return tuple(command), env.get("VTK_SMP_MAX_THREADS")


_workers: "set[_Worker]" = set()
_workers_lock = threading.Lock()
_local = threading.local()  # each thread's worker


def ask(task: Dict[str, Any], request: Dict[str, Any]
        ) -> Tuple[List[Dict[str, Any]], Optional[Dict[str, str]]]:
    """Serves ``request`` with this thread's worker process, started anew
    when there is none, it died, it is of another command, or it served its
    ``tasks_per_process``; returns as :meth:`_Worker.request` does."""
    worker = getattr(_local, "worker", None)
    if worker is not None and (
            not worker.alive() or worker.key != _key(*_command(task)) or
            worker.served >= task.get("tasks_per_process", 1)):
        worker.stop()
        worker = None
    if worker is None:
        worker = _local.worker = _Worker(task)
    results, failure = worker.request(request, task.get("timeout"),
                                      wanted(task))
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


def kill_workers() -> None:
    """Kills every worker process this process started, at once (a batch
    interrupted: their conversions are not wanted)."""
    with _workers_lock:
        for worker in _workers:
            worker.process.kill()
