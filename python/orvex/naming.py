"""File names for the models of a batch.

A model is named by its study and series, for a person browsing the output:

    20240131-4711_s3_Thorax-1.0-B31f_9f2c41d0aa.stl
    ^date    ^study ^series ^description ^digest

- study date (YYYYMMDD, or "nodate") and Study ID when there is one;
- "s" and the Series Number ("snone" without one), then the description;
- ten hex digits of a SHA-256 of the series' folder (relative to the batch
  root) and its Series Instance UID: the same series gets the same name in
  every run, and two series get different names, whatever their headers say.

No patient name or ID appears unless asked for (``patient=True`` puts the
Patient ID, or else the name, first), since file names travel further than
files. Header texts are untrusted: each part keeps only ASCII letters, digits
and ``. + -`` (accented letters lose their accent; everything else becomes
one ``-``), no part starts or ends with ``.`` or ``-``, dots never repeat, and
each part has a bounded length, so a name holds no path separator, no ``..``,
no control or shell-special character and stays under 160 bytes.
"""
from __future__ import annotations

import hashlib
import re
import unicodedata
from typing import Any, Mapping, Optional

DIGEST_LENGTH = 10
# Longest kept part of each header text.
LIMITS = {"patient": 32, "study_id": 16, "description": 48}

_OTHER = re.compile(r"[^A-Za-z0-9.+-]+")
_DOTS = re.compile(r"\.{2,}")


def clean(text: Optional[str], limit: int) -> str:
    """``text`` as a safe part of a file name, at most ``limit`` characters;
    "" when nothing of it is safe."""
    if not text:
        return ""
    ascii_text = (unicodedata.normalize("NFKD", text)
                  .encode("ascii", "ignore").decode("ascii"))
    part = _DOTS.sub(".", _OTHER.sub("-", ascii_text)).strip(".-")
    return part[:limit].strip(".-")


def digest(folder: str, series_uid: str) -> str:
    """The part of a name that keeps it unique: from the series' folder,
    relative to the batch root, and its UID."""
    key = f"{folder}\0{series_uid}".encode("utf-8", "surrogatepass")
    return hashlib.sha256(key).hexdigest()[:DIGEST_LENGTH]


def model_name(series: Mapping[str, Any], folder: str, extension: str,
               patient: bool = False) -> str:
    """The file name of a series' model. ``series`` is an entry of
    ``orvex.series(folder, identifying=True)``; ``folder`` is relative to the
    batch root; ``extension`` is e.g. "stl"."""
    parts = []
    if patient:
        parts.append(clean(series.get("patient_id"), LIMITS["patient"]) or
                     clean(series.get("patient_name"), LIMITS["patient"]) or
                     "nopatient")
    date = series.get("study_date") or ""
    study = date if re.fullmatch(r"[0-9]{8}", date) else "nodate"
    study_id = clean(series.get("study_id"), LIMITS["study_id"])
    parts.append(f"{study}-{study_id}" if study_id else study)
    number = series.get("number")
    # An int prints as digits and at most a minus: safe as it is.
    parts.append(f"s{number}" if isinstance(number, int) else "snone")
    description = clean(series.get("description"), LIMITS["description"])
    if description:
        parts.append(description)
    parts.append(digest(folder, series.get("uid") or ""))
    return "_".join(parts) + "." + clean(extension, 8).lower()


def with_suffix(name: str, count: int) -> str:
    """The ``count``-th alternative of ``name`` ("a_b.stl" -> "a_b-2.stl"),
    for the rare case that two series still meet on one name."""
    stem, dot, extension = name.rpartition(".")
    return f"{stem}-{count}{dot}{extension}"
