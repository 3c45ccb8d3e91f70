"""A batch's progress on a terminal: one line redrawn in place, a bar and
the counts of the series done."""
from __future__ import annotations

import time
from typing import Dict, Optional, TextIO

# The fewest seconds between two drawings of the bar, unless forced.
REDRAW_INTERVAL = 0.1


class Bar:
    """The bar on ``stream``; with None, nothing is drawn."""

    WIDTH = 30

    def __init__(self, stream: Optional[TextIO]) -> None:
        self.stream = stream
        self.drawn = 0.0
        self.shown = False

    def draw(self, counts: Dict[str, int], force: bool = False) -> None:
        if self.stream is None:
            return
        now = time.monotonic()
        if not force and now - self.drawn < REDRAW_INTERVAL:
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
