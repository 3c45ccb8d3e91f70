"""Fixtures: DICOM series from the project's phantom writer, their headers
rewritten with pydicom where a test needs other patients, studies or hostile
texts.

The tools come from the CMake build: ORVEX_TOOL and ORVEX_PHANTOM name them,
else build/orvex and build/orvex-phantom of this source tree.
"""
from __future__ import annotations

import os
import subprocess
import warnings
from pathlib import Path
from typing import Any, Dict, Iterable, Optional

import pytest

REPO = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("ORVEX_TOOL", REPO / "build" / "orvex"))
PHANTOM = Path(os.environ.get("ORVEX_PHANTOM", REPO / "build" / "orvex-phantom"))

# A small phantom: 32 x 32 x 10 voxels of 7.5 x 7.5 x 20 mm, quick to model.
SMALL = {"columns": 32, "rows": 32, "slices": 10, "pixel_spacing": 7.5,
         "slice_spacing": 20}


def write_series(folder: Path, *, number: int = 1, seed: int = 1,
                 prefix: str = "slice", headers: Optional[Dict[str, Any]] = None,
                 **size: Any) -> Path:
    """A phantom series in ``folder`` (made when missing); ``headers`` are
    DICOM keywords and values written into every file afterwards."""
    shape = dict(SMALL, **size)
    command = [str(PHANTOM), "--series-number", str(number), "--seed", str(seed),
               "--prefix", prefix]
    for key, value in shape.items():
        command += ["--" + key.replace("_", "-"), str(value)]
    subprocess.run(command + [str(folder)], check=True, stdout=subprocess.DEVNULL)
    if headers:
        set_headers(sorted(Path(folder).glob(prefix + "*.dcm")), headers)
    return Path(folder)


def set_headers(files: Iterable[Path], headers: Dict[str, Any]) -> None:
    """Writes ``headers`` (keyword: value) into each DICOM file, in UTF-8;
    values need not be valid for their VR."""
    import pydicom
    warnings.filterwarnings("ignore", module="pydicom")
    for path in files:
        dataset = pydicom.dcmread(path)
        dataset.SpecificCharacterSet = "ISO_IR 192"
        for keyword, value in headers.items():
            setattr(dataset, keyword, value)
        dataset.save_as(path)


def write_cd_image(folder: Path, series_folders: Iterable[Path],
                   headers: Dict[str, Any]) -> Path:
    """The series as a CD image: DICOMDIR at the top, files without
    extensions in PT*/ST*/SE* folders (pydicom's File-set writer)."""
    import pydicom
    from pydicom.fileset import FileSet
    warnings.filterwarnings("ignore", module="pydicom")
    file_set = FileSet()
    for series_folder in series_folders:
        for path in sorted(Path(series_folder).glob("*.dcm")):
            dataset = pydicom.dcmread(path)
            dataset.SpecificCharacterSet = "ISO_IR 192"
            for keyword, value in headers.items():
                setattr(dataset, keyword, value)
            file_set.add(dataset)
    file_set.write(folder)
    return Path(folder)


def run_tool(*arguments: Any, check: bool = True, **kwargs: Any
             ) -> subprocess.CompletedProcess:
    """The orvex command-line tool."""
    return subprocess.run([str(TOOL), *map(str, arguments)], check=check,
                          capture_output=True, text=True, **kwargs)


@pytest.fixture(scope="session")
def small_series(tmp_path_factory) -> Path:
    """One small phantom series, shared by the tests that only read it."""
    return write_series(tmp_path_factory.mktemp("small") / "series")


@pytest.fixture(scope="session")
def two_series(tmp_path_factory) -> Path:
    """A folder of two series: number 3 (10 slices) and number 7 (12
    slices, so the default)."""
    folder = tmp_path_factory.mktemp("two") / "series"
    write_series(folder, number=3, seed=3, prefix="a")
    write_series(folder, number=7, seed=7, prefix="b", slices=12)
    return folder
