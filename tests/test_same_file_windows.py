"""The Windows build's own output on its input, under wine: the same file
with bytes left to read is refused whatever the output's position, access or
parent, given its files by POSIX parents and by Windows ones (cmd.exe, a C
runtime's _spawn, a Go or Rust program); a console is no file at all."""

import contextlib
import fcntl
import os
import pty
import re
import shutil
import subprocess
import sys
import termios
import threading
import time

import pytest

from conftest import ROOT, Result, report, reports
from test_same_file import APPEND, FIRST, IN_PLACE, SIZES, limit_file_size, model
from test_same_file import two_file_systems  # noqa: F401 (a fixture, asked for by name)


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


def run_on_windows(sm, tmp_path, request, parent, args, stdout, stdin):
    """Run under wine in tmp_path with stdout opened on a file there by a
    POSIX parent, by these flags, or by a Windows one, by its mode; stdin
    as WINDOWS has it."""
    if isinstance(parent, str):
        exe = request.getfixturevalue("windows_parent")
        return sm.run(*args, cwd=tmp_path, preexec_fn=limit_file_size, parent=[str(exe), parent, stdout])
    kwargs = {"input": (tmp_path / "f").read_bytes()} if stdin == "pipe" else {}
    with contextlib.ExitStack() as opened:
        out = opened.enter_context(open(tmp_path / stdout, "ab" if parent == APPEND else "r+b"))
        if stdin not in (None, "pipe"):
            kwargs["stdin"] = opened.enter_context(open(tmp_path / stdin.split()[0], "rb"))
            if stdin.endswith(" read"):
                kwargs["stdin"].seek(0, os.SEEK_END)
        return sm.run(*args, stdout=out, cwd=tmp_path, preexec_fn=limit_file_size, **kwargs)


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


# A writer appending to a file one byte at a time, about 60 KB/s, as a log
# grows while it is read; it stops by itself after a minute.
APPENDER = """
import itertools, os, sys, time
fd, end = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND), time.monotonic() + 60
for n in itertools.count(1):
    os.write(fd, b"x")
    if n % 64 == 0:
        time.sleep(0.001)
        if time.monotonic() > end:
            break
"""
GROWING_RUNS = 20


@pytest.mark.parametrize("parent", [APPEND, "at-end"], ids=["posix", "cmd-append"])
def test_windows_growing_file_as_its_own_output(sm, under_wine, tmp_path, parent, request):
    # `sepmask f >> f` while another process appends to f: f's size moves
    # between any two looks at it, and the run must be refused each time,
    # f holding its bytes and the appender's alone.
    given = SIZES["small"]
    f = tmp_path / "f"
    failed = []
    for run in range(GROWING_RUNS):
        f.write_bytes(given)
        appender = subprocess.Popen([sys.executable, "-c", APPENDER, f], preexec_fn=limit_file_size)
        try:
            while f.stat().st_size == len(given) and appender.poll() is None:
                time.sleep(0.001)
            out = run_on_windows(sm, tmp_path, request, parent, ["f"], "f", None)
        finally:
            appender.kill()
            appender.wait()
        grown = f.read_bytes()
        if not (windows_verdict(out, "f") and grown.startswith(given) and not grown[len(given):].strip(b"x")):
            failed.append((run, out.status, reports(out.stderr), len(grown)))
    assert not failed, f"not refused in {len(failed)} of {GROWING_RUNS} runs: {failed[:3]}"


# Wine's console on a terminal draws with escape sequences (the cursor hidden
# and shown around each character) and ends lines with CRLF.
TERMINAL_CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\r")


def run_on_console(sm, tmp_path, request, args, side, typed=b""):
    """Run under wine with a terminal as its console on one side: "stdout",
    the screen, whose text is returned as stdout; or "stdin", with these
    keys typed and then an end of input, the output going to tmp_path/out.
    Wine's console on a terminal ends its input at a ^C that reaches it as a
    key: with the terminal's signal keys off, and (wine 10) the console's
    processed input too, which the Windows parent turns off; else it is a
    Ctrl+C event, which ends the program.  ^Z and ^D are only characters."""
    screen, terminal = pty.openpty()
    attrs = termios.tcgetattr(terminal)
    attrs[3] &= ~termios.ISIG
    termios.tcsetattr(terminal, termios.TCSANOW, attrs)

    def own_terminal():
        os.setsid()
        fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)

    shown = bytearray()

    def show():
        with contextlib.suppress(OSError):  # EIO once the terminal is gone
            while chunk := os.read(screen, 4096):
                shown.extend(chunk)

    command, sides = [*sm.command, *args], {"stdin": subprocess.DEVNULL, "stdout": terminal}
    if side == "stdin":
        (tmp_path / "out").write_bytes(b"")
        parent = request.getfixturevalue("windows_parent")
        command = [*sm.emulator, str(parent), "keys-console", "out", sm.windows_path, *args]
        sides = {"stdin": terminal, "stdout": subprocess.DEVNULL}
    # A console can have wine load a display driver, and the Wayland one
    # prints an error of its own where the environment names no runtime
    # directory (a fresh Debian root); an empty one, it finds no display
    # and says nothing.
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    try:
        proc = subprocess.Popen(command, **sides, stderr=subprocess.PIPE, cwd=tmp_path,
                                env=sm.env(XDG_RUNTIME_DIR=str(runtime)), preexec_fn=own_terminal)
    finally:
        os.close(terminal)
    reader = threading.Thread(target=show, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 60
        if side == "stdin":
            # Typed once the console reads, its terminal then made raw; ^C
            # again and again, as one that comes between two reads is lost.
            while termios.tcgetattr(screen)[3] & termios.ICANON and proc.poll() is None:
                assert time.monotonic() < deadline, "wine's console never read from its terminal"
                time.sleep(0.01)
            with contextlib.suppress(OSError):  # gone already
                os.write(screen, typed)
            while proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
                with contextlib.suppress(OSError):
                    os.write(screen, b"\x03")
        stderr = proc.communicate(timeout=max(deadline - time.monotonic(), 1))[1]
    finally:
        proc.kill()
        proc.wait()
        reader.join(timeout=5)
        os.close(screen)
    return Result(TERMINAL_CONTROL.sub(b"", bytes(shown)), sm.posix_stderr(stderr), proc.returncode)


# The console is no file, neither as standard output nor as standard input:
# the run goes on as with a pipe.
def test_windows_console_as_stdout(sm, under_wine, tmp_path, request):
    given = b'a,"b,c\nd",e\n'  # shorter than a console line
    (tmp_path / "f").write_bytes(given)
    out = run_on_console(sm, tmp_path, request, ["f"], "stdout")
    assert (out.stderr, out.status, out.stdout) == (b"", 0, model(given))


def test_windows_console_as_stdin(sm, under_wine, tmp_path, request):
    # Two lines typed, a quoted record separator between them; the console
    # gives each line with CRLF.
    out = run_on_console(sm, tmp_path, request, [], "stdin", typed=b'a,"b\rc,d"\r')
    assert (out.stderr, out.status) == (b"", 0)
    assert (tmp_path / "out").read_bytes() == model(b'a,"b\r\nc,d"\r\n')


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
def test_windows_one_index_on_two_file_systems_is_one_file(sm, under_wine, tmp_path, two_file_systems, parent,
                                                           request):
    # Where wine gives no volume (a POSIX parent's handles, and any on a
    # tmpfs) the index alone decides: two files of one index on two file
    # systems are taken for one, whatever their sizes, and refused.
    f, g = two_file_systems[0] / "f", two_file_systems[1] / "g"
    f.write_bytes(SIZES["small"])
    g.write_bytes(b"before\n")
    assert f.stat().st_ino == g.stat().st_ino, "two fresh tmpfs gave their first files other inode numbers"
    out = run_on_windows(sm, tmp_path, request, parent, ["a/f"], "b/g", None)
    assert windows_verdict(out, "a/f"), out
    assert (f.read_bytes(), g.read_bytes()) == (SIZES["small"], b"before\n")
