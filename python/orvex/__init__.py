"""Orvex: CT series (folders of DICOM slice files) to 3D surface models.

    import orvex
    orvex.series("/data/ct/study-1")                  # what the folder holds
    report = orvex.convert("/data/ct/study-1", "skull.stl", preset="bone")
    vertices, faces, report = orvex.surface("/data/ct/study-1", iso=300)
    picture = orvex.preview("skull.stl", "skull.png")  # H x W x 3 uint8

The options are those of ``orvex convert`` on the command line, named as its
long options (``--min-volume`` is ``min_volume=``; ``--no-close`` is
``close=False``). Reports and listings are the dicts of the tool's JSON
output, key for key. Every failure of the library raises :class:`Error`.

Lengths are millimetres, volumes mm^3, intensities Hounsfield units. The
library works with the GIL released, so threads may convert different series
at once; for a whole archive see :mod:`orvex.batch`.
"""
from __future__ import annotations

import json
import numbers
import os
from typing import (TYPE_CHECKING, Any, Callable, Dict, List, Optional,
                    Sequence, Tuple, Union)

from importlib import metadata

try:
    from . import _orvex
except ImportError as error:
    raise ImportError(
        f"the orvex extension module cannot be loaded ({error}); in the "
        f"source tree it is not built: install the package as the README "
        f"says and import it from there") from error

# NumPy is loaded by the first surface, not with the package: a batch's
# worker processes start faster without it.
if TYPE_CHECKING:
    import numpy as np

try:
    __version__ = metadata.version("orvex")
except metadata.PackageNotFoundError:  # built in place, not installed
    __version__ = "0+unknown"

__all__ = ["Error", "series", "structures", "convert", "surface", "preview",
           "presets", "VIEWS", "PathLike", "Progress", "Log"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
#: ``progress(fraction, stage)``: ``fraction`` in [0, 1] only grows; return
#: True to stop (the call then raises :class:`Error` with status
#: ``"cancelled"``). An exception it raises stops the call too and is raised
#: from it, once the library has cleaned up. Either way no model is written,
#: unless the call had already finished it (the call with ``fraction`` 1).
Progress = Callable[[float, str], Optional[bool]]
#: ``log(line)``: a notice for a person, e.g. a file that was skipped.
Log = Callable[[str], None]


class Error(RuntimeError):
    """A failure the library reported: ``status`` names its kind (see
    ``Error.STATUSES``: "argument", "input", "series", "empty", "output",
    "cancelled", "memory", "internal", "bound", "not_volume",
    "self_intersecting"), ``code`` is the C
    interface's status number, and the message is the library's."""

    STATUSES = {code: name.lower() for name, code in _orvex.STATUSES.items()
                if code != 0}

    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.status = self.STATUSES.get(code, "internal")
        self.message = message


def _argument_error(message: str) -> Error:
    return Error(_orvex.STATUSES["ARGUMENT"], message)


def _path(path: PathLike) -> bytes:
    # Bytes, so that file names which are not UTF-8 reach the library as the
    # file system holds them.
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise _argument_error(f"a path holds a NUL character: {path!r}")
    return encoded


_FRAMES = {"patient": _orvex.FRAME_PATIENT, "centred": _orvex.FRAME_CENTRED}
_KEEPS = {"all": _orvex.KEEP_ALL, "largest": _orvex.KEEP_LARGEST}
_FORMATS = {None: _orvex.FORMAT_BY_EXTENSION, "stl": _orvex.FORMAT_STL,
            "obj": _orvex.FORMAT_OBJ, "ply": _orvex.FORMAT_PLY,
            "3mf": _orvex.FORMAT_3MF}
# What is extracted: at most one of these may be given.
_EXTRACTIONS = ("iso", "range", "preset", "auto")
# The options that take a number (besides iso and range); their ranges, as
# every option's value, are the library's to check.
_NUMBERS = ("min_volume", "smooth", "decimate", "max_error", "hollow",
            "drain_diameter")
# The options' defaults, where one is more than "not given", as the library
# sets them: for the settings below and for the batch, which records them in
# its manifest.
_DEFAULTS = {
    "frame": next(k for k, v in _FRAMES.items() if v == _orvex.DEFAULTS["frame"]),
    "keep": next(k for k, v in _KEEPS.items() if v == _orvex.DEFAULTS["keep"]),
    **{name: _orvex.DEFAULTS[name] for name in (
        "ascii", "close", "split", "fill_cavities", "drain_holes",
        "allow_self_intersections") + _NUMBERS},
}
# What the C interface's whole-number fields hold.
_INT32 = (-2 ** 31, 2 ** 31 - 1)
OPTIONS = ("series", "more_folders") + _EXTRACTIONS + (
    "frame", "format", "ascii", "close", "keep") + tuple(_NUMBERS) + (
    "structures", "label_table", "split", "preview", "views", "preview_size",
    "fill_cavities", "drain_holes", "allow_self_intersections")
#: The views of a preview, in their default order: from the front (the
#: patient's left on the picture's right), from the patient's left, from
#: above (the face at the top), and a three-quarter view from the left front.
VIEWS = ("anterior", "lateral", "superior", "oblique")


def _number(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise _argument_error(f"{name} must be a number, not {value!r}")
    return float(value)


def _whole(name: str, value: Any) -> int:
    if (isinstance(value, bool) or not isinstance(value, numbers.Integral) or
            not _INT32[0] <= value <= _INT32[1]):
        raise _argument_error(f"{name} must be a whole number of 32 bits, not "
                              f"{value!r}")
    return int(value)


def _text(name: str, value: str) -> str:
    # The library reads C strings: a NUL would cut the text short unseen.
    if "\0" in value:
        raise _argument_error(f"{name} holds a NUL character: {value!r}")
    return value


def _folders(value: Any) -> List[bytes]:
    # A single path is not a list of them: a str would give its letters.
    if isinstance(value, (str, bytes, os.PathLike)) or not hasattr(value, "__iter__"):
        raise _argument_error(f"more_folders must be a list of folders, not "
                              f"{value!r}")
    return [_path(folder) for folder in value]


def _choice(name: str, value: Any, table: Dict[Any, int]) -> int:
    if value not in table:
        names = ", ".join(repr(k) for k in table if k is not None)
        raise _argument_error(f"{name} must be one of {names}, not {value!r}")
    return table[value]


def _settings(options: Dict[str, Any]) -> Dict[str, Any]:
    """The options as the binding takes them: every field, checked by the
    library as a surface's (it reads nothing of a series for it)."""
    settings = _fields(options)
    code, message = _orvex.check_options(None, settings)
    if code != 0:
        raise Error(code, message)
    return settings


def _fields(options: Dict[str, Any]) -> Dict[str, Any]:
    """The options as the binding takes them: every field, of its type; the
    values unchecked."""
    unknown = sorted(set(options) - set(OPTIONS))
    if unknown:
        raise TypeError(f"unknown option(s) {', '.join(unknown)}; the options "
                        f"are {', '.join(OPTIONS)}")
    given = [k for k in _EXTRACTIONS
             if options.get(k) is not None and options.get(k) is not False]
    if len(given) > 1:
        raise _argument_error(f"give at most one of iso, range, preset and "
                              f"auto, not {' and '.join(given)}")
    settings: Dict[str, Any] = {
        "series": "", "extract": _orvex.EXTRACT_DEFAULT, "iso": 0.0,
        "range": (0.0, 0.0), "preset": "",
        "frame": _choice("frame", options.get("frame", _DEFAULTS["frame"]), _FRAMES),
        "format": _choice("format", options.get("format"), _FORMATS),
        "ascii": bool(options.get("ascii", _DEFAULTS["ascii"])),
        "close": bool(options.get("close", _DEFAULTS["close"])),
        "keep": _choice("keep", options.get("keep", _DEFAULTS["keep"]), _KEEPS),
        "structures": "", "label_table": "",
        "split": bool(options.get("split", _DEFAULTS["split"])),
        "more_folders": _folders(options.get("more_folders", ())),
        "allow_self_intersections": bool(options.get(
            "allow_self_intersections", _DEFAULTS["allow_self_intersections"])),
    }
    chosen = options.get("structures")
    if chosen is not None:
        items = [chosen] if isinstance(chosen, (str, int)) else list(chosen)
        for item in items:
            if isinstance(item, bool) or not isinstance(item, (str, int)):
                raise _argument_error("structures must be names or values, not "
                                      f"{item!r}")
        settings["structures"] = _text("structures", ",".join(str(i) for i in items))
    if options.get("label_table") is not None:
        settings["label_table"] = _path(options["label_table"])
    series = options.get("series")
    if series is not None:
        if isinstance(series, bool) or not isinstance(series, (str, int)):
            raise _argument_error("series must be a Series Instance UID or a "
                                  f"series number, not {series!r}")
        settings["series"] = _text("series", str(series))
    if given == ["iso"]:
        settings["extract"] = _orvex.EXTRACT_ISO
        settings["iso"] = _number("iso", options["iso"])
    elif given == ["range"]:
        value = options["range"]
        if isinstance(value, str) or len(value) != 2:
            raise _argument_error(f"range must be (lower, upper), not {value!r}")
        settings["extract"] = _orvex.EXTRACT_RANGE
        settings["range"] = (_number("range", value[0]), _number("range", value[1]))
    elif given == ["preset"]:
        if not isinstance(options["preset"], str):
            raise _argument_error(f"preset must be a name, not {options['preset']!r}")
        settings["extract"] = _orvex.EXTRACT_PRESET
        settings["preset"] = _text("preset", options["preset"])
    elif given == ["auto"]:
        settings["extract"] = _orvex.EXTRACT_AUTO
    for name in _NUMBERS:
        settings[name] = _number(name, options.get(name, _DEFAULTS[name]))
    preview = options.get("preview")
    settings["preview"] = b"" if preview is None else _path(preview)
    if not preview and (options.get("views") is not None or
                        options.get("preview_size") is not None):
        raise _argument_error("views and preview_size need preview=FILE.png")
    settings["views"] = _views(options.get("views"))
    size = options.get("preview_size")
    settings["preview_size"] = 0 if size is None else _whole("preview_size", size)
    settings["fill_cavities"] = bool(options.get("fill_cavities",
                                                 _DEFAULTS["fill_cavities"]))
    settings["drain_holes"] = _whole(
        "drain_holes", options.get("drain_holes", _DEFAULTS["drain_holes"]))
    return settings


def _views(views: Any) -> str:
    """The views as the library takes them: names joined by commas."""
    if views is None:
        return ""
    if isinstance(views, str):
        views = views.split(",")
    names = list(views)
    unknown = [v for v in names if v not in VIEWS + ("left",)]
    if not names or unknown:
        raise _argument_error(f"views must name some of {', '.join(VIEWS)}, "
                              f"not {views!r}")
    return ",".join(names)


def _size(name: str, size: Any) -> int:
    if size is None:
        return 0
    if isinstance(size, bool) or not isinstance(size, numbers.Integral) or \
            not 16 <= size <= 4096:
        raise _argument_error(f"{name} must be a whole number of pixels from "
                              f"16 to 4096, not {size!r}")
    return int(size)


def _outcome(code: int, text: str) -> Dict[str, Any]:
    if code != 0:
        raise Error(code, text)
    return json.loads(text)


def series(folder: PathLike, *, identifying: bool = False) -> List[Dict[str, Any]]:
    """The series in ``folder`` (and in its subfolders when it holds a
    DICOMDIR or no slice of its own), in the order of their first file's
    name: one dict per series with the fields of ``orvex series --json``
    (uid, number, description, modality, slices, rows, columns, spacing_mm,
    tilt_deg, uneven_spacing, hounsfield, default, volume, notes, selector,
    from_subfolders). An empty list when the folder holds no readable series.

    With ``identifying=True`` each dict also has the header texts that may
    identify the patient: study_uid, study_date, study_id, patient_name,
    patient_id (text that is not UTF-8 is decoded with U+FFFD for bad bytes).
    Raises :class:`Error` when the folder cannot be read.
    """
    code, text, headers = _orvex.list_series(_path(folder))
    listed = _outcome(code, text)
    if identifying:
        for entry, header in zip(listed, headers):
            entry.update({k: v.decode("utf-8", "replace")
                          for k, v in header.items()})
    return listed


def convert(folder: PathLike, output: PathLike, *,
            progress: Optional[Progress] = None, log: Optional[Log] = None,
            **options: Any) -> Dict[str, Any]:
    """Reads a series of ``folder`` and writes its model to ``output``, whose
    extension (.stl, .obj, .ply, .3mf) names the format unless ``format=``
    does. Returns the report: the dict of ``orvex convert --report -``.

    Options (as ``orvex convert``'s): ``series=`` a UID or number (default:
    the series with the most slices); ``more_folders=`` a list of further
    folders whose slices of that series join those of ``folder`` (a series
    split over folders; ``--also``); what to extract, at most one of
    ``iso=VALUE``, ``range=(LOWER, UPPER)``, ``preset=NAME`` (see
    :func:`presets`; "bone" by default), ``auto=True``; ``frame=`` "patient"
    (default) or "centred"; ``format=`` "stl", "obj", "ply" or "3mf";
    ``ascii=True`` for text STL; ``close=False`` to leave the surface open at
    the volume's edge; ``keep=`` "all" or "largest"; ``min_volume=`` mm^3;
    ``smooth=`` 0..1; ``decimate=`` (0, 1]; ``max_error=`` mm;
    ``preview=`` a PNG file for a picture of the model (see :func:`preview`;
    written with the model or not at all), ``views=`` and ``preview_size=``
    its views and their size in pixels; for printing,
    ``fill_cavities=True``, ``hollow=`` wall mm, ``drain_holes=`` N (with
    ``hollow``) and ``drain_diameter=`` mm (3 by default);
    ``allow_self_intersections=True`` to write a model whose triangles pass
    through each other (else :class:`Error` with status
    "self_intersecting").

    ``folder`` may instead name a segmentation file (a NIfTI label map, see
    :func:`structures`): every structure becomes its own closed model, named
    and coloured, in one 3MF file, or with ``split=True`` one file each in
    the folder ``output`` (``format=`` picks it; STL by default); a single
    STL, OBJ or PLY file takes one structure only. ``structures=`` chooses
    them (names or values, a list or one), ``label_table=`` names a
    ``VALUE NAME R G B [A]`` text file whose names and colours win. The
    report then has a ``structures`` list. A NIfTI file of CT intensities is
    converted as a series is, with the threshold options.

    The file appears whole or not at all. Raises :class:`Error` on failure,
    TypeError for an option name that does not exist.
    """
    settings = _settings(options)
    return _outcome(*_orvex.convert(_path(folder), _path(output), settings,
                                    progress, log))


def surface(folder: PathLike, *, progress: Optional[Progress] = None,
            log: Optional[Log] = None, **options: Any
            ) -> Tuple["np.ndarray", "np.ndarray", Dict[str, Any]]:
    """As :func:`convert`, without a file: returns ``(vertices, faces,
    report)``. ``vertices`` is float32 N x 3 (mm, in the frame asked for),
    ``faces`` int32 M x 3 (vertex indices, counter-clockwise seen from
    outside); both use the library's memory without a copy. The report's
    format is None. For PyVista::

        faces3 = numpy.hstack([numpy.full((len(faces), 1), 3), faces])
        pyvista.PolyData(vertices, faces3.ravel())

    and for trimesh ``trimesh.Trimesh(vertices, faces, process=False)``.
    """
    settings = _settings(options)
    code, text, vertices, faces = _orvex.surface(_path(folder), settings,
                                                 progress, log)
    report = _outcome(code, text)
    return vertices, faces, report


def structures(path: PathLike, *,
               label_table: Optional[PathLike] = None) -> List[Dict[str, Any]]:
    """The structures a segmentation file (a NIfTI label map, .nii or
    .nii.gz) holds, in its order: one dict per structure with ``value``,
    ``name``, ``color`` ([r, g, b], 0-255), ``voxels`` and
    ``voxel_volume_mm3``, as ``orvex structures --json`` prints them.
    ``label_table`` names a ``VALUE NAME R G B [A]`` text file whose names
    and colours win over the file's. Raises :class:`Error` when the file
    cannot be read or holds intensities, not labels."""
    table = _path(label_table) if label_table is not None else b""
    code, text = _orvex.list_structures(_path(path), table)
    return _outcome(code, text)
Model = Union[PathLike, Tuple[Any, Any], Sequence[Tuple[Any, Any, Any]]]


def preview(model: Model, output: Optional[PathLike] = None, *,
            views: Union[None, str, Sequence[str]] = None, size: int = 512,
            labels: bool = True, caption: Optional[str] = None
            ) -> "np.ndarray":
    """A picture of a model: the views side by side (see :data:`VIEWS`;
    all four by default), each ``size`` pixels square with the model framed
    to fill it, shaded from a fixed light, back faces darker. Returns an
    H x W x 3 uint8 array (RGB, rows from the top) and, with ``output``,
    also writes it there as a PNG file (whole or not at all).

    ``model`` is a model file (STL, OBJ, PLY or 3MF, from any program; each
    colour it holds drawn in that colour), or the tuple ``(vertices,
    faces)`` as :func:`surface` returns them (N x 3 mm and M x 3 vertex
    indices), or a list of ``(vertices, faces, (r, g, b) or None)`` parts in
    colours of their own. Points are in patient coordinates (LPS), as :func:`convert`
    writes them. ``caption``: lines (separated by "\\n") under the views; by
    default a model file's name, format and triangles, none for arrays.
    Raises :class:`Error` ("input" for a file that cannot be read or is
    damaged, "empty" for a model with nothing to show).
    """
    size = _size("size", size)
    names = _views(views)
    if caption is not None:
        caption = _text("caption", caption)
    if isinstance(model, (str, bytes, os.PathLike)):
        code, message, picture = _orvex.render_file(
            _path(model), names, size, bool(labels), caption)
    else:
        import numpy as np
        # A tuple of two is one mesh; a list holds parts.
        parts = ([model + (None,)] if isinstance(model, tuple) and len(model) == 2
                 else [tuple(p) for p in model])
        checked = []
        for part in parts:
            if len(part) != 3:
                raise _argument_error("a part is (vertices, faces, colour)")
            vertices = np.ascontiguousarray(part[0], dtype=np.float32)
            faces = np.ascontiguousarray(part[1], dtype=np.int32)
            if vertices.ndim != 2 or vertices.shape[1] != 3 or \
                    faces.ndim != 2 or faces.shape[1] != 3:
                raise _argument_error("vertices and faces must be N x 3 and "
                                      "M x 3 arrays")
            colour = part[2]
            if colour is not None:
                colour = tuple(int(c) for c in colour)
                if len(colour) != 3 or not all(0 <= c <= 255 for c in colour):
                    raise _argument_error(f"a colour is (r, g, b) in 0..255, "
                                          f"not {part[2]!r}")
            checked.append((vertices, faces, colour))
        code, message, picture = _orvex.render(checked, names, size,
                                               bool(labels), caption or "")
    if code != 0:
        raise Error(code, message)
    if output is not None:
        code, message = _orvex.write_png(picture, _path(output))
        if code != 0:
            raise Error(code, message)
    return picture


def presets() -> Dict[str, Tuple[float, float]]:
    """The named Hounsfield-unit ranges ``preset=`` takes, in order; the
    first is the one used when nothing is chosen to extract."""
    return {name: (lower, upper) for name, lower, upper in _orvex.presets()}
