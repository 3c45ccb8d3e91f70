"""The models' names in OUT_DIR: each series' own (see :mod:`orvex.naming`),
kept apart from every other series' without regard to case (file systems
that ignore it would put two models in one file), the names of the
manifest's lines staying with their series."""
from __future__ import annotations

import os
from typing import Any, Dict, Tuple

from .. import naming
from .gather import selector
from .manifest import Key


class Names:
    """The names of one run into ``out_dir``; ``previous`` is the manifest's
    last line per series (see :func:`manifest.read_manifest`)."""

    def __init__(self, out_dir: str, extension: str, patient: bool,
                 previous: Dict[Key, Dict[str, Any]]) -> None:
        self.out_dir = out_dir
        self.extension = extension
        self.patient = patient
        self.claimed: Dict[str, Tuple[str, str]] = {}  # casefolded -> series
        for (folder, chosen), record in previous.items():
            if record.get("output") and chosen is not None:
                self.claimed[record["output"].casefold()] = (folder, chosen)

    def name(self, folder: str, entry: Dict[str, Any]) -> str:
        """The model's name of the series ``entry`` lists in ``folder``
        (relative to ROOT): the same in every run."""
        name = naming.model_name(entry, folder, self.extension, self.patient)
        series = (folder, selector(entry))
        candidate, count = name, 1
        while self.claimed.setdefault(candidate.casefold(), series) != series:
            count += 1
            candidate = naming.with_suffix(name, count)
        # The model must stay in OUT_DIR whatever the headers said.
        if (os.path.dirname(os.path.join(self.out_dir, candidate)) != self.out_dir
                or candidate.startswith(".")):
            raise RuntimeError(f"unsafe model name {candidate!r}")
        return candidate
