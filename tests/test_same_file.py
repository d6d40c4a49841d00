"""An input that is also the output: refused when the output would run ahead
of the reading, as `sepmask f >> f` would read back its own output until the
disk is full; kept when the output trails it, as `sepmask f 1<>f` does.
The Windows build, under wine, is also given its output by Windows parents,
as cmd.exe, a C runtime's _spawn or a Go or Rust program opens it."""

import os
import resource
import shutil
import socket
import subprocess

import pytest

from conftest import ROOT, Result, model_sanitize, report, reports

SIZES = {
    "small": b'a,"b\nc",d\n',
    "chunks": b'a,"b,c"\n' * 2000,  # several 4096-byte chunks
    # More than the 128 KiB input buffer, so that writing goes on while the
    # input is read again.
    "past-input-buffer": b'1,"x\ny",2\n' * 30000,
}
FIRST = b'a,"b'  # no newline: stays in stdout's buffer, even musl's

APPEND = os.O_WRONLY | os.O_APPEND | os.O_CREAT  # >>
IN_PLACE = os.O_RDWR | os.O_CREAT  # 1<>


def limit_file_size():
    # A regression then ends by SIGXFSZ instead of filling the disk.
    resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 20, 8 << 20))


# stdin as stdout's own open file: `<>f >&0`, and the shell's `exec 3<>f;
# <&3 >&3`, where descriptor 3 stays open in sepmask as well.
ONE_FILE, ONE_FILE_ON_3 = "<>f >&0", "exec 3<>f; <&3 >&3"


def run_on(sm, tmp_path, args, stdout, flags, stdin=None):
    """Run in tmp_path with stdout opened on a file there with these flags,
    and stdin, when named, read from another file there, or from stdout's
    own open file."""
    if stdin == ONE_FILE_ON_3:  # <> opens as IN_PLACE does
        script = 'exec 3<>"$0" && exec "$@" <&3 >&3'
        proc = subprocess.run(["sh", "-c", script, stdout, *sm.command, *args], stderr=subprocess.PIPE,
                              cwd=tmp_path, env=sm.env(), preexec_fn=limit_file_size, timeout=60)
        return Result(b"", sm.posix_stderr(proc.stderr), proc.returncode)
    out_fd = os.open(tmp_path / stdout, flags, 0o644)
    in_fd = out_fd if stdin == ONE_FILE else os.open(tmp_path / stdin, os.O_RDONLY) if stdin else None
    try:
        kwargs = {"stdin": in_fd} if stdin else {}
        return sm.run(*args, stdout=out_fd, cwd=tmp_path, preexec_fn=limit_file_size, **kwargs)
    finally:
        os.close(out_fd)
        if in_fd not in (None, out_fd):
            os.close(in_fd)


def model(data):
    return model_sanitize(data, *b',"\n')


# args, stdin, stdout's flags, the name refused, and f afterwards from f's
# original bytes.
REFUSED = {
    "append-by-operand": (["f"], None, APPEND, "f", lambda f: f),
    "append-by-stdin": ([], "f", APPEND, "stdin", lambda f: f),
    "append-by-hard-link": (["link"], None, APPEND, "link", lambda f: f),
    # The first operand's bytes go out, then the report.
    "append-second-operand": (["a", "f"], None, APPEND, "f", lambda f: f + model(FIRST)),
    # The first operand's bytes are still buffered, yet stdout stands past
    # where f's reading starts.
    "in-place-second-operand": (["a", "f"], None, IN_PLACE, "f", lambda f: model(FIRST) + f[len(FIRST):]),
    # f rewritten in place, then read again with the output at its end.
    "in-place-twice": (["f", "f"], None, IN_PLACE, "f", model),
    # One open file: each read moves the write position along with it, so
    # the output lands past what was read, over what is still to come.
    "one-open-file": ([], ONE_FILE, IN_PLACE, "stdin", lambda f: f),
    "one-open-file-restore": (["-u"], ONE_FILE, IN_PLACE, "stdin", lambda f: f),
    "one-open-file-on-3": ([], ONE_FILE_ON_3, IN_PLACE, "stdin", lambda f: f),
}


# Wine leaves a POSIX parent's O_APPEND on the POSIX side, out of the
# program's sight: there `f 1<>f` cannot be told from `f >> f`, and both are
# refused.  So f is refused as the first operand already.
WINE_REFUSED_SOONER = {"in-place-twice": lambda f: f}
IN_PLACE_UNDER_WINE = "under wine, a POSIX parent's output that trails the input is refused, as it may append"


@pytest.mark.parametrize("size", ["small", "chunks"])
@pytest.mark.parametrize("case", REFUSED)
def test_output_running_ahead_of_its_input_is_refused(sm, tmp_path, case, size):
    args, stdin, flags, name, after = REFUSED[case]
    if sm.under_wine:
        after = WINE_REFUSED_SOONER.get(case, after)
    given = SIZES[size]
    (tmp_path / "f").write_bytes(given)
    (tmp_path / "a").write_bytes(FIRST)
    os.link(tmp_path / "f", tmp_path / "link")
    out = run_on(sm, tmp_path, args, "f", flags, stdin=stdin)
    assert (reports(out.stderr), out.status) == (report("None", f"{name}: input file is output file"), 1)
    assert (tmp_path / "f").read_bytes() == after(given)


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("source", ["operand", "stdin"])
def test_in_place_round_trip(sm, tmp_path, source, size):
    # `sepmask f 1<>f`: the output never runs ahead of the reading, so f is
    # rewritten exactly, in both modes.
    given = SIZES[size]
    f = tmp_path / "f"
    f.write_bytes(given)
    args, stdin = (["f"], None) if source == "operand" else ([], "f")
    sanitized = run_on(sm, tmp_path, args, "f", IN_PLACE, stdin=stdin)
    if sm.under_wine:
        # Refused, and f untouched, rather than run on.
        name = "f" if args else "stdin"
        assert (reports(sanitized.stderr), sanitized.status) == (report("None", f"{name}: input file is output file"), 1)
        assert f.read_bytes() == given
        pytest.xfail(IN_PLACE_UNDER_WINE)
    assert (sanitized.stderr, sanitized.status) == (b"", 0)
    assert f.read_bytes() == model(given)
    restored = run_on(sm, tmp_path, ["-u", *args], "f", IN_PLACE, stdin=stdin)
    assert (restored.stderr, restored.status) == (b"", 0)
    assert f.read_bytes() == given


def test_appending_to_another_file_or_a_device(sm, tmp_path):
    # Only the same regular file is refused: appending elsewhere goes on,
    # and so does /dev/null read and appended to at once.
    given = SIZES["chunks"]
    (tmp_path / "f").write_bytes(given)
    (tmp_path / "out").write_bytes(b"before\n")
    out = run_on(sm, tmp_path, ["f"], "out", APPEND)
    assert (out.stderr, out.status) == (b"", 0)
    assert (tmp_path / "out").read_bytes() == b"before\n" + model(given)
    with open("/dev/null", "ab") as null:
        out = sm.run("/dev/null", stdout=null, preexec_fn=limit_file_size)
    assert (out.stderr, out.status) == (b"", 0)


def test_one_open_socket_or_device_as_both_goes_on(sm):
    # A socket as stdin and stdout, as inetd gives one, and `<>/dev/null
    # >&0` are one open file too, but no regular file: nothing to refuse.
    given = SIZES["chunks"]
    ours, theirs = socket.socketpair()
    with ours, theirs:
        ours.sendall(given)
        ours.shutdown(socket.SHUT_WR)
        out = sm.run(stdin=theirs.fileno(), stdout=theirs.fileno())
        theirs.close()
        got = b"".join(iter(lambda: ours.recv(1 << 16), b""))
    assert (out.stderr, out.status, got) == (b"", 0, model(given))
    fd = os.open("/dev/null", os.O_RDWR)
    try:
        out = sm.run(stdin=fd, stdout=fd)
    finally:
        os.close(fd)
    assert (out.stderr, out.status) == (b"", 0)


@pytest.mark.parametrize("args,stdin,flags", [(["e"], None, APPEND), ([], "e", APPEND), (["a", "e"], None, APPEND),
                                              ([], ONE_FILE, IN_PLACE)],
                         ids=["operand", "stdin", "after-another", "one-open-file"])
def test_an_empty_file_as_its_own_output_goes_on(sm, tmp_path, args, stdin, flags):
    # Nothing is left to read, so nothing can run on: `sepmask e >> e` exits
    # 0 as cat does, and so does `sepmask <>e >&0`; an earlier input's bytes
    # still buffered land in e.
    (tmp_path / "e").write_bytes(b"")
    (tmp_path / "a").write_bytes(FIRST)
    out = run_on(sm, tmp_path, args, "e", flags, stdin=stdin)
    assert (out.stderr, out.status) == (b"", 0)
    assert (tmp_path / "e").read_bytes() == (model(FIRST) if "a" in args else b"")


# How a Windows parent (tests/windows-parent.cpp, by its mode) opens a file
# as standard output: the mode, the file, the arguments, the name refused
# (None: it runs), and the file afterwards from f's original bytes.
WINDOWS_PARENTS = {
    "in-place": ("read-write", "f", ["f"], None, model),
    "in-place-by-runtime": ("runtime-read-write", "f", ["f"], None, model),
    # out a copy of f: the same size, another file.
    "append-only-elsewhere": ("append-data", "out", ["f"], None, lambda f: f + model(f)),
    "cmd-append": ("at-end", "f", ["f"], "f", lambda f: f),
    "append-only": ("append-data", "f", ["f"], "f", lambda f: f),
    "append-only-by-hard-link": ("append-data", "link", ["f"], "f", lambda f: f),
    "runtime-append": ("runtime-append", "f", ["f"], "f", lambda f: f),
    "one-handle-for-both": ("one-handle", "f", [], "stdin", lambda f: f),
    "in-place-second-operand": ("read-write", "f", ["a", "f"], "f", lambda f: model(FIRST) + f[len(FIRST):]),
}


@pytest.fixture(scope="session")
def windows_parent(tmp_path_factory):
    compiler = shutil.which("x86_64-w64-mingw32-g++-win32") or shutil.which("x86_64-w64-mingw32-g++")
    if compiler is None:
        pytest.skip("needs x86_64-w64-mingw32-g++ to build the Windows parent (make release installs it)")
    exe = tmp_path_factory.mktemp("windows-parent") / "windows-parent.exe"
    subprocess.run([compiler, "-Wall", "-Wextra", "-Werror", "-O2", "-static", "-o", exe,
                    ROOT / "tests" / "windows-parent.cpp"], check=True)
    return exe


@pytest.mark.parametrize("size", ["small", "chunks"])
@pytest.mark.parametrize("case", WINDOWS_PARENTS)
def test_windows_parents_output(sm, tmp_path, case, size, request):
    if not sm.under_wine:
        pytest.skip("the Windows build under wine only")
    mode, stdout, args, name, after = WINDOWS_PARENTS[case]
    parent = request.getfixturevalue("windows_parent")
    given = SIZES[size]
    (tmp_path / "f").write_bytes(given)
    (tmp_path / "a").write_bytes(FIRST)
    (tmp_path / "out").write_bytes(given)
    os.link(tmp_path / "f", tmp_path / "link")
    out = sm.run(*args, cwd=tmp_path, preexec_fn=limit_file_size, parent=[str(parent), mode, stdout])
    if name is None:
        assert (out.stderr, out.status) == (b"", 0)
    else:
        assert (reports(out.stderr), out.status) == (report("None", f"{name}: input file is output file"), 1)
    assert (tmp_path / stdout).read_bytes() == after(given)
