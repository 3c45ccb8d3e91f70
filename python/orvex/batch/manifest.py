"""The manifest, ``OUT_DIR/manifest.jsonl``: one JSON line per series, as
each finishes; lines are only appended, and the last line of a series (by
its first folder and selector, see :func:`key`) counts.

Each line (see :func:`record`, which writes them all): ``folder`` (relative
to ROOT; the first of its folders), ``folders`` (all of them),
``series_uid``, ``selector`` (what ``orvex convert --series`` takes to pick
it: the UID, unless images of one UID are several series),
``series_number``, ``description``, ``output`` (file name in OUT_DIR, null
when nothing was written), ``fingerprint`` (see
``orvex._worker.fingerprint``), ``options``, ``status`` ("ok", "failed", or
"skipped" for a series that is no volume to model), ``report`` (``orvex
convert``'s) or ``error`` (``status`` and ``message``; status "crashed" or
"timeout" for a process that did not end by itself), ``seconds`` (wall
time, process start included), ``notices``, ``output_bytes``,
``output_mtime_ns`` and ``output_sha256`` (the model as written; null
without one), ``finished`` (UTC). A folder that could not be listed gets a
line with a null ``series_uid``.
"""
from __future__ import annotations

import datetime
import json
import os
from typing import Any, Dict, Iterable, List, Optional, Tuple

from .. import _worker
from .gather import selector

MANIFEST = "manifest.jsonl"
# What a line says of its model (see ``orvex._worker.model_facts``).
MODEL_FACTS = ("output_bytes", "output_mtime_ns", "output_sha256")

Key = Tuple[str, Optional[str]]


def key(record: Dict[str, Any]) -> Key:
    """Which series a line is of: its first folder and selector (lines from
    before selectors were recorded: its UID)."""
    return record["folder"], record.get("selector", record.get("series_uid"))


def read_manifest(path: str) -> Dict[Key, Dict[str, Any]]:
    """The last line of each series, by :func:`key`, in a manifest; lines
    that are not whole JSON objects (a run stopped mid-line) are passed
    over."""
    latest: Dict[Key, Dict[str, Any]] = {}
    try:
        with open(path, encoding="utf-8") as file:
            for line in file:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if isinstance(record, dict) and "folder" in record:
                    latest[key(record)] = record
    except FileNotFoundError:
        pass
    return latest


def record(folders: List[str], entry: Optional[Dict[str, Any]],
           fingerprint: Optional[str], options: Dict[str, Any], status: str, *,
           output: Optional[str] = None, report: Optional[Dict[str, Any]] = None,
           error: Optional[Dict[str, str]] = None,
           seconds: Optional[float] = None, notices: Iterable[str] = (),
           model: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
    """A line of the manifest, finished now: of the series ``entry`` (its
    first part's listing; None for a folder that could not be listed) in
    ``folders`` (relative to ROOT). ``output`` is kept only for a series
    that is "ok"; ``model`` holds the facts of its model (``MODEL_FACTS``,
    as the worker read them back)."""
    entry = entry or {}
    model = model or {}
    return {"folder": folders[0], "folders": list(folders),
            "series_uid": entry.get("uid"),
            "selector": selector(entry) if entry else None,
            "series_number": entry.get("number"),
            "description": entry.get("description"),
            "output": output if status == "ok" else None,
            "fingerprint": fingerprint, "options": options, "status": status,
            "report": report, "error": error, "seconds": seconds,
            "notices": list(notices),
            **{fact: model.get(fact) for fact in MODEL_FACTS},
            "finished": datetime.datetime.now(datetime.timezone.utc).strftime(
                "%Y-%m-%dT%H:%M:%SZ")}


def unchanged(before: Optional[Dict[str, Any]], out_dir: str, output: str,
              fingerprint: str, options: Dict[str, Any]) -> bool:
    """Whether a series need not be converted again: its last line
    ``before`` says "ok", names the same ``output``, the same ``options``
    and the same ``fingerprint`` of its folders, and its model is still the
    one written (see :func:`_model_whole`). Anything else is converted
    again: a failed series, a model deleted, cut short or replaced, a
    changed folder, other options."""
    return (before is not None and before.get("status") == "ok" and
            before.get("output") == output and
            before.get("fingerprint") == fingerprint and
            before.get("options") == options and
            _model_whole(os.path.join(out_dir, output), before))


def still_skipped(before: Optional[Dict[str, Any]], fingerprint: str) -> bool:
    """Whether a series its last line skipped as no volume is still the one
    that line was of: a skipped series is recorded again only when its
    folders changed."""
    return (before is not None and before.get("status") == "skipped" and
            before.get("fingerprint") == fingerprint)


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


class Manifest:
    """The manifest of a run, open for appending."""

    def __init__(self, path: str) -> None:
        self.file = open(path, "a+", encoding="utf-8")
        self.file.seek(0, os.SEEK_END)
        if self.file.tell() > 0:
            self.file.seek(self.file.tell() - 1)
            if self.file.read(1) != "\n":  # a run stopped mid-line
                self.file.write("\n")

    def append(self, record: Dict[str, Any]) -> None:
        """Writes ``record`` as a line, on the disk before this returns."""
        self.file.write(json.dumps(record) + "\n")
        self.file.flush()
        os.fsync(self.file.fileno())

    def close(self) -> None:
        self.file.close()
