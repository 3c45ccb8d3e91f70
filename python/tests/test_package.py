"""The package's functions against the command-line tool and the files they
write: same reports, same bytes, same triangles; errors as orvex.Error;
callbacks that stop a conversion."""
from __future__ import annotations

import json
import os
import signal
import threading
from pathlib import Path

import numpy as np
import pytest

import orvex
from orvex import _orvex
from conftest import run_tool, write_series

STAGES = ["read", "extract", "place", "islands", "smooth", "decimate",
          "measure", "write"]


def read_stl(path: Path) -> np.ndarray:
    """The triangles of a binary STL file, M x 3 x 3 float32."""
    data = path.read_bytes()
    count = int(np.frombuffer(data, "<u4", 1, 80)[0])
    rows = np.frombuffer(data, np.dtype([("normal", "<f4", 3),
                                         ("points", "<f4", (3, 3)),
                                         ("attribute", "<u2")]), count, 84)
    assert len(data) == 84 + 50 * count
    return rows["points"]


def without_times(report: dict) -> dict:
    return {k: v for k, v in report.items() if k != "seconds"}


@pytest.mark.parametrize("options", [
    {"iso": 300},
    {"preset": "bone", "frame": "centred"},
    {"range": (-500, 500), "close": False},
    {"iso": 300, "smooth": 0.6, "decimate": 0.4, "keep": "largest"},
], ids=["iso", "preset-centred", "range-open", "cleaned"])
def test_surface_gives_the_triangles_of_the_written_stl(small_series, tmp_path,
                                                        options):
    output = tmp_path / "model.stl"
    written = orvex.convert(small_series, output, **options)
    vertices, faces, report = orvex.surface(small_series, **options)

    assert vertices.dtype == np.float32 and vertices.shape[1:] == (3,)
    assert faces.dtype == np.int32 and faces.shape[1:] == (3,)
    assert vertices.flags.c_contiguous and faces.flags.c_contiguous
    assert 0 <= faces.min() and faces.max() < len(vertices)
    np.testing.assert_array_equal(vertices[faces], read_stl(output))
    assert report["triangles"] == len(faces) and report["vertices"] == len(vertices)
    assert report["format"] is None and written["format"] == "stl"
    assert (without_times(dict(report, format="stl", ascii=False)) ==
            without_times(written))


def test_surface_arrays_share_the_library_memory_and_outlive_each_other(
        small_series):
    vertices, faces, _ = orvex.surface(small_series, iso=300)
    assert not vertices.flags.owndata and vertices.base is faces.base
    expected = vertices[faces].copy()
    del vertices
    import gc
    gc.collect()
    # The faces keep the library's mesh alive; fresh allocations must not
    # land in it.
    clutter = [np.full((1000, 3), 7, np.float32) for _ in range(100)]
    again, faces2, _ = orvex.surface(small_series, iso=300)
    np.testing.assert_array_equal(again[faces], expected)
    np.testing.assert_array_equal(faces, faces2)
    del clutter


# Python options and the tool's, which must give the same report and file.
CLI_CASES = [
    ({}, []),
    ({"iso": 300}, ["--iso", "300"]),
    ({"range": (200, 3000)}, ["--range", "200:3000"]),
    ({"range": (-500, -100)}, ["--range", "-500:-100"]),
    ({"range": (-500, -100)}, ["--range", "-500..-100"]),
    ({"preset": "soft-tissue"}, ["--preset", "soft-tissue"]),
    ({"auto": True}, ["--auto"]),
    ({"iso": 300, "frame": "centred"}, ["--iso", "300", "--frame", "centred"]),
    ({"iso": 300, "close": False}, ["--iso", "300", "--no-close"]),
    ({"keep": "largest"}, ["--keep", "largest"]),
    ({"min_volume": 20000}, ["--min-volume", "20000"]),
    ({"smooth": 0.5, "decimate": 0.5, "max_error": 20},
     ["--smooth", "0.5", "--decimate", "0.5", "--max-error", "20"]),
    ({"smooth": 0.5, "allow_self_intersections": True},
     ["--smooth", "0.5", "--allow-self-intersections"]),
    ({"ascii": True}, ["--ascii"]),
    ({"iso": 300, "fill_cavities": True, "hollow": 10, "drain_holes": 1,
      "drain_diameter": 16},
     ["--iso", "300", "--fill-cavities", "--hollow", "10", "--drain-holes", "1",
      "--drain-diameter", "16"]),
]


CLI_RUNS = [(options, arguments, extension) for options, arguments in CLI_CASES
            for extension in ("stl", "obj", "ply")
            if extension == "stl" or not options.get("ascii")]


@pytest.mark.parametrize("options,arguments,extension", CLI_RUNS,
                         ids=[f"{' '.join(a) or 'defaults'} {e}"
                              for _, a, e in CLI_RUNS])
def test_options_give_what_the_tool_gives(small_series, tmp_path, options,
                                          arguments, extension):
    ours, theirs = tmp_path / f"ours.{extension}", tmp_path / f"tool.{extension}"
    report = orvex.convert(small_series, ours, **options)
    done = run_tool("convert", small_series, theirs, "--quiet", "--report", "-",
                    *arguments)
    assert without_times(report) == without_times(json.loads(done.stdout))
    assert ours.read_bytes() == theirs.read_bytes()


def test_series_option_and_3mf_as_the_tool(two_series, tmp_path):
    for series in (3, "3"):
        report = orvex.convert(two_series, tmp_path / "a.3mf", series=series)
        done = run_tool("convert", two_series, tmp_path / "b.3mf", "--series",
                        "3", "--quiet", "--report", "-")
        assert without_times(report) == without_times(json.loads(done.stdout))
        assert report["slices"] == 10 and "translation_mm" in report
    uid = orvex.series(two_series)[0]["uid"]
    assert orvex.convert(two_series, tmp_path / "c.stl",
                         series=uid)["series_uid"] == uid


def test_series_lists_what_the_tool_lists(two_series):
    listed = orvex.series(two_series)
    done = run_tool("series", two_series, "--json")
    assert listed == json.loads(done.stdout)
    assert [s["number"] for s in listed] == [3, 7]
    assert [s["default"] for s in listed] == [False, True]
    identifying = orvex.series(two_series, identifying=True)
    extra = {"study_uid", "study_date", "study_id", "patient_name", "patient_id"}
    for plain, more in zip(listed, identifying):
        assert set(more) == set(plain) | extra
        assert {k: more[k] for k in plain} == plain


def test_more_folders_gather_a_split_series(small_series, tmp_path):
    halves = [tmp_path / "a", tmp_path / "b"]
    for half in halves:
        half.mkdir()
    for index, path in enumerate(sorted(small_series.glob("*.dcm"))):
        os.link(path, halves[index % 2] / path.name)
    whole = orvex.convert(small_series, tmp_path / "whole.stl", iso=300)
    gathered = orvex.convert(halves[0], tmp_path / "gathered.stl", iso=300,
                             more_folders=[os.fsencode(halves[1])])
    assert gathered["slices"] == whole["slices"]
    assert ((tmp_path / "gathered.stl").read_bytes() ==
            (tmp_path / "whole.stl").read_bytes())
    _, faces, report = orvex.surface(halves[0], iso=300, more_folders=halves[1:])
    assert report["slices"] == whole["slices"] and len(faces) == whole["triangles"]
    for wrong in (str(halves[1]), halves[1], 3, [None]):
        with pytest.raises((orvex.Error, TypeError)):
            orvex.convert(halves[0], tmp_path / "x.stl", more_folders=wrong)
    assert not (tmp_path / "x.stl").exists()


def test_paths_that_are_not_utf8(small_series, tmp_path):
    folder = os.fsencode(tmp_path) + b"/caf\xe9"
    os.symlink(small_series, folder)
    assert orvex.series(folder) == orvex.series(small_series)
    assert orvex.series(os.fsdecode(folder)) == orvex.series(small_series)
    output = os.fsencode(tmp_path) + b"/mod\xe8le.stl"
    orvex.convert(Path(os.fsdecode(folder)), output)
    assert os.path.getsize(output) > 84


@pytest.fixture(scope="module")
def damaged(tmp_path_factory) -> Path:
    folder = write_series(tmp_path_factory.mktemp("damaged") / "series")
    os.truncate(folder / "slice0004.dcm", 1500)
    return folder


@pytest.fixture(scope="module")
def no_volume(tmp_path_factory) -> Path:
    """Two of its files without rescale: listed, and refused, as no volume."""
    import pydicom
    folder = write_series(tmp_path_factory.mktemp("mixed") / "series")
    for path in sorted(folder.glob("*.dcm"))[:2]:
        dataset = pydicom.dcmread(path)
        del dataset.RescaleSlope, dataset.RescaleIntercept
        dataset.save_as(path)
    [entry] = orvex.series(folder)
    assert not entry["volume"] and "without rescale" in entry["notes"]
    return folder


# (what, folder, output, options, status); folder and output are relative
# to a scratch folder unless they name a fixture.
ERROR_CASES = [
    ("missing folder", "nope", "m.stl", {}, "input"),
    ("empty folder", "empty", "m.stl", {}, "input"),
    ("damaged slice", "damaged", "m.stl", {}, "series"),
    ("no volume", "no_volume", "m.stl", {}, "not_volume"),
    ("no surface", "small", "m.stl", {"iso": 5000}, "empty"),
    ("unknown preset", "small", "m.stl", {"preset": "granite"}, "argument"),
    ("reversed range", "small", "m.stl", {"range": (500, 100)}, "argument"),
    ("range of one", "small", "m.stl", {"range": (500,)}, "argument"),
    ("missing output folder", "small", "no/m.stl", {}, "argument"),
    ("unknown extension", "small", "m.xyz", {}, "argument"),
    ("unknown series", "small", "m.stl", {"series": "1.2.3"}, "argument"),
    ("unknown frame", "small", "m.stl", {"frame": "sideways"}, "argument"),
    ("two extractions", "small", "m.stl", {"iso": 1, "preset": "bone"}, "argument"),
    ("decimate 0", "small", "m.stl", {"decimate": 0}, "argument"),
    ("smooth nan", "small", "m.stl", {"smooth": float("nan")}, "argument"),
    ("iso text", "small", "m.stl", {"iso": "300"}, "argument"),
    ("NUL in a path", "sma\0ll", "m.stl", {}, "argument"),
    ("NUL in a preset", "small", "m.stl", {"preset": "bone\0x"}, "argument"),
    ("bound not met", "small", "m.stl", {"smooth": 1, "max_error": 0.001}, "bound"),
    ("text PLY", "small", "m.ply", {"ascii": True}, "argument"),
    ("wall below zero", "small", "m.stl", {"hollow": -1}, "argument"),
    ("drain holes unhollowed", "small", "m.stl", {"drain_holes": 1}, "argument"),
    ("half a drain hole", "small", "m.stl", {"hollow": 10, "drain_holes": 1.5},
     "argument"),
    ("too many drain holes", "small", "m.stl", {"hollow": 10, "drain_holes": 17},
     "argument"),
    ("drain holes past 32 bits", "small", "m.stl",
     {"hollow": 10, "drain_holes": 2 ** 31}, "argument"),
]


@pytest.mark.parametrize("what,folder,output,options,status", ERROR_CASES,
                         ids=[c[0] for c in ERROR_CASES])
def test_failures_raise_orvex_error(small_series, damaged, no_volume, tmp_path,
                                   what, folder, output, options, status):
    (tmp_path / "empty").mkdir()
    folders = {"small": small_series, "damaged": damaged, "no_volume": no_volume}
    source = folders.get(folder, tmp_path / folder)
    with pytest.raises(orvex.Error) as raised:
        orvex.convert(source, tmp_path / output, **options)
    assert raised.value.status == status, raised.value
    assert isinstance(raised.value, RuntimeError) and str(raised.value)
    assert str(raised.value) == raised.value.message
    assert not (tmp_path / output).exists()
    if output == "m.stl":
        with pytest.raises(orvex.Error) as again:
            orvex.surface(source, **options)
        assert again.value.status == status


# (options, the tool's arguments, output): values the library refuses.
BAD_VALUES = [
    ({"decimate": 0}, ["--decimate", "0"], "m.stl"),
    ({"smooth": 1.5}, ["--smooth", "1.5"], "m.stl"),
    ({"min_volume": -5}, ["--min-volume", "-5"], "m.stl"),
    ({"max_error": -1}, ["--max-error", "-1"], "m.stl"),
    ({"range": (300, -200)}, ["--range=300..-200"], "m.stl"),
    ({"preset": "granite"}, ["--preset", "granite"], "m.stl"),
    ({"hollow": 2, "drain_holes": 17}, ["--hollow", "2", "--drain-holes", "17"], "m.stl"),
    ({"drain_holes": 1}, ["--drain-holes", "1"], "m.stl"),
    ({"hollow": 2, "close": False}, ["--hollow", "2", "--no-close"], "m.stl"),
    ({"ascii": True}, ["--ascii"], "m.ply"),
    ({"preview": "P", "preview_size": 9},
     ["--preview", "P", "--preview-size", "9"], "m.stl"),
]


@pytest.mark.parametrize("options,arguments,output", BAD_VALUES,
                         ids=[" ".join(a) for _, a, _ in BAD_VALUES])
def test_a_bad_value_gets_the_librarys_line_everywhere(small_series, tmp_path,
                                                       options, arguments, output):
    preview = str(tmp_path / "p.png")
    options = {k: preview if v == "P" else v for k, v in options.items()}
    arguments = [preview if a == "P" else a for a in arguments]
    with pytest.raises(orvex.Error) as raised:
        orvex.convert(small_series, tmp_path / output, **options)
    assert raised.value.status == "argument"
    checked = _orvex.check_options(os.fsencode(tmp_path / output),
                                   orvex._fields(options))
    assert checked == (raised.value.code, raised.value.message)
    done = run_tool("convert", small_series, tmp_path / output, *arguments, check=False)
    assert (done.returncode, done.stderr) == (2, f"orvex: {raised.value.message}\n")
    assert not (tmp_path / output).exists() and not os.path.exists(preview)


def test_a_model_never_replaces_a_slice(tmp_path):
    series = write_series(tmp_path / "series")
    first = sorted(series.glob("*.dcm"))[0]
    slice_bytes = first.read_bytes()
    linked = tmp_path / "model.stl"
    os.link(first, linked)
    for target in (linked, series / first.name):
        with pytest.raises(orvex.Error) as raised:
            orvex.convert(series, target, iso=300, format="stl")
        assert raised.value.status == "argument"
        assert "is the input file " + str(first) in raised.value.message
    assert first.read_bytes() == linked.read_bytes() == slice_bytes


def test_an_error_lists_every_series_of_the_folder(tmp_path):
    for number in range(1, 13):
        write_series(tmp_path / "all", number=number, prefix=f"s{number:02}",
                     columns=8, rows=8, slices=2)
    listed = orvex.series(tmp_path / "all")
    assert len(listed) == 12
    with pytest.raises(orvex.Error) as raised:
        orvex.convert(tmp_path / "all", tmp_path / "m.stl", series=99)
    assert raised.value.status == "argument"
    assert all(entry["uid"] in raised.value.message for entry in listed)


def test_unknown_options_are_type_errors(small_series, tmp_path):
    with pytest.raises(TypeError, match="no_close"):
        orvex.convert(small_series, tmp_path / "m.stl", no_close=True)
    with pytest.raises(TypeError):
        orvex.surface(small_series, isovalue=3)
    with pytest.raises(orvex.Error):
        orvex.series(tmp_path / "missing")


def test_progress_grows_to_one_through_the_stages(small_series, tmp_path):
    told = []
    orvex.convert(small_series, tmp_path / "m.stl", smooth=0.5, decimate=0.5,
                  progress=lambda fraction, stage: told.append((fraction, stage)))
    fractions = [f for f, _ in told]
    stages = [STAGES.index(s) for _, s in told]
    assert fractions == sorted(fractions) and fractions[-1] == 1.0
    assert 0 <= fractions[0] and stages == sorted(stages)
    assert {"read", "extract", "smooth", "write"} <= {s for _, s in told}


class Stop(Exception):
    pass


@pytest.mark.parametrize("stage", ["read", "extract", "islands", "measure",
                                   "write"])
@pytest.mark.parametrize("function", ["convert", "surface"])
def test_a_raising_progress_callback_cancels_cleanly(small_series, tmp_path,
                                                     stage, function):
    output = tmp_path / "m.stl"
    output.write_bytes(b"earlier model")
    calls = []

    def progress(fraction, at):
        calls.append(fraction)
        if at == stage and fraction < 1.0:
            raise Stop(at)

    with pytest.raises(Stop, match=stage):
        if function == "convert":
            orvex.convert(small_series, output, progress=progress)
        else:
            orvex.surface(small_series, progress=progress)
    assert output.read_bytes() == b"earlier model"
    assert [p for p in os.listdir(tmp_path) if p != "m.stl"] == []
    assert calls[-1] < 1.0  # no call after the one that raised
    # The library is fine afterwards.
    assert orvex.convert(small_series, output)["triangles"] > 0


def test_progress_returning_true_cancels_with_status_cancelled(small_series,
                                                              tmp_path):
    with pytest.raises(orvex.Error) as raised:
        orvex.convert(small_series, tmp_path / "m.stl",
                      progress=lambda fraction, stage: stage == "extract")
    assert raised.value.status == "cancelled"
    assert not (tmp_path / "m.stl").exists()
    # None and False go on.
    orvex.convert(small_series, tmp_path / "m.stl", progress=lambda f, s: False)


def test_a_raising_log_callback_cancels(two_series, tmp_path):
    # The folder's other series gives a notice per file skipped.
    lines = []
    orvex.convert(two_series, tmp_path / "a.stl", log=lines.append)
    assert lines and all(isinstance(line, str) for line in lines)
    def log(line):
        raise Stop(line)

    with pytest.raises(Stop):
        orvex.convert(two_series, tmp_path / "b.stl", log=log)
    assert not (tmp_path / "b.stl").exists()


@pytest.fixture(scope="module")
def larger_series(tmp_path_factory) -> Path:
    """Long enough to model (a second or so) for something to happen meanwhile."""
    return write_series(tmp_path_factory.mktemp("larger") / "series",
                        columns=256, rows=256, slices=80, pixel_spacing=1,
                        slice_spacing=2.5)


def test_the_gil_is_free_while_the_library_works(larger_series, tmp_path):
    import time
    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            for _ in range(1000):
                pass
            stamps.append(time.monotonic())

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        start = time.monotonic()
        orvex.convert(larger_series, tmp_path / "m.stl", iso=300)
        end = time.monotonic()
    finally:
        stop.set()
        spinner.join()
    # Were the GIL held by the call, the spinning thread would run only
    # before and after the library's work, not in the middle of it.
    quarter = (end - start) / 4
    assert any(start + quarter < t < end - quarter for t in stamps)


def test_ctrl_c_stops_a_conversion(larger_series, tmp_path):
    output = tmp_path / "m.stl"
    # Python's own handler, even where SIGINT came in ignored (a background
    # job of a shell without job control).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    # Sent from another thread once the work has begun, so that it comes
    # while the library works, however fast the machine (a timer set before
    # the call raced the end of a short conversion).
    sent = []

    def interrupt_once(fraction, stage):
        if not sent:
            sent.append(threading.Thread(target=os.kill,
                                         args=(os.getpid(), signal.SIGINT)))
            sent[0].start()

    try:
        with pytest.raises(KeyboardInterrupt):
            orvex.convert(larger_series, output, iso=300, smooth=1,
                          decimate=0.3, progress=interrupt_once)
    finally:
        if sent:
            sent[0].join()
        signal.signal(signal.SIGINT, previous)
    assert not output.exists()


def test_presets_are_the_tools(small_series, tmp_path):
    presets = orvex.presets()
    assert next(iter(presets)) == "bone"
    for name, (lower, upper) in presets.items():
        assert lower < upper
    report = orvex.convert(small_series, tmp_path / "m.stl", preset="bone")
    assert report["preset"] == "bone" and report["range"] == list(presets["bone"])


def write_label_map(path: Path, labels: np.ndarray, spacing=(0.8, 0.8, 1.5),
                    rows=None) -> Path:
    """A NIfTI-1 file (uint8, sform in RAS) of ``labels`` indexed [z, y, x];
    ``rows`` the sform's rows, else ``spacing`` along the axes."""
    header = bytearray(352)
    nz, ny, nx = labels.shape
    header[0:4] = np.int32(348).tobytes()
    header[40:56] = np.array([3, nx, ny, nz, 1, 1, 1, 1], "<i2").tobytes()
    header[70:74] = np.array([2, 8], "<i2").tobytes()  # uint8, 8 bits
    header[76:108] = np.array([1, *spacing, 1, 1, 1, 1], "<f4").tobytes()
    header[108:112] = np.float32(352).tobytes()
    header[254:256] = np.int16(1).tobytes()  # sform_code
    rows = rows or [[spacing[0], 0, 0, -10], [0, spacing[1], 0, 5],
                    [0, 0, spacing[2], 20]]
    header[280:328] = np.array(rows, "<f4").tobytes()
    header[344:348] = b"n+1\0"
    path.write_bytes(bytes(header) + labels.astype(np.uint8).tobytes())
    return path


def test_label_maps_give_one_closed_model_per_structure(tmp_path):
    labels = np.zeros((10, 12, 14), np.uint8)
    labels[2:7, 2:8, 2:6] = 3
    labels[3:6, 3:7, 6:9] = 8  # touching the first
    labels[7:, 9:, :] = 5  # off two faces of the volume
    path = write_label_map(tmp_path / "map.nii", labels)
    listed = orvex.structures(path)
    assert [(s["value"], s["name"], s["voxels"]) for s in listed] == [
        (3, "label-3", 120), (5, "label-5", 126), (8, "label-8", 36)]
    assert listed == json.loads(run_tool("structures", str(path), "--json").stdout)

    report = orvex.convert(path, tmp_path / "organs.3mf", smooth=0.5)
    assert [s["name"] for s in report["structures"]] == ["label-3", "label-5", "label-8"]
    for s in report["structures"]:
        assert s["closed"] and s["components"] == 1
        assert abs(s["volume_mm3"] - s["voxel_volume_mm3"]) < 0.05 * s["voxel_volume_mm3"]
    assert report["closed"] and report["format"] == "3mf"

    split = orvex.convert(path, tmp_path / "parts", split=True, format="ply",
                          structures=[8, "label-3"])
    assert [Path(s["file"]).name for s in split["structures"]] == [
        "label-3.ply", "label-8.ply"]
    with pytest.raises(orvex.Error) as error:
        orvex.convert(path, tmp_path / "one.stl")
    assert error.value.status == "argument" and "3 structures" in str(error.value)
    with pytest.raises(orvex.Error) as error:
        orvex.structures(tmp_path)
    assert error.value.status == "input"


def pressed_ellipsoids(seed: int, n: int, grid: int) -> np.ndarray:
    """Ellipsoids on a jittered grid of grid x grid x 2, each pressing into
    its neighbours (a later one takes the voxels they share), every seventh
    hollow."""
    rng = np.random.default_rng(seed)
    shape = (int(n * 0.6), n, n)
    z, y, x = np.mgrid[0:shape[0], 0:shape[1], 0:shape[2]]
    labels = np.zeros(shape, np.uint8)
    steps = (shape[2] / grid, shape[1] / grid, shape[0] / 2)
    value = 0
    for cell in np.ndindex(2, grid, grid):
        value += 1
        at = [(i + 0.5 + rng.uniform(-0.15, 0.15)) * step
              for i, step in zip(cell[::-1], steps)]
        radii = [rng.uniform(0.55, 0.75) * step for step in steps]
        r2 = sum(((c - a) / r) ** 2 for c, a, r in zip((x, y, z), at, radii))
        labels[(r2 <= 1) & ~((value % 7 == 0) & (r2 < 0.45))] = value
    return labels


def test_smoothed_structures_far_from_the_origin_stay_whole_in_3mf(tmp_path):
    # Moving smoothed points some 200 mm into 3MF's positive octant rounds
    # them to coarser floats: done after the clean-up, it flattened
    # triangles and made sheets touch (32 pairs here), and the conversion
    # failed.
    path = write_label_map(tmp_path / "map.nii", pressed_ellipsoids(2, 64, 3),
                           rows=[[-4.8, 0, 0, 200], [0, -4.8, 0, 200],
                                 [0, 0, 9, -200]])
    for options in ({"smooth": 0.5}, {"smooth": 0.5, "decimate": 0.3}):
        report = orvex.convert(path, tmp_path / "organs.3mf", **options)
        assert report["self_intersections"] == 0, options
        assert report["closed"] and not report.get("notes"), options
        assert all(s["closed"] for s in report["structures"])
        assert min(report["bounds_mm"][::2]) == 0, options


def test_the_real_label_map_as_the_tool_writes_it(tmp_path):
    data = Path(__file__).resolve().parents[2] / ".." / "shared" / "data"
    path = data / "ct-abdomen-j2k-20-labels.nii.gz"
    if not path.exists():
        pytest.skip(f"no {path}")
    report = orvex.convert(path, tmp_path / "organs.3mf", smooth=0.5)
    assert len(report["structures"]) == 31
    assert report["structures"][0]["name"] == "spleen"
    assert report["structures"][0]["color"] == [0, 255, 0]
    assert all(s["closed"] for s in report["structures"])
    assert [s["name"] for s in orvex.structures(path)] == [
        s["name"] for s in report["structures"]]
