"""A batch's options, checked before any work: a bad call walks, makes and
writes nothing."""
from __future__ import annotations

import os
import tempfile
from typing import Any, Dict, Optional

from .. import (_DEFAULTS, _FORMATS, _NUMBERS, Error, _argument_error,
                _fields, _orvex, _settings)

FORMATS = tuple(name for name in _FORMATS if name)
DEFAULT_FORMAT = "stl"  # the models' unless told
# The convert options a batch always records, with their defaults, so that
# the same choice reads the same in the manifest however it was given; the
# others only when given, so that earlier manifests still name the same
# options.
ALWAYS_RECORDED = ("frame", "ascii", "close", "keep", "min_volume", "smooth",
                   "decimate", "max_error")


def check_run(format: str, jobs: Optional[int], dask: Any,
              timeout: Optional[float], tasks_per_process: int) -> None:
    """Raises :class:`orvex.Error` ("argument") for a bad choice of how a
    batch runs."""
    if format not in FORMATS:
        raise _argument_error(f"format must be one of {', '.join(FORMATS)}, "
                              f"not {format!r}")
    for name, value, least in (("jobs", jobs, 1),
                               ("tasks_per_process", tasks_per_process, 1)):
        if value is not None and (isinstance(value, bool) or
                                  not isinstance(value, int) or value < least):
            raise _argument_error(f"{name} must be a whole number of at least "
                                  f"{least}, not {value!r}")
    if timeout is not None and not timeout > 0:
        raise _argument_error(f"timeout must be above 0 seconds, not {timeout!r}")
    if jobs is not None and dask is not None:
        raise _argument_error("give jobs or dask, not both")


def convert_options(options: Dict[str, Any], extension: str) -> Dict[str, Any]:
    """The batch's convert options as they go to the workers and into the
    manifest: JSON values with every default filled in, checked now rather
    than once per series."""
    if "series" in options or "more_folders" in options:
        raise TypeError("a batch converts every series, gathered from its "
                        "folders: no series= or more_folders= option")
    chosen = {name: _DEFAULTS[name] for name in ALWAYS_RECORDED}
    chosen.update((k, v) for k, v in options.items() if v is not None)
    if chosen.get("auto") is False:
        del chosen["auto"]
    _settings(chosen)  # raises for a bad name or value
    for name in ("iso",) + tuple(_NUMBERS):
        if name in chosen:
            chosen[name] = float(chosen[name])
    if "range" in chosen:
        chosen["range"] = [float(v) for v in chosen["range"]]
    chosen["format"] = extension
    _library_check(chosen)
    return dict(sorted(chosen.items()))


def _library_check(options: Dict[str, Any]) -> None:
    """Raises the library's argument error for options it refuses (a range
    upside down, a preset it lacks, ...), which would otherwise fail every
    series: the check a conversion makes first, for a model of the batch's
    format in a folder that exists."""
    with tempfile.TemporaryDirectory(prefix="orvex-batch-") as scratch:
        output = os.path.join(scratch, "model." + options["format"])
        code, message = _orvex.check_options(os.fsencode(output), _fields(options))
    if code != 0:
        raise Error(code, message)
