"""Where a batch's tasks run: a pool of threads here, or a Dask cluster.
Both take the same task functions and tell each finished task as a
:data:`Done`, in the order they finish."""
from __future__ import annotations

import concurrent.futures
import queue
from typing import Any, Callable, Dict, Sequence, Tuple

from .. import _argument_error
from .tasks import MAX_SERIES_PER_TASK
from .workers import kill_workers, stop_workers

# What a backend tells of a finished task: its kind, its context, and its
# result or the backend's exception.
Done = Tuple[str, Any, Any]
Task = Tuple[Dict[str, Any], Any]  # a task and its context


class Threads:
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
               tasks: Sequence[Task]) -> None:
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
        kill_workers()

    def close(self) -> None:
        self.pool.shutdown(wait=True)
        stop_workers()


class Dask:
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
               tasks: Sequence[Task]) -> None:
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
