"""The tasks of a batch, run where the backend places them (a thread here, a
Dask worker), each in a worker process, and how the work is cut into them."""
from __future__ import annotations

import math
import os
import time
from typing import Any, Dict, List, Optional, Sequence

from .page import PREVIEW_SIZE
from .workers import ask, wanted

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
# Tasks per slot, at least, where there is enough work: the slots then share
# it out evenly however long each task takes.
TASKS_PER_SLOT = 4

_NO_RESULT = {"status": "internal", "message": "the worker gave no result"}


def unlisted(folder: str, error: Dict[str, str]) -> Dict[str, Any]:
    """The result of a folder that could not be listed, for ``error``."""
    return {"folder": folder, "error": error}


def unconverted(error: Dict[str, str],
                seconds: Optional[float] = None) -> Dict[str, Any]:
    """The result of a series that could not be converted, for ``error``."""
    return {"status": "failed", "error": error, "notices": [],
            "seconds": seconds}


def list_folders(task: Dict[str, Any]) -> List[Dict[str, Any]]:
    """Lists the series of ``task["folders"]``: one result per folder (see
    ``orvex._worker``). A folder on which the process died gets an error, and
    the folders after it a new process."""
    folders = list(task["folders"])
    results: List[Dict[str, Any]] = []
    while folders:
        done, failure = ask(task, {"task": "list", "folders": folders})
        results.extend(done[:len(folders)])
        folders = folders[len(done):]
        if folders and failure is not None:
            results.append(unlisted(folders.pop(0), failure))
        elif folders:  # ended well but said nothing more: should not happen
            results.extend(unlisted(f, dict(_NO_RESULT)) for f in folders)
            folders = []
    return results


def convert_series(task: Dict[str, Any]) -> Dict[str, Any]:
    """Converts one series in a worker process: the worker's result plus
    ``seconds``."""
    start = time.monotonic()
    done, failure = ask(task, {
        "task": "convert", "folder": task["folder"],
        "more_folders": task.get("more_folders", []), "series": task["series"],
        "output": task["output"], "options": task["options"],
        "preview": task.get("preview"), "preview_size": PREVIEW_SIZE})
    result = done[0] if done and failure is None else unconverted(
        failure or dict(_NO_RESULT))
    result["seconds"] = round(time.monotonic() - start, 3)
    return result


def convert_several(task: Dict[str, Any]) -> List[Dict[str, Any]]:
    """Converts each series of ``task["conversions"]`` in turn (each a task
    of :func:`convert_series`): their results, in order. Once the task is no
    longer wanted, the rest are not converted, and the models it made are
    removed: nobody will record them."""
    still_wanted = wanted(task)
    results = []
    for conversion in task["conversions"]:
        if not still_wanted():
            break
        results.append(convert_series(conversion))
    if not still_wanted():
        for conversion, result in zip(task["conversions"], results):
            if result["status"] == "ok":
                for made in (conversion["output"], conversion.get("preview")):
                    if made and os.path.exists(made):
                        os.unlink(made)
        return []
    return results


def listing_tasks(folders: Sequence[str], root: str,
                  slots: int) -> List[List[str]]:
    """The folders (relative to ``root``) as paths, in groups, in order, one
    listing task each: up to ``MAX_FOLDERS_PER_TASK``, in at least
    ``TASKS_PER_SLOT`` tasks per slot where there are enough."""
    size = max(1, min(MAX_FOLDERS_PER_TASK,
                      math.ceil(len(folders) / (TASKS_PER_SLOT * slots))))
    paths = [os.path.join(root, f) if f != "." else root for f in folders]
    return [paths[start:start + size] for start in range(0, len(paths), size)]


def conversion_tasks(conversions: List[Any], voxels: List[int], slots: int,
                     most: int) -> List[List[Any]]:
    """The conversions in groups, in order, one task each: up to ``most``
    series, and no more once ``TASK_VOXELS`` are reached, in at least
    ``TASKS_PER_SLOT`` tasks per slot where there are enough."""
    most = max(1, min(most, math.ceil(len(conversions) /
                                      (TASKS_PER_SLOT * slots))))
    groups: List[List[Any]] = []
    held = 0
    for conversion, size in zip(conversions, voxels):
        if not groups or len(groups[-1]) >= most or held >= TASK_VOXELS:
            groups.append([])
            held = 0
        groups[-1].append(conversion)
        held += size
    return groups
