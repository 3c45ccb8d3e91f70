"""The batch's page, OUT_DIR/index.html: every series of the manifest with
its preview or its reason, counts that match the manifest, header texts
escaped, no patient names, nothing from the network; opened in a real
browser (headless Chromium), where every preview must load and the cards
sort."""
from __future__ import annotations

import base64
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from orvex import batch
from orvex.batch import page
from conftest import write_series

HOSTILE = '<script>alert(1)</script><img src=x onerror=alert(2)> "q" & \x1b[31m'
PATIENT = {"PatientName": "Doe^Jane", "PatientID": "ID0001"}


@pytest.fixture(scope="module")
def batch_out(tmp_path_factory):
    """A batch over two good series (one with a hostile description), a
    damaged one and a one-slice one, run twice: the second run converts
    only the failed one again."""
    root = tmp_path_factory.mktemp("archive") / "tree"
    write_series(root / "Doe_Jane/good", number=2, seed=2,
                 headers=dict(PATIENT, SeriesDescription=HOSTILE))
    write_series(root / "Doe_Jane/other", number=3, seed=3, slices=12,
                 headers=PATIENT)
    damaged = write_series(root / "Doe_Jane/damaged", number=4, seed=4)
    os.truncate(damaged / "slice0004.dcm", 1500)
    write_series(root / "Doe_Jane/scout", number=5, seed=5, slices=1)
    out = tmp_path_factory.mktemp("out") / "out"
    for _ in range(2):
        batch.run(root, out, jobs=2, progress=False, log=io.StringIO())
    return root, out


def latest_records(out: Path):
    return list(batch.read_manifest(str(out / batch.MANIFEST)).values())


def test_the_page_holds_every_series_escaped_and_nothing_from_afar(batch_out):
    root, out = batch_out
    text = (out / page.PAGE).read_text(encoding="utf-8")
    records = latest_records(out)
    statuses = [r["status"] for r in records]
    assert sorted(statuses) == ["failed", "ok", "ok", "skipped"]
    for status, key in (("ok", "ok"), ("failed", "failed"), ("skipped", "skipped")):
        assert f'id="count-{key}">{statuses.count(status)}<' in text
    assert f'id="count-series">{len(records)}<' in text
    assert text.count('<article class="card') == len(records)
    # Each good series' preview beside the page, and its model linked.
    sources = re.findall(r'<img src="([^"]+)"', text)
    assert len(sources) == 2
    for record in records:
        if record["status"] == "ok":
            assert f'src="{page.preview_name(record["output"])}"' in text
            assert f'href="{record["output"]}"' in text
    assert all((out / s).is_file() for s in sources)
    # Nothing from elsewhere, and a policy that forbids it.
    assert not re.search(r'(src|href)="(?!previews/|[^":/]+")', text)
    assert "default-src 'none'" in text
    # Header texts cannot make markup, and no patient name shows.
    assert "<script>alert" not in text and "<img src=x" not in text
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in text and "\x1b" not in text
    for name in ("Doe", "Jane", "ID0001", str(root)):
        assert name not in text
    assert "not a volume" in text and "could not be read whole" in text
    assert "finished" in text and 'http-equiv="refresh"' not in text


def test_patient_in_names_shows_folders_and_a_card_appears_as_its_series_ends(
        tmp_path):
    record = {"folder": "Doe_Jane/good", "series_uid": "1.2.3",
              "series_number": 2, "description": "Thorax",
              "output": "20240101_s2_Thorax_0123456789.stl", "status": "failed",
              "error": {"status": "series", "message":
                        f"no readable DICOM series in {tmp_path / 'tree' / 'Doe_Jane' / 'good'}"},
              "seconds": 1.5}
    for patient_in_names in (False, True):
        out = tmp_path / f"out-{patient_in_names}"
        watched = page.Page(str(out), str(tmp_path / "tree"), {}, patient_in_names)
        assert "reloads itself" in (out / page.PAGE).read_text()
        watched.add(record)
        text = (out / page.PAGE).read_text()
        assert 'id="count-failed">1<' in text
        assert ("Doe_Jane" in text) == patient_in_names
        assert ("in (folder)" in text) != patient_in_names
        watched.finish()
        assert 'http-equiv="refresh"' not in (out / page.PAGE).read_text()
        assert not [p for p in out.iterdir() if p.name.startswith(".")]


def chromium_command(profile: Path):
    browser = shutil.which("chromium")
    if browser is None:
        pytest.skip("no chromium on PATH (scripts/setup installs it)")
    command = [browser, "--headless", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}"]
    if os.geteuid() == 0:  # Chromium's sandbox refuses to start as root
        command.append("--no-sandbox")
    return command


# Run in the browser once the page and its pictures have loaded; what it
# finds goes into the page, which --dump-dom prints.
CHECK = """
window.addEventListener('load', function () {
  var images = Array.prototype.slice.call(document.querySelectorAll('.card img'));
  var count = function (id) { return +document.getElementById(id).textContent; };
  var found = {
    cards: document.querySelectorAll('.card').length, images: images.length,
    loaded: images.filter(function (i) { return i.complete && i.naturalWidth > 0; }).length,
    counts: {series: count('count-series'), ok: count('count-ok'),
             failed: count('count-failed'), skipped: count('count-skipped')}};
  document.querySelector('button[data-key=volume]').click();
  found.volumes = Array.prototype.map.call(document.querySelectorAll('.card'),
                                           function (c) { return +c.dataset.volume; });
  var out = document.createElement('pre');
  out.id = 'orvex-check';
  out.textContent = JSON.stringify(found);
  document.body.appendChild(out);
});
"""


def test_the_page_in_a_browser_loads_every_preview_and_sorts(batch_out,
                                                             tmp_path):
    _, out = batch_out
    command = chromium_command(tmp_path / "profile")
    # A copy of the page with the check, which the page's policy must let
    # run beside the page's own script; the pictures are those of the page.
    text = (out / page.PAGE).read_text(encoding="utf-8")
    digest = base64.b64encode(hashlib.sha256(CHECK.encode()).digest()).decode()
    text = text.replace("script-src ", f"script-src 'sha256-{digest}' ", 1)
    text = text.replace("</body>", f"<script>{CHECK}</script></body>", 1)
    check = out / "check.html"
    check.write_text(text, encoding="utf-8")
    try:
        done = subprocess.run(command + ["--virtual-time-budget=10000", "--dump-dom",
                                         check.as_uri()],
                              capture_output=True, encoding="utf-8",
                              errors="replace", timeout=120)
    finally:
        check.unlink()
    found = re.search(r'<pre id="orvex-check">(.*?)</pre>', done.stdout)
    assert found, f"the check did not run: {done.stderr[-2000:]}"
    result = json.loads(found.group(1).replace("&quot;", '"'))
    records = latest_records(out)
    statuses = [r["status"] for r in records]
    assert result["counts"] == {"series": len(records), "ok": statuses.count("ok"),
                                "failed": statuses.count("failed"),
                                "skipped": statuses.count("skipped")}
    assert result["cards"] == len(records)
    assert result["images"] == statuses.count("ok") == result["loaded"]
    assert result["volumes"] == sorted(result["volumes"], reverse=True)

    shot = tmp_path / "page.png"
    subprocess.run(command + ["--window-size=1280,1600", f"--screenshot={shot}",
                              (out / page.PAGE).as_uri()],
                   capture_output=True, timeout=120)
    assert shot.is_file() and shot.stat().st_size > 10000
    print(f"screenshot of the page: {shot}")
