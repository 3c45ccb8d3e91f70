"""File names for the models of a batch.

A model is named by its study and series, for a person browsing the output:

    20240131-4711_s3_Thorax-1.0-B31f_9f2c41d0aa.stl
    ^date    ^study ^series ^description ^digest

- study date (YYYYMMDD, or "nodate") and Study ID when there is one;
- "s" and the Series Number ("snone" without one), then the description;
- ten hex digits of a SHA-256 of the series' folder (relative to the batch
  root) and its Series Instance UID (or the listing's selector, where images
  of one UID are several series): the same series gets the same name in
  every run, and two series get different names, whatever their headers say.

No patient name or ID appears unless asked for (``patient=True`` puts the
Patient ID, or else the name, first), since file names travel further than
files. Header texts are untrusted: each part keeps ASCII letters, digits and
``. + -``, accented letters folded to their base letters ("Schädel" ->
"Schadel"), and the letters and digits of other scripts as they are ("頭部")
where the file system's names are UTF-8; every other run of characters
becomes one ``-``. No part starts or ends with ``.`` or ``-``, dots never
repeat, and each part has a bounded length in bytes, so a name holds no path
separator, no ``..``, no control, format or shell-special character and
stays under 160 bytes.
"""
from __future__ import annotations

import hashlib
import re
import sys
import unicodedata
from typing import Any, Mapping, Optional

DIGEST_LENGTH = 10
# Longest kept part of each header text, in bytes of UTF-8.
LIMITS = {"patient": 32, "study_id": 16, "description": 48}
# Letters of any script are kept where names are UTF-8 on disk; elsewhere only
# ASCII ones, which every file system takes.
UNICODE = sys.getfilesystemencoding().lower().replace("-", "") == "utf8"

# Runs of ASCII characters that are not kept; characters beyond ASCII are
# sorted out before, one by one.
_OTHER = re.compile(r"[^A-Za-z0-9.+\-\u0080-\U0010ffff]+")
_DOTS = re.compile(r"\.{2,}")


def _fold(text: str, unicode: bool) -> str:
    """``text`` with the accents of Latin letters dropped (NFKD, so that
    ligatures, full-width and circled forms become plain letters too), and
    with the other characters beyond ASCII dropped too, except, when
    ``unicode``, the letters and digits of other scripts with their marks."""
    kept = []
    attached = False  # the last character kept is a letter beyond ASCII
    for char in unicodedata.normalize("NFKD", text):
        kind = unicodedata.category(char)[0]
        if char.isascii():
            kept.append(char)
            attached = False
        elif kind == "M" and attached:
            kept.append(char)  # a vowel sign or an accent of that script
        elif kind in "LN" and unicode:
            kept.append(char)
            attached = True
        else:
            attached = False
    return unicodedata.normalize("NFC", "".join(kept))


def clean(text: Optional[str], limit: int, unicode: Optional[bool] = None) -> str:
    """``text`` as a safe part of a file name, at most ``limit`` bytes of
    UTF-8; "" when nothing of it is safe. ``unicode``: keep letters beyond
    ASCII (default: :data:`UNICODE`)."""
    if not text:
        return ""
    folded = _fold(text, UNICODE if unicode is None else unicode)
    part = _DOTS.sub(".", _OTHER.sub("-", folded)).strip(".-")
    cut = part.encode("utf-8")[:limit].decode("utf-8", "ignore")
    return cut.strip(".-")


def digest(folder: str, series_uid: str) -> str:
    """The part of a name that keeps it unique: from the series' folder,
    relative to the batch root, and its UID."""
    key = f"{folder}\0{series_uid}".encode("utf-8", "surrogatepass")
    return hashlib.sha256(key).hexdigest()[:DIGEST_LENGTH]


def model_name(series: Mapping[str, Any], folder: str, extension: str,
               patient: bool = False, unicode: Optional[bool] = None) -> str:
    """The file name of a series' model. ``series`` is an entry of
    ``orvex.series(folder, identifying=True)``; ``folder`` is relative to the
    batch root; ``extension`` is e.g. "stl"; ``unicode`` as :func:`clean`
    takes it."""
    parts = []
    if patient:
        parts.append(clean(series.get("patient_id"), LIMITS["patient"], unicode) or
                     clean(series.get("patient_name"), LIMITS["patient"],
                           unicode) or
                     "nopatient")
    date = series.get("study_date") or ""
    study = date if re.fullmatch(r"[0-9]{8}", date) else "nodate"
    study_id = clean(series.get("study_id"), LIMITS["study_id"], unicode)
    parts.append(f"{study}-{study_id}" if study_id else study)
    number = series.get("number")
    # An int prints as digits and at most a minus: safe as it is.
    parts.append(f"s{number}" if isinstance(number, int) else "snone")
    description = clean(series.get("description"), LIMITS["description"],
                        unicode)
    if description:
        parts.append(description)
    parts.append(digest(folder, series.get("selector") or series.get("uid") or ""))
    return "_".join(parts) + "." + clean(extension, 8, False).lower()


def with_suffix(name: str, count: int) -> str:
    """The ``count``-th alternative of ``name`` ("a_b.stl" -> "a_b-2.stl"),
    for the rare case that two series still meet on one name."""
    stem, dot, extension = name.rpartition(".")
    return f"{stem}-{count}{dot}{extension}"
