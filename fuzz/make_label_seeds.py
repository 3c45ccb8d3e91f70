#!/usr/bin/python3
"""Writes the seeds of the seg and rtstruct harnesses with the test suite's
pydicom writers (tests/fixtures), small on purpose:

    fuzz/make_label_seeds.py

seg/seeds: binary SEG with frames that start inside a byte, overlapping
segments and left-out frames; fractional (RLE); label map (deflated); one
in implicit VR. rtstruct/seeds: structure sets on fuzz/series (holes, a
keyhole, a self-crossing contour, points and open contours, an ROI without
contours) and one whose series is not there, so the grid comes from its
contours.
"""
import os
import pathlib
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "fixtures"))
import write_rtstruct  # noqa: E402
import write_seg  # noqa: E402


def seg_seeds(folder, scratch):
    rows, columns, planes = 5, 7, 4
    masks = np.zeros((3, planes, rows, columns), np.uint8)
    masks[0, 1:3, 1:4, 1:6] = 1
    masks[1, 2:4, 2:5, 3:7] = 1  # overlaps segment 1
    masks[2, 0, 0, 0:2] = 1
    raw = os.path.join(scratch, "masks.raw")
    masks.tofile(raw)
    fractions = os.path.join(scratch, "fractions.raw")
    (masks * 180 + 20).astype(np.uint8).tofile(fractions)
    segments = [{"number": 1, "label": "Liver", "lab": [34891, 53480, 50167]},
                {"number": 2, "label": "Lesion"},
                {"number": 3, "label": "Speck", "lab": [65535, 32896, 32896]}]
    base = {"rows": rows, "columns": columns, "planes": planes, "mask": raw,
            "segments": segments, "pixel_spacing": [0.8, 0.6],
            "positions": [[-10, 5 + 2.5 * k, 30] for k in range(planes)],
            "orientation": [1, 0, 0, 0, 0, -1]}
    fixtures = [
        dict(base, path="binary.dcm", skip_empty=True, shuffle=True),
        dict(base, path="fractional.dcm", type="FRACTIONAL", mask=fractions,
             max_fractional=200, transfer_syntax="rle"),
        dict(base, path="labelmap.dcm", type="LABELMAP",
             segments=[segments[0], segments[2]],
             mask=os.path.join(scratch, "apart.raw"),
             transfer_syntax="deflated"),
        dict(base, path="implicit.dcm", transfer_syntax="implicit",
             spacing_between=2.5, skip_empty=True),
    ]
    masks[[0, 2]].tofile(fixtures[2]["mask"])
    for fixture in fixtures:
        fixture["path"] = str(folder / fixture["path"])
        write_seg.write(fixture)


def rt_seeds(folder, series):
    origin, pixel, step = np.array([-112.0, -149.0, 22.5]), 8.0, 5.0

    def contour(points, k, kind="CLOSED_PLANAR"):
        return {"type": kind, "points": [
            [float(v) for v in origin + [x * pixel, y * pixel, k * step]]
            for x, y in points]}

    def box(x0, y0, x1, y1):
        return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]

    keyhole = [(4.5, 5.5), (20.5, 5.5), (20.5, 22.5), (4.5, 22.5), (4.5, 14),
               (8.5, 14), (8.5, 18.5), (16.5, 18.5), (16.5, 9.5), (8.5, 9.5),
               (8.5, 14), (4.5, 14)]
    rois = [
        {"number": 1, "name": "Ring", "color": [220, 40, 30], "contours": [
            contour(box(4.5, 5.5, 20.5, 22.5), k) for k in (2, 3)] + [
            contour(box(8.5, 9.5, 16.5, 18.5), 2),
            contour(box(11.5, 12.5, 13.5, 15.5), 2)]},
        {"number": 2, "name": "Keyhole", "contours": [contour(keyhole, 3)]},
        {"number": 3, "name": "Bowtie", "contours": [
            contour([(3, 3), (9, 9), (9, 3), (3, 9)], 4),
            contour(box(2.5, 2.5, 8.5, 8.5), 5)]},
        {"number": 4, "name": "Marks", "contours": [
            contour([(20, 20)], 3, "POINT"),
            contour(box(20, 20, 25, 25), 3, "OPEN_PLANAR")]},
        {"number": 5, "name": "Never drawn"},
    ]
    write_rtstruct.write({"path": str(folder / "on-series.dcm"),
                          "referenced_ct": str(series), "rois": rois})
    write_rtstruct.write({"path": str(folder / "alone.dcm"),
                          "rois": rois[:3]})


def main():
    with tempfile.TemporaryDirectory() as scratch:
        seg = HERE / "seg" / "seeds"
        seg.mkdir(parents=True, exist_ok=True)
        seg_seeds(seg, scratch)
    rt = HERE / "rtstruct" / "seeds"
    rt.mkdir(parents=True, exist_ok=True)
    rt_seeds(rt, HERE / "series")


if __name__ == "__main__":
    main()
