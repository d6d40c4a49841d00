"""An input that is also the output: refused when the output would run ahead
of the reading, as `sepmask f >> f` would read back its own output until the
disk is full; kept when the output trails it, as `sepmask f 1<>f` does."""

import os
import resource

import pytest

from conftest import model_sanitize, report, reports

# An input is the output when the two are one file by device and inode.
pytestmark = pytest.mark.posix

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


def run_on(sm, tmp_path, args, stdout, flags, stdin=None):
    """Run in tmp_path with stdout opened on a file there with these flags,
    and stdin, when named, read from another file there."""
    out_fd = os.open(tmp_path / stdout, flags, 0o644)
    in_fd = os.open(tmp_path / stdin, os.O_RDONLY) if stdin else None
    try:
        kwargs = {"stdin": in_fd} if stdin else {}
        return sm.run(*args, stdout=out_fd, cwd=tmp_path, preexec_fn=limit_file_size, **kwargs)
    finally:
        os.close(out_fd)
        if in_fd is not None:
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
}


@pytest.mark.parametrize("size", ["small", "chunks"])
@pytest.mark.parametrize("case", REFUSED)
def test_output_running_ahead_of_its_input_is_refused(sm, tmp_path, case, size):
    args, stdin, flags, name, after = REFUSED[case]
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


@pytest.mark.parametrize("args,stdin", [(["e"], None), ([], "e"), (["a", "e"], None)],
                         ids=["operand", "stdin", "after-another"])
def test_appending_an_empty_file_to_itself_goes_on(sm, tmp_path, args, stdin):
    # Nothing is left to read, so nothing can run on: `sepmask e >> e` exits
    # 0 as cat does, and an earlier input's bytes still buffered land in e.
    (tmp_path / "e").write_bytes(b"")
    (tmp_path / "a").write_bytes(FIRST)
    out = run_on(sm, tmp_path, args, "e", APPEND, stdin=stdin)
    assert (out.stderr, out.status) == (b"", 0)
    assert (tmp_path / "e").read_bytes() == (model(FIRST) if "a" in args else b"")
