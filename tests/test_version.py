"""One version, in VERSION: every document that names it must name the same.
The Makefile reads the file for the artifact names; these copies are text a
reader sees without building anything."""

import re

import pytest

from conftest import ROOT

VERSION = (ROOT / "VERSION").read_text().strip()


def test_version_is_plain():
    assert re.fullmatch(r"\d+\.\d+\.\d+", VERSION), VERSION


def man_footer(text):
    th = next(line for line in text.splitlines() if line.startswith(".TH "))
    return re.findall(r'"[^"]*"|\S+', th)[4].strip('"')


# file, what the version is found in, how to get it; each must be found.
COPIES = [
    ("sepmask.1", lambda text: [man_footer(text)], "sepmask {}"),
    ("NEWS.md", lambda text: re.findall(r"^## (sepmask \S+)", text, re.M)[:1], "sepmask {}"),
    ("README.md", lambda text: re.findall(r"sepmask[-_ ](\d+\.\d+\.\d+)", text), "{}"),
    ("README-windows.md", lambda text: re.findall(r"sepmask[-_ ](\d+\.\d+\.\d+)", text), "{}"),
    ("debian/changelog", lambda text: re.findall(r"\Asepmask \((\d+\.\d+\.\d+)-", text), "{}"),
]


@pytest.mark.parametrize("name,find,form", COPIES, ids=[c[0] for c in COPIES])
def test_every_copy_names_the_version(name, find, form):
    path = ROOT / name
    if name.startswith("debian/") and not (ROOT / "debian").is_dir():
        pytest.skip("no Debian packaging in this tree")
    found = find(path.read_text())
    assert found, f"{name} names no version"
    assert set(found) == {form.format(VERSION)}, f"{name}: {found}"
