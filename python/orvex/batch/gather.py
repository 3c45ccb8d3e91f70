"""The series of a tree: the folders a batch looks at, and the series
gathered from their listings."""
from __future__ import annotations

import hashlib
import os
from typing import Any, Dict, List, Optional


def walk(root: str, skip: str) -> List[str]:
    """Folders under ``root`` (itself included) that hold a file the library
    may read, relative to ``root``, in a stable order; hidden entries, links
    to folders and the folder ``skip`` (a real path) are not entered."""
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(
            d for d in subfolders if not d.startswith(".") and
            os.path.realpath(os.path.join(folder, d)) != skip)
        if any(not f.startswith(".") for f in files):
            found.append(os.path.relpath(folder, root))
    return found


def selector(entry: Dict[str, Any]) -> str:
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


def gather(listings: List[Dict[str, Any]], root: str) -> List[Dict[str, Any]]:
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
            key = selector(entry) if entry["uid"] else None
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
