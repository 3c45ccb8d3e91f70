"""Pictures from Python: the preview a conversion writes, orvex.preview of
files and of arrays, the same pictures as the tool's, and the thumbnail
inside a 3MF package read back with the zip module."""
from __future__ import annotations

import struct
import xml.etree.ElementTree as ElementTree
import zipfile
from pathlib import Path

import numpy as np
import pytest

import orvex
from conftest import run_tool

THUMBNAIL_TYPE = ("http://schemas.openxmlformats.org/package/2006/"
                  "relationships/metadata/thumbnail")


def png_size(data: bytes):
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def test_conversion_preview_is_the_tools_and_3mf_carries_a_thumbnail(
        small_series, tmp_path):
    report = orvex.convert(small_series, tmp_path / "m.3mf", iso=300,
                           preview=tmp_path / "ours.png",
                           views=["anterior", "superior"], preview_size=64)
    assert report["seconds"]["preview"] > 0
    run_tool("convert", small_series, tmp_path / "n.3mf", "--iso", "300",
             "--quiet", "--preview", tmp_path / "tool.png", "--views",
             "anterior,superior", "--preview-size", "64")
    ours = (tmp_path / "ours.png").read_bytes()
    assert ours == (tmp_path / "tool.png").read_bytes()
    width, height = png_size(ours)
    assert width == 128 and height > 64

    with zipfile.ZipFile(tmp_path / "m.3mf") as package:
        assert "Metadata/thumbnail.png" in package.namelist()
        assert png_size(package.read("Metadata/thumbnail.png")) == (256, 256)
        relationships = ElementTree.fromstring(package.read("_rels/.rels"))
        targets = {r.get("Type"): r.get("Target") for r in relationships}
        assert targets[THUMBNAIL_TYPE] == "/Metadata/thumbnail.png"
        types = ElementTree.fromstring(package.read("[Content_Types].xml"))
        assert {"png": "image/png"}.items() <= {
            t.get("Extension"): t.get("ContentType") for t in types}.items()


def test_preview_of_a_file_of_arrays_and_of_the_tool_agree(small_series,
                                                          tmp_path):
    vertices, faces, _ = orvex.surface(small_series, iso=300)
    orvex.convert(small_series, tmp_path / "m.stl", iso=300)
    picture = orvex.preview(tmp_path / "m.stl", tmp_path / "ours.png",
                            views="oblique,lateral", size=48)
    assert picture.dtype == np.uint8 and picture.shape[1:] == (96, 3)
    run_tool("preview", tmp_path / "m.stl", tmp_path / "tool.png", "--views",
             "oblique,lateral", "--size", "48")
    assert (tmp_path / "ours.png").read_bytes() == \
        (tmp_path / "tool.png").read_bytes()
    # The same triangles, welded or not, give the same pixels.
    from_arrays = orvex.preview((vertices, faces), views=["oblique", "lateral"],
                                size=48, caption="")
    from_file = orvex.preview(tmp_path / "m.stl", views=["oblique", "lateral"],
                              size=48, caption="")
    assert from_arrays.shape == (48, 96, 3)
    assert np.array_equal(from_arrays, from_file)


def test_parts_are_drawn_in_their_colours(small_series):
    vertices, faces, _ = orvex.surface(small_series, iso=300)
    half = len(faces) // 2
    picture = orvex.preview([(vertices, faces[:half], (255, 0, 0)),
                             (vertices, faces[half:], (0, 0, 255))],
                            views="anterior", size=64, labels=False)
    r, g, b = (picture[..., i].astype(int) for i in range(3))
    assert ((r > g + 60) & (r > b + 60)).sum() > 20
    assert ((b > g + 60) & (b > r + 60)).sum() > 20


@pytest.mark.parametrize("what,call,status", [
    ("damaged file", lambda d: orvex.preview(d / "bad.obj"), "input"),
    ("missing file", lambda d: orvex.preview(d / "none.stl"), "input"),
    ("no triangles", lambda d: orvex.preview(
        (np.zeros((3, 3)), np.zeros((0, 3)))), "empty"),
    ("index out of range", lambda d: orvex.preview(
        (np.eye(3), [[0, 1, 7]])), "argument"),
    ("unknown view", lambda d: orvex.preview(d / "ok.obj", views="front"),
     "argument"),
    ("too small", lambda d: orvex.preview(d / "ok.obj", size=8), "argument"),
    ("not arrays of three", lambda d: orvex.preview(
        (np.zeros((3, 2)), [[0, 1, 2]])), "argument"),
    ("views without a preview", lambda d: orvex.convert(
        d, d / "m.stl", views="anterior"), "argument"),
    ("preview not .png", lambda d: orvex.convert(
        d, d / "m.stl", preview=d / "p.jpg"), "argument"),
], ids=lambda c: c if isinstance(c, str) else "")
def test_pictures_that_cannot_be_made_raise(tmp_path, what, call, status):
    (tmp_path / "bad.obj").write_text("v 0 0 0\nf 1 2 3\n")
    (tmp_path / "ok.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    with pytest.raises(orvex.Error) as raised:
        call(tmp_path)
    assert raised.value.status == status, raised.value
    assert str(raised.value)
    assert not list(Path(tmp_path).glob("*.png"))
