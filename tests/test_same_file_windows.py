"""The Windows build's own output on its input, under wine: the same file
with bytes left to read is refused whatever the output's position, access or
parent, given its files by POSIX parents and by Windows ones (cmd.exe, a C
runtime's _spawn, a Go or Rust program)."""

import contextlib
import os
import resource
import shutil
import subprocess

import pytest

from conftest import ROOT, report, reports
from test_same_file import APPEND, FIRST, IN_PLACE, SIZES, model, two_file_systems  # noqa: F401 (a fixture)


# On Windows, where no shell writes `1<>f` and so no in-place form is to be
# kept, an output on an input's own file with bytes left to read is refused,
# whatever the output's position, access or parent; anything else goes on.
# Each row: who opens the output, a POSIX parent by its flags (wine makes
# its descriptors handles with no volume) or a Windows parent
# (tests/windows-parent.cpp) by its mode; the file that is stdout; the
# arguments; stdin (a file; "f read", f read to its end first; "pipe", f's
# bytes through a pipe); the name refused (None: it runs); and the output
# file afterwards from f's original bytes.
WINDOWS = {
    "in-place": (IN_PLACE, "f", ["f"], None, "f", lambda f: f),
    "in-place-by-stdin": (IN_PLACE, "f", [], "f", "stdin", lambda f: f),
    "in-place-by-parent": ("read-write", "f", ["f"], None, "f", lambda f: f),
    "in-place-by-runtime": ("runtime-read-write", "f", ["f"], None, "f", lambda f: f),
    "in-place-second-operand": ("read-write", "f", ["a", "f"], None, "f", lambda f: model(FIRST) + f[len(FIRST):]),
    "cmd-append": ("at-end", "f", ["f"], None, "f", lambda f: f),
    "append-only": ("append-data", "f", ["f"], None, "f", lambda f: f),
    "append-only-by-hard-link": ("append-data", "link", ["f"], None, "f", lambda f: f),
    "runtime-append": ("runtime-append", "f", ["f"], None, "f", lambda f: f),
    "one-handle-for-both": ("one-handle", "f", [], None, "stdin", lambda f: f),
    # Nothing left to read: nothing can run on.
    "stdin-read-to-its-end": (APPEND, "f", [], "f read", None, lambda f: f),
    "one-handle-at-its-end": ("one-handle-at-end", "f", [], None, None, lambda f: f),
    # out a copy of f: the same size, another file.
    "append-only-elsewhere": ("append-data", "out", ["f"], None, None, lambda f: f + model(f)),
    "appended-elsewhere": (APPEND, "out", [], "f", None, lambda f: f + model(f)),
    "from-a-pipe": (APPEND, "f", [], "pipe", None, lambda f: f + model(f)),
}


@pytest.fixture
def under_wine(sm):
    # Asked before any other fixture, so that nothing is made for a skip.
    if not sm.under_wine:
        pytest.skip("the Windows build under wine only")


@pytest.fixture(scope="session")
def windows_parent(tmp_path_factory):
    compiler = shutil.which("x86_64-w64-mingw32-g++-win32") or shutil.which("x86_64-w64-mingw32-g++")
    if compiler is None:
        pytest.skip("needs x86_64-w64-mingw32-g++ to build the Windows parent (make release installs it)")
    exe = tmp_path_factory.mktemp("windows-parent") / "windows-parent.exe"
    subprocess.run([compiler, "-Wall", "-Wextra", "-Werror", "-O2", "-static", "-o", exe,
                    ROOT / "tests" / "windows-parent.cpp"], check=True)
    return exe


def run_on_windows(sm, tmp_path, request, parent, args, stdout, stdin, limit=8 << 20):
    """Run under wine in tmp_path with stdout opened on a file there by a
    POSIX parent, by these flags, or by a Windows one, by its mode; stdin
    as WINDOWS has it.  limit caps the size of any file it writes."""
    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    if isinstance(parent, str):
        exe = request.getfixturevalue("windows_parent")
        return sm.run(*args, cwd=tmp_path, preexec_fn=limited, parent=[str(exe), parent, stdout])
    kwargs = {"input": (tmp_path / "f").read_bytes()} if stdin == "pipe" else {}
    with contextlib.ExitStack() as opened:
        out = opened.enter_context(open(tmp_path / stdout, "ab" if parent == APPEND else "r+b"))
        if stdin not in (None, "pipe"):
            kwargs["stdin"] = opened.enter_context(open(tmp_path / stdin.split()[0], "rb"))
            if stdin.endswith(" read"):
                kwargs["stdin"].seek(0, os.SEEK_END)
        return sm.run(*args, stdout=out, cwd=tmp_path, preexec_fn=limited, **kwargs)


def windows_verdict(out, name):
    if name is None:
        return (out.stderr, out.status) == (b"", 0)
    return (reports(out.stderr), out.status) == (report("None", f"{name}: input file is output file"), 1)


@pytest.mark.parametrize("size", ["small", "chunks"])
@pytest.mark.parametrize("case", WINDOWS)
def test_windows_output_on_its_input(sm, under_wine, tmp_path, case, size, request):
    parent, stdout, args, stdin, name, after = WINDOWS[case]
    given = SIZES[size]
    (tmp_path / "f").write_bytes(given)
    (tmp_path / "a").write_bytes(FIRST)
    (tmp_path / "out").write_bytes(given)
    os.link(tmp_path / "f", tmp_path / "link")
    out = run_on_windows(sm, tmp_path, request, parent, args, stdout, stdin)
    assert windows_verdict(out, name), out
    assert (tmp_path / stdout).read_bytes() == after(given)


FOUR_GIB = 4 << 30
TAIL = b'1,"x\ny"\n'  # 8 bytes


def big_file(path):
    """A sparse file of 4 GiB + 8 bytes, TAIL last: its size's low half is 8."""
    with open(path, "wb") as f:
        f.truncate(FOUR_GIB)
        f.seek(FOUR_GIB)
        f.write(TAIL)


def tail(path, n):
    with open(path, "rb") as f:
        f.seek(-n, os.SEEK_END)
        return os.fstat(f.fileno()).st_size, f.read()


# A file past 4 GiB, where a size or position cut to 32 bits would be 8:
# the parent (as WINDOWS has it), args, stdin, the name refused (None: it
# runs).  The output is f, which must stay as it was.
PAST_4_GIB = {
    "appended": (APPEND, ["f"], None, "f"),
    "cmd-append": ("at-end", ["f"], None, "f"),
    "stdin-read-to-its-end": (APPEND, [], "f read", None),
}


@pytest.mark.parametrize("case", PAST_4_GIB)
def test_windows_file_past_4_gib_as_its_own_output(sm, under_wine, tmp_path, case, request):
    parent, args, stdin, name = PAST_4_GIB[case]
    big_file(tmp_path / "f")
    out = run_on_windows(sm, tmp_path, request, parent, args, "f", stdin)
    assert windows_verdict(out, name), out
    assert tail(tmp_path / "f", 8) == (FOUR_GIB + 8, TAIL)


@pytest.mark.parametrize("parent", [APPEND, "at-end"], ids=["posix", "cmd-append"])
def test_windows_files_differing_past_4_gib_are_two(sm, under_wine, tmp_path, two_file_systems, parent, request):
    # One index on two file systems, where wine gives no volume (a POSIX
    # parent's handles, and any on a tmpfs): only the size's high half
    # tells these two apart.
    small, big = two_file_systems[0] / "f", two_file_systems[1] / "g"
    small.write_bytes(TAIL)
    big_file(big)
    assert small.stat().st_ino == big.stat().st_ino, "two fresh tmpfs gave their first files other inode numbers"
    out = run_on_windows(sm, tmp_path, request, parent, ["a/f"], "b/g", None, limit=FOUR_GIB + (8 << 20))
    assert windows_verdict(out, None), out
    assert tail(big, 16) == (FOUR_GIB + 16, TAIL + model(TAIL))
