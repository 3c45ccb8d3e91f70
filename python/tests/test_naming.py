"""Model names from untrusted header texts: safe, bounded, stable, unique,
and free of the patient unless asked."""
from __future__ import annotations

import os
import random
import re
import unicodedata

import pytest

from orvex import naming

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


def kept(char):
    """ASCII letters, digits and ". _ + -"; beyond ASCII, letters, digits and
    their marks only: no space, control, format or symbol character."""
    if char.isascii():
        return char.isalnum() or char in "._+-"
    return unicodedata.category(char)[0] in "LMN"


def assert_safe(name):
    assert name.endswith(".stl") and name[0].isalnum(), name
    assert all(kept(c) for c in name), name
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


# Header text: its part of a name where file names are UTF-8, and where they
# are ASCII only.
FOLDED = [
    ("Ünïcödé 日本語", "Unicode-日本語", "Unicode"),
    ("Schädel Kopf ☠ 頭部", "Schadel-Kopf-頭部", "Schadel-Kopf"),
    ("Nguyễn Thị", "Nguyen-Thi", "Nguyen-Thi"),
    ("ﬁbula ① Ｔ２", "fibula-1-T2", "fibula-1-T2"),
    ("Søren Øst", "Søren-Øst", "Sren-st"),
    ("हिन्दी", "हिन्दी", ""),            # vowel signs stay with their letters
    ("한국어 CT", "한국어-CT", "CT"),      # Hangul stays composed
    ("Ελληνικά", "Ελληνικά", ""),
    ("a\u202eb\u200dc\u00ad", "abc", "abc"),  # format characters vanish
    ("x／y\u2215z", "x-yz", "x-yz"),     # a full-width solidus is one
    ("\u0301\u0308é", "e", "e"),          # marks without a letter go
    ("bad\ufffdbyte", "badbyte", "badbyte"),
]


@pytest.mark.parametrize("text,utf8,ascii_only", FOLDED)
def test_accents_fold_and_other_scripts_stay_where_names_are_utf8(
        text, utf8, ascii_only):
    assert naming.clean(text, 48, unicode=True) == utf8
    assert naming.clean(text, 48, unicode=False) == ascii_only
    name = naming.model_name(series(text), ".", "stl", unicode=True)
    assert_safe(name)
    assert (f"_s3_{utf8}_" if utf8 else "_s3_") in name


def test_limits_are_bytes_cut_at_a_character():
    for text in ("頭" * 40, "é" * 100, "a" * 15 + "頭部", "a" * 14 + "頭部"):
        part = naming.clean(text, naming.LIMITS["study_id"], unicode=True)
        assert 0 < len(part.encode()) <= naming.LIMITS["study_id"]
        assert naming.clean(text, 999, unicode=True).startswith(part)


def test_utf8_names_change_only_where_ascii_ones_lose_a_letter():
    # Names of series whose texts fold to ASCII are those of earlier runs, so
    # that resuming a batch finds its models under the same names.
    alphabet = "abcXYZ019 ./\\~-_:;$`'|&*?#%\x00\x1b\n\téüÅçñ☠→®½²\u202e\udcff"
    generator = random.Random(29)
    for _ in range(2000):
        text = "".join(generator.choice(alphabet)
                       for _ in range(generator.randint(0, 60)))
        assert (naming.clean(text, 48, unicode=True) ==
                naming.clean(text, 48, unicode=False)), repr(text)
