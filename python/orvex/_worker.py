"""The pieces of a batch in a process of their own (``python -m
orvex._worker``), so that a series which crashes the library takes only this
process down, and the series it was on.

Reads JSON requests from standard input, one a line, until its end. For each
it writes JSON lines on standard output, each flushed as soon as it is known,
and then ``{"done": true}``:

- ``{"task": "list", "folders": [...]}``: one line per folder, in order:
  ``{"folder", "fingerprint", "series": [...]}`` or ``{"folder",
  "fingerprint", "error": {"status", "message"}}``. When the process dies,
  the folders it printed are done and the next one is the one it died on.
- ``{"task": "convert", "folder", "more_folders", "series", "output",
  "options"[, "preview", "preview_size"]}`` (``more_folders``: further
  folders of the series): one line,
  ``{"status": "ok", "report", "notices", "output_bytes", "output_mtime_ns",
  "output_sha256"}`` (see ``model_facts``) or ``{"status": "failed",
  "error", "notices"}``.

Paths travel as text with the file system's undecodable bytes escaped (as
``os.fsdecode`` gives them), which JSON carries as they are.

The process ends with the one that started it, however that one ends (a
SIGKILL included): its standard input then hangs up. A conversion under way
is cancelled at its next progress call, so the library leaves no file, and
a model finished meanwhile is removed, since nobody will record it; after
``ORPHAN_GRACE`` seconds the process ends anyway.
"""
from __future__ import annotations

import hashlib
import json
import os
import select
import sys
import threading
import time
from typing import Any, Dict, List

# Notices kept per conversion (a folder of thousands of foreign files would
# otherwise fill the manifest); the count of the rest is kept.
MAX_NOTICES = 20
# Seconds a conversion has to stop once the process that started this one is
# gone (the library asks for progress many times a second) before this
# process ends without it.
ORPHAN_GRACE = 1.0

_orphaned = threading.Event()


def _watch_input() -> None:
    """Waits for standard input to hang up: the process that started this
    one closed it, or ended. Between requests the main thread sees the end of
    the input itself; during one, the request is cancelled."""
    poller = select.poll()
    poller.register(sys.stdin.fileno(), 0)  # hang-up and errors only
    while not poller.poll():
        pass
    _orphaned.set()
    time.sleep(ORPHAN_GRACE)
    os._exit(1)


def _cancelled(fraction: float, stage: str) -> bool:
    return _orphaned.is_set()


def fingerprint(folder: str) -> str:
    """What "unchanged" means for a folder's series: a SHA-256 of the name,
    size and modification time (ns) of every file directly in it that the
    library may read (names starting with "." it never reads). Any file
    added, removed, replaced, grown or touched changes it."""
    rows = []
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.name.startswith("."):
                continue
            try:
                if not entry.is_file():
                    continue
                status = entry.stat()
            except OSError:
                continue  # gone, or a dangling link: not read either
            rows.append(b"%s\0%d\0%d\n" % (os.fsencode(entry.name),
                                            status.st_size, status.st_mtime_ns))
    return hashlib.sha256(b"".join(sorted(rows))).hexdigest()


def digest(path: str) -> str:
    """The SHA-256 of a file's bytes."""
    hashed = hashlib.sha256()
    with open(path, "rb") as file:
        while True:
            chunk = file.read(1 << 20)
            if not chunk:
                return hashed.hexdigest()
            hashed.update(chunk)


def model_facts(path: str) -> Dict[str, Any]:
    """What tells later that a model is still the one written: its size,
    modification time (ns) and SHA-256, read back from the disk."""
    status = os.stat(path)
    return {"output_bytes": status.st_size,
            "output_mtime_ns": status.st_mtime_ns,
            "output_sha256": digest(path)}


def _emit(result: Dict[str, Any]) -> None:
    if _orphaned.is_set():
        return  # nobody reads it
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()


def _error(error: Exception) -> Dict[str, str]:
    import orvex
    if isinstance(error, orvex.Error):
        return {"status": error.status, "message": error.message}
    return {"status": "internal", "message": f"{type(error).__name__}: {error}"}


def _list(request: Dict[str, Any]) -> None:
    import orvex
    for folder in request["folders"]:
        result: Dict[str, Any] = {"folder": folder}
        try:
            result["fingerprint"] = fingerprint(folder)
            # The batch lists every folder of the tree itself: a root that
            # the library reads with its subfolders would list theirs again.
            result["series"] = [
                s for s in orvex.series(folder, identifying=True)
                if not s["from_subfolders"]]
        except (orvex.Error, OSError) as error:
            result["error"] = _error(error)
        _emit(result)


def _convert(request: Dict[str, Any]) -> None:
    import orvex
    notices: List[str] = []
    skipped = 0

    def log(line: str) -> None:
        nonlocal skipped
        if len(notices) < MAX_NOTICES:
            notices.append(line)
        else:
            skipped += 1

    result: Dict[str, Any]
    try:
        pictures = ({"preview": request["preview"],
                     "preview_size": request.get("preview_size")}
                    if request.get("preview") else {})
        report = orvex.convert(request["folder"], request["output"],
                               series=request["series"],
                               more_folders=request.get("more_folders", []),
                               log=log, progress=_cancelled,
                               **request["options"], **pictures)
        if _orphaned.is_set():
            # Finished as its batch ended: nobody will record it.
            for made in (request["output"], request.get("preview")):
                if made:
                    try:
                        os.unlink(made)
                    except OSError:
                        pass
            return
        result = {"status": "ok", "report": report,
                  **model_facts(request["output"])}
    except (orvex.Error, OSError) as error:
        result = {"status": "failed", "error": _error(error)}
    if skipped:
        notices.append(f"... and {skipped} more")
    result["notices"] = notices
    _emit(result)


def main() -> int:
    threading.Thread(target=_watch_input, daemon=True).start()
    tasks = {"list": _list, "convert": _convert}
    for line in sys.stdin:
        request = json.loads(line)
        tasks[request["task"]](request)
        _emit({"done": True})
    return 0


if __name__ == "__main__":
    sys.exit(main())
