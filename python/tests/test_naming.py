"""Model names from untrusted header texts: safe, bounded, stable, unique,
and free of the patient unless asked."""
from __future__ import annotations

import os
import random
import re

import pytest

from orvex import naming

SAFE = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*\.stl")

HOSTILE = [
    "../../etc/passwd", "..", ".", "/", "//", "a/b\\c", "~root", "-rf",
    "$(rm -rf ~); `id` | & ; < > * ? ! ' \" # { } [ ]", "%s%n%x",
    "\x00\x01\x1b[31mred\x7f", "line\nbreak\r\n", "\t spaced \t", "x" * 300,
    "Schädel Kopf ☠ 頭部", "\u202etxt.exe", "CON", "nul.", "...hidden",
    ".bashrc", "a..b...c", "é" * 100, "", None,
]


def series(description=None, patient_name="SECRETNAME^Jane",
           patient_id="ID98765", study_date="20240131", study_id="4711",
           number=3, uid="1.2.3"):
    return {"description": description, "patient_name": patient_name,
            "patient_id": patient_id, "study_date": study_date,
            "study_id": study_id, "number": number, "uid": uid}


def random_texts(count, seed):
    alphabet = ("abcXYZ019 ./\\~-_.:;$`'\"|&<>*?!#%\x00\x01\x1b\n\t"
                "éü☠頭\u202e\udcff")
    generator = random.Random(seed)
    return ["".join(generator.choice(alphabet)
                    for _ in range(generator.randint(0, 120)))
            for _ in range(count)]


def assert_safe(name):
    assert SAFE.fullmatch(name), name
    assert len(name.encode()) <= 160
    assert ".." not in name
    assert os.path.normpath(os.path.join("/out", name)) == "/out/" + name


@pytest.mark.parametrize("patient", [False, True])
def test_hostile_headers_give_safe_names(patient):
    texts = HOSTILE + random_texts(500, seed=13)
    for text in texts:
        for field in ("description", "study_id", "study_date", "patient_name",
                      "patient_id"):
            name = naming.model_name(series(**{field: text}), "a/b", "stl",
                                     patient=patient)
            assert_safe(name)
        for folder in (text or "x", "."):
            assert_safe(naming.model_name(series(uid=text), folder, "stl"))


def test_no_patient_in_names_unless_asked():
    for text in HOSTILE[:5] + ["Thorax"]:
        name = naming.model_name(series(description=text), ".", "stl")
        assert "SECRETNAME" not in name and "98765" not in name
    asked = naming.model_name(series(), ".", "stl", patient=True)
    assert asked.startswith("ID98765_")
    by_name = naming.model_name(series(patient_id=""), ".", "stl", patient=True)
    assert by_name.startswith("SECRETNAME-Jane_")
    nothing = naming.model_name(series(patient_id="../", patient_name=None), ".",
                                "stl", patient=True)
    assert nothing.startswith("nopatient_")


def test_names_read_as_study_and_series():
    assert (naming.model_name(series("Thorax 1.0 B31f"), "p/s", "stl")
            == "20240131-4711_s3_Thorax-1.0-B31f_"
            + naming.digest("p/s", "1.2.3") + ".stl")
    plain = naming.model_name(series(None, study_date="2024-01-31",
                                     study_id="", number=None), ".", "STL")
    assert re.fullmatch(r"nodate_snone_[0-9a-f]{10}\.stl", plain)
    assert "_s-2_" in naming.model_name(series(number=-2), ".", "stl")


def test_names_are_stable_and_unique():
    same_headers = [naming.model_name(series("same"), f"folder{i % 50}",
                                      "stl") for i in range(50)]
    same_headers += [naming.model_name(series("same", uid=f"1.2.{i}"), "f",
                                       "stl") for i in range(5000)]
    assert len({n.casefold() for n in same_headers}) == len(same_headers)
    again = [naming.model_name(series("same"), f"folder{i % 50}", "stl")
             for i in range(50)]
    assert again == same_headers[:50]


def test_with_suffix():
    assert naming.with_suffix("a_b.stl", 2) == "a_b-2.stl"
    assert_safe(naming.with_suffix("a_b.stl", 12))
