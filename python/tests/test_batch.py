"""Batch conversion over a generated archive: a PACS-style export of several
patients, a CD image with its DICOMDIR, a flat folder of two series, a series
split over two folders, hostile header texts, a damaged series and files that
are not images. One model per good series, a manifest, resumption, crash isolation,
and the same on a two-worker Dask cluster."""
from __future__ import annotations

import hashlib
import io
import json
import os
import pty
import re
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import orvex
from orvex import _worker, batch, naming
from orvex.batch import page
from conftest import TOOL, set_headers, write_cd_image, write_series

SAFE = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*\.stl")
# Texts of the patients' headers that no file name may show.
PATIENT_TEXTS = ["Doe", "Jane", "ID0001", "Brien", "ID-0002", "Cdpatient"]


def snapshot(folder: Path):
    """Every file under ``folder`` with its size and modification time."""
    return {str(p.relative_to(folder)): (p.stat().st_size, p.stat().st_mtime_ns)
            for p in folder.rglob("*") if p.is_file()}


@pytest.fixture(scope="module")
def archive(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("archive") / "root"
    jane = {"PatientName": "Doe^Jane", "PatientID": "ID0001",
            "StudyDate": "20240131", "StudyID": "4711",
            "StudyInstanceUID": "1.2.826.0.1.3680043.8.498.1"}
    write_series(root / "export/PAT001/ST1/SE2", number=2, seed=2,
                 headers=dict(jane, SeriesDescription="Thorax 1.0 B31f"))
    write_series(root / "export/PAT001/ST1/SE3", number=3, seed=3,
                 headers=dict(jane, SeriesDescription="../../../etc/passwd"))
    write_series(root / "export/PAT002/ST1/SE1", number=1, seed=4, headers={
        "PatientName": "O'Brien^Séan/../../x", "PatientID": "../ID/0002",
        "StudyDate": "2023-05-06", "StudyID": "$(reboot)",
        "SeriesDescription": "\x1b[31m;rm -rf ~;`id`|&<>*?\n" + "x" * 200})
    damaged = write_series(root / "export/PAT003/ST1/SE1", number=1, seed=5)
    os.truncate(damaged / "slice0004.dcm", 1500)
    (root / "export/notes.txt").write_text("not an image\n")
    (root / "export/PAT001/ST1/SE2/report.pdf").write_bytes(b"%PDF-1.4\n")

    staging = tmp_path_factory.mktemp("staging")
    write_cd_image(root / "cd", [write_series(staging / "cd", seed=6)], {
        "PatientName": "Cdpatient^X", "PatientID": "Cdpatient",
        "StudyDate": "20220101", "StudyTime": "120000", "StudyID": "1",
        "SeriesDescription": "CON"})
    write_series(root / "flat", number=5, seed=7, prefix="a",
                 headers={"SeriesDescription": "same"})
    write_series(root / "flat", number=5, seed=8, prefix="b",
                 headers={"SeriesDescription": "same"})
    # A long series split over two folders, as exports and CDs do; the whole
    # one beside the archive, to compare with.
    split(write_series(root.parent / "whole", number=8, seed=10, slices=12),
          root / "split", ["part1", "part2"], 7)
    return root


GOOD_SERIES = 7  # the damaged one aside


def read_manifest(out: Path):
    return [json.loads(line) for line in
            (out / batch.MANIFEST).read_text().splitlines()]


def run(root, out, **kwargs):
    return batch.run(root, out, progress=False, log=io.StringIO(), **kwargs)


@pytest.fixture(scope="module")
def first_run(archive, tmp_path_factory):
    out = tmp_path_factory.mktemp("models") / "out"
    before = snapshot(archive)
    summary = run(archive, out, jobs=2)
    assert snapshot(archive) == before  # nothing written into the archive
    return out, summary


def test_one_model_per_good_series_and_the_damaged_one_failed(archive,
                                                             first_run):
    out, summary = first_run
    assert (summary["series"], summary["converted"], summary["failed"],
            summary["unchanged"], summary["folders_failed"]) == (8, 7, 1, 0, 0)
    records = read_manifest(out)
    assert len(records) == 8
    failed = [r for r in records if r["status"] != "ok"]
    assert [(r["folder"], r["error"]["status"], r["output"]) for r in failed] == [
        ("export/PAT003/ST1/SE1", "series", None)]
    good = [r for r in records if r["status"] == "ok"]
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [batch.MANIFEST, page.PAGE, page.PREVIEWS] + [r["output"] for r in good])
    assert sorted(p.name for p in (out / page.PREVIEWS).iterdir()) == sorted(
        Path(page.preview_name(r["output"])).name for r in good)
    assert all((out / r["output"]).is_file() for r in good)
    assert len({r["output"] for r in good}) == GOOD_SERIES
    assert {r["folder"] for r in good} == {
        "export/PAT001/ST1/SE2", "export/PAT001/ST1/SE3",
        "export/PAT002/ST1/SE1", "cd/PT000000/ST000000/SE000000", "flat",
        "split/part1"}
    # The split series is one, recorded once with both its folders.
    assert [r["folders"] for r in records if r["folder"].startswith("split")] == [
        ["split/part1", "split/part2"]]
    for record in records:
        assert set(record) >= {"folder", "series_uid", "output", "status",
                               "report", "error", "seconds", "fingerprint",
                               "options", "finished"}
        if record["status"] == "ok":
            assert record["report"]["triangles"] > 0 and record["error"] is None
            assert record["seconds"] > 0


def test_names_are_safe_and_hold_no_patient(first_run):
    out, _ = first_run
    names = [r["output"] for r in read_manifest(out) if r["output"]]
    for name in names:
        assert SAFE.fullmatch(name), name
        assert not any(text.casefold() in name.casefold()
                       for text in PATIENT_TEXTS), name
    assert any(n.startswith("20240131-4711_s2_Thorax-1.0-B31f_") for n in names)
    assert any(n.startswith("20240131-4711_s3_etc-passwd_") for n in names)
    # The two alike in one folder get names of their own.
    assert len([n for n in names if "_s5_same_" in n]) == 2


def test_names_from_headers_beyond_ascii(tmp_path):
    root, out = tmp_path / "root", tmp_path / "out"
    write_series(root / "a", headers={"SeriesDescription": "Ünïcödé 日本語",
                                      "StudyID": "Schädel"})
    summary = run(root, out)
    [record] = summary["records"]
    expected = "Unicode-日本語" if naming.UNICODE else "Unicode"
    assert record["output"].startswith(
        f"nodate-Schadel_s1_{expected}_"), record["output"]
    assert (out / record["output"]).stat().st_size == record["output_bytes"]


def test_models_are_what_a_single_conversion_writes(archive, first_run,
                                                    tmp_path):
    out, _ = first_run
    for record in read_manifest(out):
        if record["status"] == "ok":
            single = tmp_path / "single.stl"
            # The split series gives the model of the whole one.
            folder = (archive.parent / "whole" if len(record["folders"]) > 1
                      else archive / record["folder"])
            report = orvex.convert(folder, single, series=record["series_uid"])
            assert single.read_bytes() == (out / record["output"]).read_bytes()
            assert report["triangles"] == record["report"]["triangles"]


def test_a_second_run_converts_nothing_new_and_retries_the_failed(
        archive, first_run, tmp_path):
    first, _ = first_run
    out = tmp_path / "out"
    shutil.copytree(first, out)
    models = snapshot(out)
    summary = run(archive, out, jobs=2)
    assert (summary["converted"], summary["unchanged"], summary["failed"]) == (
        0, GOOD_SERIES, 1)
    records = read_manifest(out)
    assert len(records) == 9 and records[-1]["folder"] == "export/PAT003/ST1/SE1"
    after = snapshot(out)
    # Every run writes its manifest's lines and the page anew.
    assert {k: v for k, v in after.items() if k not in (batch.MANIFEST, page.PAGE)} == {
        k: v for k, v in models.items() if k not in (batch.MANIFEST, page.PAGE)}

    # A deleted model is made again, and only it.
    gone = next(r for r in records if r["folder"] == "cd/PT000000/ST000000/SE000000")
    content = (out / gone["output"]).read_bytes()
    (out / gone["output"]).unlink()
    summary = run(archive, out, jobs=2)
    assert (summary["converted"], summary["unchanged"]) == (1, GOOD_SERIES - 1)
    assert [r["output"] for r in summary["records"] if r["status"] == "ok"] == [
        gone["output"]]
    assert (out / gone["output"]).read_bytes() == content

    # A model cut short (empty, or one byte less with its time kept), or of a
    # record that does not say its size, is made again; one only touched
    # (copied without its time) is not.
    ok = [r for r in read_manifest(out) if r["status"] == "ok"]
    latest = {r["output"]: r for r in ok}
    names = sorted(latest)
    (out / names[0]).write_bytes(b"")
    cut = out / names[1]
    stat = cut.stat()
    os.truncate(cut, stat.st_size - 1)
    os.utime(cut, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    os.utime(out / names[2], ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
    with open(out / batch.MANIFEST, "a") as manifest:
        manifest.write(json.dumps({**latest[names[3]], "output_bytes": None,
                                   "output_sha256": None}) + "\n")
    summary = run(archive, out, jobs=2)
    remade = [r for r in summary["records"] if r["status"] == "ok"]
    assert sorted(r["output"] for r in remade) == [names[0], names[1], names[3]]
    for record in remade:
        model = out / record["output"]
        assert record["output_bytes"] == model.stat().st_size > 0
        assert record["output_sha256"] == hashlib.sha256(
            model.read_bytes()).hexdigest()

    # A touched file changes its folder: both series of it are made again,
    # and a series of it and another folder.
    touched = [archive / "flat/a0003.dcm", archive / "split/part2/slice0010.dcm"]
    stats = [path.stat() for path in touched]
    try:
        for path, stat in zip(touched, stats):
            os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
        summary = run(archive, out, jobs=2)
    finally:
        for path, stat in zip(touched, stats):
            os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    converted = [r["folder"] for r in summary["records"] if r["status"] == "ok"]
    assert sorted(converted) == ["flat", "flat", "split/part1"]

    # Other options make every model again; a stopped run's half line is
    # passed over.
    with open(out / batch.MANIFEST, "a") as manifest:
        manifest.write('{"folder": "flat", "series_')
    summary = run(archive, out, jobs=2, iso=300)
    assert (summary["converted"], summary["unchanged"]) == (GOOD_SERIES, 0)
    assert all(r["options"]["iso"] == 300 for r in summary["records"])
    unreadable = []
    for line in (out / batch.MANIFEST).read_text().splitlines():
        try:
            json.loads(line)
        except ValueError:
            unreadable.append(line)
    assert unreadable == ['{"folder": "flat", "series_']


def test_output_inside_the_archive_is_not_walked(archive, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(archive / "flat", root / "flat")
    summary = run(root, root / "models", jobs=1)
    assert summary["converted"] == 2
    summary = run(root, root / "models", jobs=1)
    assert (summary["series"], summary["unchanged"]) == (2, 2)


def normalised(records):
    """A manifest without what varies between runs: times and order."""
    rows = []
    for record in records:
        record = dict(record, seconds=None, finished=None, output_mtime_ns=None)
        if record.get("report"):
            record["report"] = dict(record["report"], seconds=None)
        rows.append(record)
    return sorted(rows, key=lambda r: (r["folder"], r["series_uid"] or ""))


def tool_environment():
    return dict(os.environ, ORVEX_PYTHON=sys.executable)


@pytest.fixture(scope="module")
def dask_cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1,
                                  processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster:
        yield cluster


def test_the_same_batch_on_a_two_worker_dask_cluster(archive, first_run,
                                                     dask_cluster, tmp_path):
    import distributed
    local, _ = first_run
    out = tmp_path / "dask"
    done = subprocess.run(
        [str(TOOL), "batch", str(archive), str(out), "--dask",
         dask_cluster.scheduler_address, "--quiet"],
        capture_output=True, text=True, env=tool_environment())
    assert done.returncode == 1, done.stderr  # the damaged series
    assert "export/PAT003/ST1/SE1" in done.stderr
    with distributed.Client(dask_cluster) as client:
        summary = batch.run(archive, out, dask=client, progress=False,
                            log=io.StringIO())
        assert (summary["converted"], summary["unchanged"]) == (0, GOOD_SERIES)
    records = read_manifest(out)[:8]
    assert normalised(records) == normalised(read_manifest(local)[:8])
    for record in records:
        if record["output"]:
            assert ((out / record["output"]).read_bytes() ==
                    (local / record["output"]).read_bytes())


def test_small_series_in_shared_dask_tasks_give_the_same_models(dask_cluster,
                                                                tmp_path):
    import distributed
    root = tmp_path / "root"
    for index in range(12):  # two to a task on two workers
        write_series(root / f"s{index:02d}", seed=40 + index)
    run(root, tmp_path / "local", jobs=2)
    with distributed.Client(dask_cluster) as client:
        run(root, tmp_path / "dask", dask=client)
    records = read_manifest(tmp_path / "dask")
    assert normalised(records) == normalised(read_manifest(tmp_path / "local"))
    for record in records:
        assert ((tmp_path / "dask" / record["output"]).read_bytes() ==
                (tmp_path / "local" / record["output"]).read_bytes())


# A worker that crashes or hangs where a folder holds a marker file, and
# otherwise does the real work.
FAULTY_WORKER = textwrap.dedent("""\
    import json, os, signal, sys, time
    from orvex import _worker
    def marked(folder, marker):
        return os.path.exists(os.path.join(folder, marker))
    for line in sys.stdin:
        request = json.loads(line)
        if request["task"] == "list":
            for folder in request["folders"]:
                if marked(folder, "CRASH-LISTING"):
                    os.kill(os.getpid(), signal.SIGSEGV)
                _worker._list({"folders": [folder]})
        else:
            if marked(request["folder"], "CRASH"):
                sys.stderr.write("about to fail\\n")
                sys.stderr.flush()
                os.kill(os.getpid(), signal.SIGSEGV)
            if marked(request["folder"], "HANG"):
                time.sleep(600)
            if marked(request["folder"], "EXIT"):
                sys.exit(3)
            _worker._convert(request)
        _worker._emit({"done": True})
    """)


@pytest.fixture(scope="module")
def faulty(tmp_path_factory):
    base = tmp_path_factory.mktemp("faulty")
    root = base / "root"
    for name, marker in [("a-good", None), ("b-crash", "CRASH"),
                         ("c-hang", "HANG"), ("d-list", "CRASH-LISTING"),
                         ("e-exit", "EXIT"), ("f-good", None)]:
        write_series(root / name, seed=len(name))
        if marker:
            (root / name / marker).write_text("")
    worker = base / "faulty_worker.py"
    worker.write_text(FAULTY_WORKER)
    return root, [sys.executable, str(worker)]


@pytest.mark.parametrize("tasks_per_process", [1, 20])
def test_a_crashing_or_hanging_series_fails_alone(faulty, tmp_path,
                                                  tasks_per_process):
    root, worker = faulty
    log = io.StringIO()
    summary = batch.run(root, tmp_path / "out", jobs=2, timeout=10,
                        worker=worker, tasks_per_process=tasks_per_process,
                        progress=False, log=log)
    records = {r["folder"]: r for r in read_manifest(tmp_path / "out")}
    assert {f: r["status"] for f, r in records.items()} == {
        "a-good": "ok", "b-crash": "failed", "c-hang": "failed",
        "d-list": "failed", "e-exit": "failed", "f-good": "ok"}
    assert records["b-crash"]["error"]["status"] == "crashed"
    assert "SIGSEGV" in records["b-crash"]["error"]["message"]
    assert "about to fail" in records["b-crash"]["error"]["message"]
    assert records["c-hang"]["error"]["status"] == "timeout"
    assert records["d-list"]["series_uid"] is None
    assert "SIGSEGV" in records["d-list"]["error"]["message"]
    assert "status 3" in records["e-exit"]["error"]["message"]
    assert (summary["converted"], summary["failed"],
            summary["folders_failed"]) == (2, 3, 1)
    assert log.getvalue().count("orvex: failed:") == 4


def test_listing_goes_on_after_a_folder_that_crashed_it(faulty):
    root, worker = faulty
    folders = [str(root / f) for f in ("a-good", "d-list", "f-good")]
    results = batch.list_folders({"folders": folders, "worker": worker})
    assert [r["folder"] for r in results] == folders
    assert [("series" in r, "error" in r) for r in results] == [
        (True, False), (False, True), (True, False)]
    assert results[1]["error"]["status"] == "crashed"


# A worker whose conversions take a second or two (each progress call
# waits), and which says in the folder it is given when one begins;
# otherwise the real one.
SLOW_WORKER = textwrap.dedent("""\
    import os, sys, time
    import orvex
    from orvex import _worker
    convert = orvex.convert
    def slow(*args, progress=None, **kwargs):
        mark = os.path.join(sys.argv[1], f"{os.getpid()}-{time.monotonic()}")
        open(mark, "w").close()
        def slowly(fraction, stage):
            time.sleep(0.03)
            return progress and progress(fraction, stage)
        return convert(*args, progress=slowly, **kwargs)
    orvex.convert = slow
    sys.exit(_worker.main())
    """)


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def kill_mid_conversion(tmp_path, call: str, series: int = 4, begun: int = 2):
    """Runs ``call`` (a batch.run of ROOT into OUT with the slow worker) over
    ``series`` series in a process of its own and kills it with SIGKILL once
    ``begun`` conversions have begun; returns OUT, the workers' ids and the
    seconds until the last of them ended."""
    root, out, marks = tmp_path / "root", tmp_path / "out", tmp_path / "marks"
    marks.mkdir()
    for index in range(series):
        write_series(root / f"s{index:02d}", seed=20 + index)
    worker = tmp_path / "slow_worker.py"
    worker.write_text(SLOW_WORKER)
    script = (f"import sys; from orvex import batch; ROOT, OUT = sys.argv[1:3]; "
              f"WORKER = [sys.executable, *sys.argv[3:]]; {call}")
    process = subprocess.Popen(
        [sys.executable, "-c", script, str(root), str(out), str(worker),
         str(marks)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while len(list(marks.iterdir())) < begun and time.monotonic() < deadline:
        time.sleep(0.02)
    process.kill()
    process.wait()
    killed = time.monotonic()
    workers = {int(p.name.partition("-")[0]) for p in marks.iterdir()}
    assert len(workers) >= 2
    while any(map(alive, workers)) and time.monotonic() < killed + 10:
        time.sleep(0.02)
    return out, workers, time.monotonic() - killed


def assert_every_model_recorded(out: Path) -> None:
    """Beside the manifest and the page, only recorded models and their
    previews."""
    recorded = {r["output"] for r in read_manifest(out) if r["status"] == "ok"}
    assert {p.name for p in out.iterdir()} <= recorded | {
        batch.MANIFEST, page.PAGE, page.PREVIEWS}
    pictures = {page.preview_name(name) for name in recorded}
    assert {f"{page.PREVIEWS}/{p.name}"
            for p in (out / page.PREVIEWS).glob("*")} <= pictures


def test_the_workers_end_with_a_killed_batch_and_leave_no_model(tmp_path):
    out, workers, seconds = kill_mid_conversion(
        tmp_path, "batch.run(ROOT, OUT, jobs=2, worker=WORKER, progress=False)")
    assert_every_model_recorded(out)
    assert not any(map(alive, workers))
    assert seconds < _worker.ORPHAN_GRACE, seconds


def test_a_killed_batch_leaves_no_model_on_a_dask_cluster(dask_cluster,
                                                          tmp_path):
    # The cluster's workers go on; the tasks of the batch are cancelled, each
    # of two series here, killed in its second.
    import distributed
    out, workers, seconds = kill_mid_conversion(
        tmp_path, f"batch.run(ROOT, OUT, dask={dask_cluster.scheduler_address!r}, "
                  f"worker=WORKER, progress=False)", series=12, begun=4)
    with distributed.Client(dask_cluster) as client:  # the tasks' ends
        deadline = time.monotonic() + 10
        while any(client.run(lambda dask_worker: len(
                dask_worker.state.executing)).values()):
            assert time.monotonic() < deadline
            time.sleep(0.02)
    assert_every_model_recorded(out)
    assert not any(map(alive, workers))
    assert seconds < _worker.ORPHAN_GRACE + batch.WANTED_INTERVAL, seconds


def run_in_terminal(arguments, env):
    """Runs a command with a terminal as its standard error and output;
    returns what the terminal showed and the exit status."""
    main, secondary = pty.openpty()
    process = subprocess.Popen(arguments, stdout=secondary, stderr=secondary,
                               env=env)
    os.close(secondary)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal closed with the process
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    return shown.decode(errors="replace"), process.wait()


def test_a_bar_with_counts_on_a_terminal_only(archive, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(archive / "flat", root / "flat")
    shown, status = run_in_terminal(
        [str(TOOL), "batch", str(root), str(tmp_path / "out"), "--jobs", "2"],
        tool_environment())
    assert status == 0, shown
    assert re.search(r"\[#{30}\] 2/2 series: 2 converted, 0 unchanged, 0 skipped, "
                     r"0 failed",
                     shown), shown
    assert "2 series in 1 folder: 2 converted" in shown
    done = subprocess.run([str(TOOL), "batch", str(root), str(tmp_path / "out")],
                          capture_output=True, text=True, env=tool_environment())
    assert done.returncode == 0 and "\r" not in done.stderr + done.stdout
    assert "2 unchanged" in done.stdout


@pytest.mark.parametrize("arguments,message", [
    (["ROOT", "OUT", "--range", "300:200"],
     "the range's lower end 300 lies above its upper end 200"),
    (["ROOT", "OUT", "--preset", "boner"], "no preset 'boner'; the presets are"),
    (["ROOT", "OUT", "--iso", "1", "--preset", "bone"], "not allowed with"),
    (["ROOT", "OUT", "--range", "1-2"], "LOWER:UPPER"),
    (["ROOT", "OUT", "--iso", "nan"], "the iso-value must be a number"),
    (["ROOT", "OUT", "--min-volume", "-5"], "the minimum volume must be 0 or more"),
    (["ROOT", "OUT", "--decimate", "0"],
     "the share of triangles to keep must lie above 0 and at most 1"),
    (["ROOT", "OUT", "--jobs", "0"], "--jobs must be a whole number of at least 1"),
    (["ROOT", "OUT", "--tasks-per-process", "0"], "--tasks-per-process"),
    (["ROOT", "OUT", "--timeout", "0"], "--timeout must be above 0"),
    (["ROOT", "OUT", "--format", "dxf"], "invalid choice: 'dxf'"),
    (["ROOT", "OUT", "--jobs", "2", "--dask", "tcp://h:1"], "not allowed with"),
    (["ROOT", "OUT", "--dask", "nowhere"], "dask"),
    (["ROOT", "OUT", "--bogus"], "unrecognized arguments: --bogus"),
    (["ROOT"], "the following arguments are required: OUT_DIR"),
    (["ROOT", "ROOT"], "the models' folder is ROOT itself"),
    (["ROOT", "ROOT/a0000.dcm"], "is a file, not a folder"),
])
def test_usage_errors_say_one_line_and_do_nothing(archive, tmp_path, capsys,
                                                  arguments, message):
    root, out = archive / "flat", tmp_path / "out"
    before = snapshot(root)
    status = batch.main([a.replace("ROOT", str(root)).replace("OUT", str(out))
                         for a in arguments])
    shown = capsys.readouterr()
    assert (status, shown.out) == (2, "")
    assert re.fullmatch(r"orvex batch: .+ \(try orvex batch --help\)\n",
                        shown.err) and message in shown.err, shown.err
    assert not out.exists() and snapshot(root) == before


def test_nothing_to_convert(tmp_path):
    (tmp_path / "root/sub").mkdir(parents=True)
    (tmp_path / "root/sub/readme.txt").write_text("no images")
    done = subprocess.run([str(TOOL), "batch", str(tmp_path / "root"),
                           str(tmp_path / "out")], capture_output=True,
                          text=True, env=tool_environment())
    assert done.returncode == 1 and "no readable series" in done.stderr
    done = subprocess.run([str(TOOL), "batch", str(tmp_path / "missing"),
                           str(tmp_path / "out")], capture_output=True,
                          text=True, env=tool_environment())
    assert done.returncode == 1 and "no folder" in done.stderr
    # The tool hands the status of a usage error over as it is.
    done = subprocess.run([str(TOOL), "batch", str(tmp_path / "root"),
                           str(tmp_path / "out"), "--range", "300:200"],
                          capture_output=True, text=True, env=tool_environment())
    assert (done.returncode, done.stderr.count("\n")) == (2, 1), done.stderr
    done = subprocess.run([sys.executable, "-m", "orvex", "bacth"],
                          capture_output=True, text=True)
    assert (done.returncode, done.stderr.count("\n")) == (2, 1), done.stderr


def summary_pages(folder: Path) -> None:
    """A summary series: a report page in colour and mono images of two
    sizes, two of three files without a rescale."""
    import pydicom
    files = sorted(write_series(folder, number=900, seed=14, prefix="page",
                                slices=3).glob("page*.dcm"))
    for path, (rows, columns, samples) in zip(files[:2], [(48, 64, 3),
                                                          (16, 16, 1)]):
        dataset = pydicom.dcmread(path)
        dataset.Rows, dataset.Columns, dataset.SamplesPerPixel = rows, columns, samples
        if samples == 3:
            dataset.PhotometricInterpretation, dataset.PlanarConfiguration = "RGB", 0
            dataset.BitsAllocated = dataset.BitsStored = 8
            dataset.HighBit, dataset.PixelRepresentation = 7, 0
        del dataset.RescaleSlope, dataset.RescaleIntercept
        dataset.PixelData = bytes(rows * columns * samples *
                                  dataset.BitsAllocated // 8)
        dataset.save_as(path)


def test_a_summary_series_is_skipped_and_the_batch_succeeds(tmp_path):
    root, out = tmp_path / "root", tmp_path / "out"
    write_series(root / "study", number=1, seed=9)
    summary_pages(root / "study")
    write_series(root / "study", number=901, seed=15, prefix="still", slices=4)
    still = sorted((root / "study").glob("still*.dcm"))
    set_headers(still, {"ImagePositionPatient": [0, 0, 0]})  # one position
    listed = orvex.series(root / "study")
    if "volume" not in listed[0]:
        pytest.skip("this library's listing does not say which series are volumes")
    assert batch.main([str(root), str(out), "--quiet"]) == 0
    records = {r["series_number"]: r for r in read_manifest(out)}
    assert {n: r["status"] for n, r in records.items()} == {
        1: "ok", 900: "skipped", 901: "skipped"}
    for number in (900, 901):
        assert records[number]["output"] is None
        assert records[number]["error"]["message"] == next(
            e["notes"] for e in listed if e["number"] == number)


def test_a_one_slice_series_is_skipped_once_not_failed(tmp_path):
    # A scout beside a series: a plane, no volume; recorded as skipped, and a
    # re-run has nothing to do.
    write_series(tmp_path / "root/study", number=1, seed=9)
    write_series(tmp_path / "root/study", number=99, seed=9, prefix="scout",
                 slices=1)
    out = tmp_path / "out"
    first = run(tmp_path / "root", out)
    assert (first["converted"], first["skipped"], first["failed"]) == (1, 1, 0)
    skipped = [r for r in read_manifest(out) if r["status"] == "skipped"]
    assert len(skipped) == 1 and skipped[0]["series_number"] == 99
    lines = len(read_manifest(out))
    again = run(tmp_path / "root", out)
    assert (again["converted"], again["unchanged"], again["skipped"],
            again["failed"]) == (0, 1, 1, 0)
    assert len(read_manifest(out)) == lines


def split(whole: Path, root: Path, names, at: int) -> None:
    """The files of the series in ``whole`` over the folders ``root/NAME``,
    the first ``at`` in the first."""
    for index, path in enumerate(sorted(whole.glob("*.dcm"))):
        part = root / names[index >= at]
        part.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, part)


def test_one_uid_under_two_studies_is_refused_once(tmp_path):
    root, out = tmp_path / "root", tmp_path / "out"
    split(write_series(tmp_path / "whole", seed=12), root, ["a", "b"], 5)
    set_headers(sorted((root / "b").glob("*.dcm")),
                {"StudyInstanceUID": "1.2.826.0.1.3680043.8.498.99"})
    assert batch.main([str(root), str(out), "--quiet"]) == 1
    [record] = read_manifest(out)
    assert (record["folders"], record["status"], record["output"]) == (
        ["a", "b"], "failed", None)
    assert "of 2 studies" in record["error"]["message"]
    assert_every_model_recorded(out)
    assert not list((out / page.PREVIEWS).glob("*"))


def test_a_series_and_its_copy_in_another_folder_give_one_model(tmp_path):
    root, out = tmp_path / "root", tmp_path / "out"
    write_series(root / "a", seed=13)
    shutil.copytree(root / "a", root / "copy")
    both = tmp_path / "both"
    shutil.copytree(root / "a", both)
    for path in (root / "a").glob("*.dcm"):
        shutil.copy2(path, both / ("copy-" + path.name))
    if orvex.series(both)[0]["slices"] != 10:
        pytest.skip("this library counts a copy of a slice as a slice of its own")
    summary = run(root, out)
    assert (summary["series"], summary["converted"]) == (1, 1)
    [record] = read_manifest(out)
    assert record["folders"] == ["a", "copy"]
    orvex.convert(root / "a", tmp_path / "single.stl")
    assert (out / record["output"]).read_bytes() == (
        tmp_path / "single.stl").read_bytes()
