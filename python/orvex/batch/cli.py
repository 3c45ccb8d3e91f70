"""The command: ``orvex batch ROOT OUT_DIR [options]`` (and ``python -m
orvex batch``), which runs :func:`orvex.batch.run` and tells its end in one
line. Exit status: 0 every series done, 1 a series or folder failed or none
was found, 2 usage error, 130 interrupted."""
from __future__ import annotations

import argparse
import math
import os
import sys
from typing import NoReturn, Optional, Sequence, Tuple

from .. import _FRAMES, _KEEPS, Error
from .driver import run
from .options import DEFAULT_FORMAT, FORMATS
from .page import PAGE
from .workers import TASKS_PER_PROCESS


def parse_range(text: str) -> Tuple[float, float]:
    """``LOWER..UPPER`` or ``LOWER:UPPER`` as two finite numbers; the lower
    end may be negative (-500..-100)."""
    split, width = text.find("..", 1), 2
    if split < 0:
        split, width = text.find(":", 1), 1
    try:
        if split < 0:
            raise ValueError
        values = (float(text[:split]), float(text[split + width:]))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"needs LOWER..UPPER or LOWER:UPPER, two numbers, not '{text}'") from None
    if not all(math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError(f"needs two finite numbers, not '{text}'")
    return values


class _Usage(Exception):
    """A usage error of the command, told in one line."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> "NoReturn":
        raise _Usage(message)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="orvex batch",
        description="Convert every series under ROOT into a model in OUT_DIR, "
                    "with a manifest (OUT_DIR/manifest.jsonl) that a second "
                    "run uses to skip what is done and unchanged. Exit "
                    "status: 0 every series done, 1 a series or folder "
                    "failed or none was found, 2 usage error.")
    parser.add_argument("root", metavar="ROOT", help="folder tree of DICOM files")
    parser.add_argument("out_dir", metavar="OUT_DIR", help="folder for the models")
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--iso", type=float, metavar="VALUE",
                      help="the surface where the image crosses VALUE (HU)")
    what.add_argument("--range", type=parse_range, metavar="LOWER..UPPER",
                      help="the boundary of the voxels in the range (HU)")
    what.add_argument("--preset", metavar="NAME",
                      help="a named range (see orvex convert --help); the "
                           "default is bone")
    what.add_argument("--auto", action="store_true",
                      help="the value chosen from each image's statistics")
    # No defaults of the command's own: run() fills in the library's.
    parser.add_argument("--frame", choices=tuple(_FRAMES))
    parser.add_argument("--format", choices=FORMATS, default=DEFAULT_FORMAT)
    parser.add_argument("--ascii", action="store_true", help="STL as text")
    parser.add_argument("--no-close", action="store_true",
                        help="leave surfaces open at the volume's edge")
    parser.add_argument("--keep", choices=tuple(_KEEPS))
    parser.add_argument("--min-volume", type=float, metavar="MM3")
    parser.add_argument("--smooth", type=float, metavar="0..1")
    parser.add_argument("--decimate", type=float, metavar="SHARE")
    parser.add_argument("--max-error", type=float, metavar="MM")
    # Recorded in the manifest only when given, so earlier manifests still
    # name the same options.
    parser.add_argument("--fill-cavities", action="store_true", default=None)
    parser.add_argument("--hollow", type=float, metavar="MM")
    parser.add_argument("--drain-holes", type=int, metavar="N")
    parser.add_argument("--drain-diameter", type=float, metavar="MM")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--jobs", type=int, metavar="N",
                       help="conversions at once (default: one per core)")
    where.add_argument("--dask", metavar="ADDRESS",
                       help="run on the Dask cluster of this scheduler")
    parser.add_argument("--patient-in-names", action="store_true",
                        help="start each file name with the Patient ID")
    parser.add_argument("--timeout", type=float, metavar="SECONDS",
                        help="stop a series' conversion after this long")
    parser.add_argument("--tasks-per-process", type=int, metavar="N",
                        default=TASKS_PER_PROCESS,
                        help="series (or listings) a worker process serves "
                             "before a new one takes over; 1: a fresh process "
                             f"for each (default {TASKS_PER_PROCESS})")
    parser.add_argument("--quiet", action="store_true",
                        help="no progress bar or summary; failures still show")
    return parser


# Names in the messages of run() that the command spells as options.
_OPTION_NAMES = ("jobs", "dask", "tasks_per_process", "timeout", "format",
                 "iso", "range", "preset", "frame", "keep", "min_volume",
                 "smooth", "decimate", "max_error")


def _usage_error(message: str) -> int:
    name, space, rest = message.partition(" ")
    if name.rstrip(":") in _OPTION_NAMES:
        message = "--" + name.replace("_", "-") + space + rest
    text = " ".join(message.split())  # one line, whatever the message holds
    print(f"orvex batch: {text} (try orvex batch --help)", file=sys.stderr)
    return 2


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = _parser().parse_args(argv)
    except _Usage as error:
        return _usage_error(str(error))
    options = {"iso": args.iso, "range": args.range, "preset": args.preset,
               "auto": args.auto, "frame": args.frame, "ascii": args.ascii,
               "close": not args.no_close, "keep": args.keep,
               "min_volume": args.min_volume, "smooth": args.smooth,
               "decimate": args.decimate, "max_error": args.max_error,
               "fill_cavities": args.fill_cavities, "hollow": args.hollow,
               "drain_holes": args.drain_holes,
               "drain_diameter": args.drain_diameter}
    try:
        summary = run(args.root, args.out_dir, jobs=args.jobs, dask=args.dask,
                      format=args.format, patient_in_names=args.patient_in_names,
                      timeout=args.timeout,
                      tasks_per_process=args.tasks_per_process,
                      progress=False if args.quiet else None,
                      **options)
    except Error as error:
        if error.status == "argument":
            return _usage_error(str(error))
        print(f"orvex batch: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"orvex batch: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("orvex batch: interrupted; the manifest holds what was done",
              file=sys.stderr)
        return 130
    if not args.quiet:
        folders = summary["folders"]
        print(f"{summary['series']} series in {folders} "
              f"folder{'' if folders == 1 else 's'}: "
              f"{summary['converted']} converted, {summary['unchanged']} "
              f"unchanged, {summary['skipped']} skipped (not a volume), "
              f"{summary['failed']} failed"
              + (f"; {summary['folders_failed']} folders could not be listed"
                 if summary["folders_failed"] else "")
              + f". Manifest: {summary['manifest']}; page: "
              f"{os.path.join(os.path.dirname(summary['manifest']), PAGE)}")
    if summary["series"] == 0:
        print(f"orvex batch: no readable series under {args.root}", file=sys.stderr)
        return 1
    return 1 if summary["failed"] or summary["folders_failed"] else 0
