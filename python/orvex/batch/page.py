"""A batch's results as one web page: ``OUT_DIR/index.html``.

One card per series of the manifest (its last line per series): the
preview picture beside the model (``OUT_DIR/previews/NAME.png``), the
study/series name, what was extracted, triangles, volume, closed, seconds
and a link to the model file; failed and skipped series with their reason;
folders that could not be listed. The cards sort by name, volume or time
(a small script inside the page). The page is rewritten whole, under a
temporary name renamed over it, as series finish, so it can be watched
during a long run (it reloads itself until the batch ends).

Everything the page shows is in it or beside it: no script, style, font or
picture from the network, which its content security policy forbids as
well. Header texts are untrusted: every text is escaped, control characters
dropped. No patient name or ID appears unless the batch was asked for them
in names (``patient_in_names``): cards are titled by the model's name (see
:mod:`orvex.naming`) or the series' number and description, and folder
paths, which archives often name after patients, are left out of cards and
messages.
"""
from __future__ import annotations

import base64
import datetime
import hashlib
import html
import os
import re
import secrets
import time
import urllib.parse
from typing import Any, Dict

from .manifest import Key, key

PAGE = "index.html"
PREVIEWS = "previews"
# Pixels a side of each view of a card's picture: four views side by side
# fill a card at the width a screen shows it.
PREVIEW_SIZE = 256
# The page is rewritten at most this share of the batch's time: a batch of
# thousands of series spends no more on its page than that.
WRITE_SHARE = 0.05

_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")

_SCRIPT = """
document.querySelectorAll('button[data-key]').forEach(function (button) {
  button.addEventListener('click', function () {
    var key = button.dataset.key, cards = document.getElementById('cards');
    var list = Array.prototype.slice.call(cards.children);
    list.sort(function (a, b) {
      var x = a.dataset[key], y = b.dataset[key];
      if (key === 'name') return x < y ? -1 : x > y ? 1 : 0;
      return parseFloat(y) - parseFloat(x);
    });
    list.forEach(function (card) { cards.appendChild(card); });
    document.querySelectorAll('button[data-key]').forEach(function (b) {
      b.setAttribute('aria-pressed', b === button ? 'true' : 'false');
    });
  });
});
"""
# Only this script may run: its hash is in the page's policy.
_SCRIPT_HASH = base64.b64encode(hashlib.sha256(_SCRIPT.encode()).digest()).decode()

_STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1em; background: #f4f5f7; color: #1d2128; }
header p { margin: .2em 0; }
.counts span { margin-right: 1.2em; }
button { margin-right: .4em; }
button[aria-pressed=true] { font-weight: bold; }
#cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(34em, 1fr));
         gap: 1em; margin-top: 1em; }
.card { background: #fff; border-radius: 6px; padding: .8em; border-left: 6px solid #3b8b4b; }
.card.failed { border-left-color: #b3261e; }
.card.skipped { border-left-color: #8a8f98; }
.card img { width: 100%; height: auto; display: block; background: #262a32; }
.card h2 { font-size: 1em; margin: .4em 0; overflow-wrap: anywhere; }
.card dl { display: grid; grid-template-columns: max-content 1fr; gap: 0 1em; margin: 0; }
.card dt { color: #5b616b; }
.card dd { margin: 0; }
.reason { color: #b3261e; overflow-wrap: anywhere; }
"""


def preview_name(model_name: str) -> str:
    """The picture of a model, relative to OUT_DIR."""
    stem = model_name.rpartition(".")[0] or model_name
    return f"{PREVIEWS}/{stem}.png"


def _text(value: Any) -> str:
    """Any value as text fit for the page: control characters dropped,
    markup escaped (quotes too, so it may stand in an attribute)."""
    return html.escape(_CONTROL.sub("", "" if value is None else str(value)),
                       quote=True)


def _grouped(number: float, digits: int = 0) -> str:
    return f"{number:,.{digits}f}"


def _extracted(report: Dict[str, Any]) -> str:
    if "iso" in report:
        row = report.get("table_row")
        return f"iso-value {report['iso']:g} HU" + (f" ({row})" if row else "")
    lower, upper = report["range"]
    preset = report.get("preset")
    return (f"{preset} preset " if preset else "range ") + f"{lower:g}..{upper:g} HU"


class Page:
    """The page of a batch writing into ``out_dir``: ``previous`` is the
    manifest's last record per series before this run (see
    ``orvex.batch.read_manifest``); :meth:`add` takes each record this run
    appends, :meth:`finish` the end of the run."""

    def __init__(self, out_dir: str, root: str,
                 previous: Dict[Key, Dict[str, Any]],
                 patient_in_names: bool = False) -> None:
        self.out_dir = out_dir
        self.root = root
        self.patient_in_names = patient_in_names
        self.records = dict(previous)
        self.started = time.monotonic()
        self.writing = 0.0  # seconds spent writing the page so far
        os.makedirs(os.path.join(out_dir, PREVIEWS), exist_ok=True)
        self.write(final=False)
        self.writing = 0.0  # the first series' card is shown at once

    def preview_path(self, model_name: str) -> str:
        return os.path.join(self.out_dir, preview_name(model_name))

    def add(self, record: Dict[str, Any]) -> None:
        self.records[key(record)] = record
        spent = time.monotonic() - self.started
        if self.writing <= WRITE_SHARE * spent:
            self.write(final=False)

    def finish(self, interrupted: bool = False) -> None:
        self.write(final=True, interrupted=interrupted)

    # ------------------------------------------------------------------ HTML

    def _reason(self, record: Dict[str, Any]) -> str:
        error = record.get("error") or {}
        message = str(error.get("message", ""))
        if not self.patient_in_names:
            # The library names the folders it read; those may name patients.
            folder = os.path.normpath(os.path.join(self.root, record["folder"]))
            for path in sorted({folder, self.root}, key=len, reverse=True):
                message = message.replace(path, "(folder)")
        status = error.get("status")
        return _text(f"{status}: {message}" if status else message)

    @staticmethod
    def _series(record: Dict[str, Any]) -> str:
        """The series' number and description, as its headers give them."""
        number = record.get("series_number")
        text = f"series {number}" if number is not None else "series"
        return text + (f": {record['description']}" if record.get("description") else "")

    def _title(self, record: Dict[str, Any]) -> str:
        if record.get("output"):
            return record["output"].rpartition(".")[0]
        return self._series(record)

    def _card(self, record: Dict[str, Any]) -> str:
        status = record.get("status") or "failed"
        report = record.get("report") or {}
        listing = record.get("series_uid") is None
        title = "a folder that could not be listed" if listing else self._title(record)
        seconds = record.get("seconds") or 0
        volume = report.get("volume_mm3", -1) if status == "ok" else -1
        rows = []
        if self.patient_in_names:
            rows.append(("folder", _text(record["folder"])))
        if record.get("series_uid"):
            rows.append(("UID", _text(record["series_uid"])))
        image = ""
        if status == "ok":
            picture = preview_name(record["output"])
            if os.path.isfile(os.path.join(self.out_dir, picture)):
                link = urllib.parse.quote(picture)
                image = (f'<a href="{link}"><img src="{link}" alt="preview of '
                         f'{_text(title)}"></a>')
            else:
                image = "<p>no preview</p>"
            model = urllib.parse.quote(record["output"])
            rows += [("series", _text(self._series(record))),
                     ("extracted", _text(_extracted(report))),
                     ("triangles", _grouped(report["triangles"])),
                     ("volume", f"{_grouped(report['volume_mm3'])} mm&sup3; "
                                f"({_grouped(report['volume_mm3'] / 1000, 1)} cm&sup3;)"),
                     ("closed", "yes" if report.get("closed") else "no"),
                     ("seconds", f"{seconds:.2f}"),
                     ("model", f'<a href="{model}">{_text(record["output"])}</a>')]
        else:
            if not listing:
                rows.append(("series", _text(self._series(record))))
            rows.append(("reason", f'<span class="reason">{self._reason(record)}</span>'))
            if record.get("seconds") is not None:
                rows.append(("seconds", f"{seconds:.2f}"))
        details = "".join(f"<dt>{k}</dt><dd>{v}</dd>" for k, v in rows)
        return (f'<article class="card {_text(status)}" data-status="{_text(status)}" '
                f'data-name="{_text(title.casefold())}" data-volume="{volume}" '
                f'data-seconds="{seconds}">{image}<h2>{_text(title)}</h2>'
                f"<dl>{details}</dl></article>")

    def _html(self, final: bool, interrupted: bool) -> str:
        records = sorted(self.records.values(),
                         key=lambda r: (r.get("status") == "ok",
                                        self._title(r).casefold()))
        counts = {"ok": 0, "failed": 0, "skipped": 0}
        for record in records:
            status = record.get("status")
            counts[status if status in counts else "failed"] += 1
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
        state = ("stopped before the end" if interrupted else "finished" if final
                 else "running: this page reloads itself")
        refresh = "" if final else '<meta http-equiv="refresh" content="10">'
        policy = ("default-src 'none'; img-src 'self' file:; style-src 'unsafe-inline'; "
                  f"script-src 'sha256-{_SCRIPT_HASH}'")
        cards = "\n".join(self._card(r) for r in records)
        return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="{policy}">
<meta name="viewport" content="width=device-width, initial-scale=1">
{refresh}<title>Orvex batch: {len(records)} series</title>
<style>{_STYLE}</style></head>
<body><header><h1>Orvex batch</h1>
<p class="counts"><span>series <b id="count-series">{len(records)}</b></span>
<span>converted <b id="count-ok">{counts['ok']}</b></span>
<span>failed <b id="count-failed">{counts['failed']}</b></span>
<span>skipped <b id="count-skipped">{counts['skipped']}</b></span></p>
<p>{_text(state)}; updated {now}. Models and previews lie beside this page;
the manifest is <a href="manifest.jsonl">manifest.jsonl</a>.</p>
<p>Sort by <button data-key="name">name</button><button data-key="volume">volume</button><button data-key="seconds">time</button></p>
</header>
<main id="cards">
{cards}
</main>
<script>{_SCRIPT}</script>
</body></html>
"""

    def write(self, final: bool, interrupted: bool = False) -> None:
        start = time.monotonic()
        text = self._html(final, interrupted)
        # Made as the models are (0666 under the umask), beside the page.
        temporary = os.path.join(self.out_dir, f".index-{os.getpid()}-{secrets.token_hex(6)}.html")
        handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            with os.fdopen(handle, "w", encoding="utf-8") as file:
                file.write(text)
            os.replace(temporary, os.path.join(self.out_dir, PAGE))
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise
        self.writing += time.monotonic() - start

