"""Every failure is reported, stops the run and gives exit status 1."""

import errno
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import CHUNK_SIZE, ROOT, USAGE, model_sanitize, report, reports, require_root
from test_same_file import strace

# Full devices, signals and closed descriptors are POSIX's.
pytestmark = pytest.mark.posix

CHUNKS = b'a,"b,c"\n' * 2000  # 16000 bytes: several 4096-byte chunks


def run_into(sm, path, *args, **kwargs):
    with open(path, "wb") as out:
        return sm.run(*args, stdout=out, **kwargs)


# Several chunks, and outputs smaller than one with and without a newline.
GIVEN = {"chunks": CHUNKS, "small-no-newline": b"a,b", "small-newlines": b'"a\nb"\n'}


def expected_write_failure(sm, given, source, errno_name):
    """The reports when stdout takes no bytes, by where the write happens."""
    driver = report("None", "failed to copy from stdin" if source == "stdin" else "failed to copy from file in")
    text = sm.errno_text(errno_name)
    if len(given) > CHUNK_SIZE:
        return report(text, f"Failed to write {CHUNK_SIZE} bytes\n") + driver
    # glibc holds a small output until the final flush; musl's stdout starts
    # line-buffered, so a newline sends it out at once and fails there.
    if sm.libc == "musl" and b"\n" in given:
        return report(text, f"Failed to write {len(given)} bytes\n") + driver
    return report(text, "failed to flush stdout")


def run_from(sm, source, given, tmp_path, **kwargs):
    if source == "stdin":
        return sm.run(input=given, **kwargs)
    (tmp_path / "in").write_bytes(given)
    return sm.run("in", cwd=tmp_path, **kwargs)


def ignore_sigpipe():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


def closed_pipe():
    """The write end of a pipe whose reader has gone."""
    reader, writer = os.pipe()
    os.close(reader)
    return writer


@pytest.mark.parametrize("source", ["stdin", "file"])
@pytest.mark.parametrize("given", GIVEN.values(), ids=GIVEN.keys())
def test_output_into_a_full_device(sm, tmp_path, source, given):
    with open("/dev/full", "wb") as full:
        out = run_from(sm, source, given, tmp_path, stdout=full)
    assert (reports(out.stderr), out.status) == (expected_write_failure(sm, given, source, "ENOSPC"), 1)


@pytest.mark.parametrize("source", ["stdin", "file"])
@pytest.mark.parametrize("given", GIVEN.values(), ids=GIVEN.keys())
def test_reader_gone_with_sigpipe_ignored(sm, tmp_path, source, given):
    writer = closed_pipe()
    try:
        out = run_from(sm, source, given, tmp_path, stdout=writer, preexec_fn=ignore_sigpipe)
    finally:
        os.close(writer)
    assert (reports(out.stderr), out.status) == (expected_write_failure(sm, given, source, "EPIPE"), 1)


@pytest.mark.parametrize("given", GIVEN.values(), ids=GIVEN.keys())
def test_reader_gone_with_sigpipe_at_its_default(sm, given):
    # The child starts with SIGPIPE at its default even though Python ignores it.
    writer = closed_pipe()
    try:
        out = sm.run(input=given, stdout=writer)
    finally:
        os.close(writer)
    assert (out.stderr, out.status) == (b"", -signal.SIGPIPE)


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["-u", "--help"]])
def test_help_and_version_into_a_full_device(sm, args):
    out = run_into(sm, "/dev/full", *args)
    assert (reports(out.stderr), out.status) == (report(sm.errno_text("ENOSPC"), "failed to write to stdout"), 1)


def test_empty_input_into_full_device_succeeds(sm):
    out = run_into(sm, "/dev/full", input=b"")
    assert (out.stderr, out.status) == (b"", 0)


def test_directory_as_stdin_is_a_read_failure(sm, tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        out = sm.run(stdin=fd)
    finally:
        os.close(fd)
    assert reports(out.stderr) == report(
        sm.errno_text("EISDIR"), "Failed to read input"
    ) + report("None", "failed to copy from stdin")
    assert (out.stdout, out.status) == (b"", 1)


# A bad operand, how to make it, and the reports it gives.
BAD_OPERANDS = {
    "missing": ("gone", None, [("ENOENT", "failed to open file gone")]),
    "directory": ("dir", "mkdir", [("EISDIR", "Failed to read input"), (None, "failed to copy from file dir")]),
    # /proc/self/mem opens, then fails with EIO at offset 0.
    "unreadable": ("/proc/self/mem", None,
                   [("EIO", "Failed to read input"), (None, "failed to copy from file /proc/self/mem")]),
}
GOOD = {"a": (b'"x\ny', b'"x\x1ey'), "b": (b'"\nb,c\n', b'"\nb,c\n')}  # one field across both


def write_good_files(directory):
    for name, (data, _) in GOOD.items():
        (directory / name).write_bytes(data)


@pytest.mark.parametrize("kind", BAD_OPERANDS)
@pytest.mark.parametrize("position", ["first", "middle", "last"])
def test_bad_operand_stops_the_run(sm, tmp_path, kind, position):
    bad, make, expected = BAD_OPERANDS[kind]
    if make:
        (tmp_path / bad).mkdir()
    write_good_files(tmp_path)
    # 'never' does not exist: trying it would add a report of its own.
    names = {"first": [bad, "a", "never"], "middle": ["a", bad, "never"], "last": ["a", "b", bad]}[position]
    out = sm.run(*names, cwd=tmp_path)
    before = names[: names.index(bad)]
    assert out.stdout == b"".join(GOOD[n][1] for n in before)
    assert reports(out.stderr) == b"".join(
        report(sm.errno_text(e) if e else "None", message) for e, message in expected
    )
    assert out.status == 1


@pytest.mark.parametrize("kind", BAD_OPERANDS)
@pytest.mark.parametrize("given", GIVEN.values(), ids=GIVEN.keys())
def test_bad_operand_after_output_into_a_full_device(sm, tmp_path, kind, given):
    # `sepmask small missing > /dev/full`: what the first operand gave, still
    # buffered when the bad one ends the run, is flushed on the way out, and
    # its loss reported after the first report.  A write that fails before
    # that has ended the run with its own report.
    bad, make, bad_reports = BAD_OPERANDS[kind]
    if make:
        (tmp_path / bad).mkdir()
    (tmp_path / "in").write_bytes(given)
    with open("/dev/full", "wb") as full:
        out = sm.run("in", bad, cwd=tmp_path, stdout=full)
    write_failure = expected_write_failure(sm, given, "file", "ENOSPC")
    expected = write_failure
    if write_failure == report(sm.errno_text("ENOSPC"), "failed to flush stdout"):
        expected = b"".join(report(sm.errno_text(e) if e else "None", m) for e, m in bad_reports) + write_failure
    assert (reports(out.stderr), out.status) == (expected, 1)


# The operands of a run in which the close of `in` fails.
CLOSE_FAILS = {"only": ["in"], "first": ["in", "never"], "after-another": ["a", "in", "never"]}
TRACE_LINE = re.compile(r"(\w+)\((.*)\) += (-?\d+)")


def closes_of_in(trace):
    """Which close call, as strace's when= counts them, is the first one of
    `in`'s descriptor, and how many closes that descriptor gets from the
    open of `in` on."""
    calls = [m.groups() for m in map(TRACE_LINE.match, trace.splitlines()) if m]
    opened = next(i for i, (call, arg, _) in enumerate(calls) if call in ("open", "openat") and '"in"' in arg)
    fd = calls[opened][2]
    closes = [i for i, (call, arg, _) in enumerate(calls) if call == "close" and i > opened and arg == fd]
    return sum(call == "close" for call, _, _ in calls[: closes[0] + 1]), len(closes)


@pytest.mark.native
@pytest.mark.parametrize("operands", CLOSE_FAILS.values(), ids=CLOSE_FAILS.keys())
@pytest.mark.parametrize("given", GIVEN.values(), ids=GIVEN.keys())
def test_input_whose_close_fails(sm, tmp_path, operands, given):
    # `strace -e inject=close:error=EIO:when=N sepmask in never`: what was
    # read is out, flushed even while still buffered, yet the run fails
    # there; a failed fclose has let go of the stream, so it is closed once.
    write_good_files(tmp_path)
    (tmp_path / "in").write_bytes(given)
    trace = tmp_path / "trace"
    tracer = [*strace(), "-o", trace, "-e", "trace=open,openat,close"]
    run_into(sm, tmp_path / "out", *operands, cwd=tmp_path, tracer=tracer)
    n, _ = closes_of_in(trace.read_text())
    out = run_into(sm, tmp_path / "out", *operands, cwd=tmp_path,
                   tracer=[*tracer, "-e", f"inject=close:error=EIO:when={n}"])
    assert (reports(out.stderr), out.status) == (report(sm.errno_text("EIO"), "failed to close file in"), 1)
    read = b"".join((tmp_path / name).read_bytes() for name in operands[: operands.index("in") + 1])
    assert (tmp_path / "out").read_bytes() == model_sanitize(read, *b',"\n')
    assert closes_of_in(trace.read_text()) == (n, 1), trace.read_text()


def test_option_without_its_operand_after_good_files(sm, tmp_path):
    # glibc's getopt finds the option before any file is read; musl's stops
    # at the first operand, so the letter is a file name that is not there.
    write_good_files(tmp_path)
    out = sm.run("a", "b", "-d", cwd=tmp_path)
    assert out.status == 1
    if sm.libc == "glibc":
        assert out.stdout == b"" and out.stderr.endswith(USAGE)
    else:
        assert out.stdout == GOOD["a"][1] + GOOD["b"][1]
        assert reports(out.stderr) == report(sm.errno_text("ENOENT"), "failed to open file -d")


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_file_names_are_shown_verbatim(sm, tmp_path, kind):
    for name in [b"%s%n%d", b"with space", b"line\nbreak", b"\xff\xfe-not-utf8"]:
        if kind == "missing":
            expected = report(sm.errno_text("ENOENT"), b"failed to open file " + name)
        else:
            os.mkdir(os.path.join(bytes(tmp_path), name))
            expected = report(sm.errno_text("EISDIR"), "Failed to read input") + report(
                "None", b"failed to copy from file " + name
            )
        out = sm.run(name, cwd=tmp_path)
        assert (reports(out.stderr), out.status) == (expected, 1), name


def _end_of_mapping_before_a_gap():
    """An address in this process with mapped memory just before it and none
    at it: reading /proc/self/mem across it gives bytes, then EIO."""
    with open("/proc/self/maps") as maps:
        spans = [tuple(int(x, 16) for x in line.split()[0].split("-")) for line in maps]
    for (start, end), (next_start, _) in zip(spans, spans[1:]):
        if next_start > end and end - start >= 4096:
            return end
    raise AssertionError("no gap in this process's mappings")


def test_bytes_read_before_a_read_error_are_written(sm, tmp_path):
    # The child inherits a descriptor on this process's memory, placed 100
    # bytes before a gap: its first read gets those bytes, the next fails.
    fd = os.open("/proc/self/mem", os.O_RDONLY)
    try:
        end = _end_of_mapping_before_a_gap()
        os.lseek(fd, end - 100, os.SEEK_SET)
        expected = os.pread(fd, 100, end - 100)
        out = run_into(sm, tmp_path / "out", "-u", stdin=fd)
    finally:
        os.close(fd)
    assert reports(out.stderr) == report(
        sm.errno_text("EIO"), "Failed to read input"
    ) + report("None", "failed to copy from stdin")
    assert out.status == 1
    restored = expected.replace(b"\x1f", b",").replace(b"\x1e", b"\n")
    assert (tmp_path / "out").read_bytes() == restored


def test_closed_stdout_with_nothing_to_write_succeeds(sm):
    # `sepmask </dev/null >&-`: closing a descriptor that was never open
    # fails with EBADF, which is no error when nothing was written.
    out = sm.run(input=b"", preexec_fn=lambda: os.close(1))
    assert (out.stderr, out.status) == (b"", 0)


# Where the input comes from with stdout closed: args, and the file on stdin
# (None: a pipe).  A regular file on stdin makes the input-is-output check
# look at stdout, which is not there; an operand takes descriptor 1 as it
# is opened, and is not the output either, however many there are.
CLOSED_STDOUT_SOURCES = {
    "stdin": ([], None),
    "stdin-file": ([], "in"),
    "operand": (["in"], None),
    "two-operands": (["in", "other"], None),
    "same-operand-twice": (["in", "in"], None),
}


@pytest.mark.parametrize("source", CLOSED_STDOUT_SOURCES)
@pytest.mark.parametrize("given", GIVEN.values(), ids=GIVEN.keys())
def test_closed_stdout_with_output_fails(sm, tmp_path, given, source):
    args, stdin = CLOSED_STDOUT_SOURCES[source]
    for name in "in", "other":
        (tmp_path / name).write_bytes(given)
    with open(tmp_path / "in", "rb") as f:
        how = {"stdin": f} if stdin else {"input": given}
        out = sm.run(*args, cwd=tmp_path, preexec_fn=lambda: os.close(1), **how)
    expected = expected_write_failure(sm, given, "file" if args else "stdin", "EBADF")
    assert (reports(out.stderr), out.status) == (expected, 1)


def test_closed_stdin_is_a_read_failure(sm):
    # `sepmask <&-`: no input, and so none that is the output.
    out = sm.run(preexec_fn=lambda: os.close(0))
    assert reports(out.stderr) == report(sm.errno_text("EBADF"), "Failed to read input") + report(
        "None", "failed to copy from stdin"
    )
    assert (out.stdout, out.status) == (b"", 1)


EIO_FS = "tests/eio-fs"


@pytest.fixture(scope="module")
def eio_fs(tmp_path_factory):
    """tests/eio-fs (tests/eio_fs.c) made, mounted once for the module and
    unmounted however the tests end: (directory, None), or (None, why it
    could not be made or mounted) for each test to fail with, so that no
    setup error stands in for a failure.  It is made here, not by make test,
    so that a run that deselects these tests needs no libfuse3."""
    if not os.path.exists("/dev/fuse"):
        yield None, ("/dev/fuse is missing, so the FUSE tests cannot mount their file system; "
                     "run it where /dev/fuse exists, or deselect it with -m 'not fuse'")
        return
    if os.geteuid() != 0:
        yield None, ("the FUSE tests mount a file system and must run as root "
                     "(or be deselected with -m 'not fuse')")
        return
    made = subprocess.run(["make", "-C", ROOT, EIO_FS], capture_output=True, text=True)
    if made.returncode != 0:
        yield None, f"make {EIO_FS} failed:\n{made.stdout}{made.stderr}"
        return
    base = tmp_path_factory.mktemp("eio")
    mountpoint, log_path = base / "mnt", base / "eio_fs.log"
    mountpoint.mkdir()
    with open(log_path, "wb") as log:
        fs = subprocess.Popen([ROOT / EIO_FS, mountpoint], stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 20
        while not os.path.ismount(mountpoint) and fs.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if os.path.ismount(mountpoint):
            yield mountpoint, None
        else:
            how = f"exit status {fs.returncode}" if fs.poll() is not None else "no mount after 20 s"
            yield None, (f"mounting the FUSE file system on {mountpoint} failed or was refused ({how}):\n"
                         + log_path.read_text(errors="replace"))
    finally:
        if os.path.ismount(mountpoint):
            if subprocess.run(["umount", mountpoint]).returncode != 0:
                subprocess.run(["umount", "-l", mountpoint])
        try:
            fs.wait(timeout=10)
        except subprocess.TimeoutExpired:
            fs.kill()
            fs.wait()


def close_failing(fd):
    """Close a descriptor on eio_fs, whose every close fails by design."""
    try:
        os.close(fd)
    except OSError as e:
        assert e.errno == errno.EIO, e


def read_back(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        chunks = iter(lambda: os.read(fd, 65536), b"")
        return b"".join(chunks)
    finally:
        close_failing(fd)


EIO_GIVEN = {**GIVEN, "empty": b""}


def eio_dir_or_fail(eio_fs):
    require_root("mount its FUSE file system")
    eio_dir, problem = eio_fs
    if problem:
        pytest.fail(problem, pytrace=False)
    return eio_dir


@pytest.mark.fuse
@pytest.mark.parametrize("source", ["stdin", "file"])
@pytest.mark.parametrize("given", EIO_GIVEN.values(), ids=EIO_GIVEN.keys())
def test_output_whose_close_fails(sm, tmp_path, eio_fs, request, source, given):
    # Every write is taken; only close(2) on stdout fails, as NFS reports a
    # write it could not commit.  That must not end in status 0.
    target = eio_dir_or_fail(eio_fs) / re.sub(r"\W", "_", request.node.name)
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        out = run_from(sm, source, given, tmp_path, stdout=fd)
    finally:
        close_failing(fd)
    assert (reports(out.stderr), out.status) == (report(sm.errno_text("EIO"), "failed to close stdout"), 1)
    assert read_back(target) == model_sanitize(given, *b',"\n')


def fails_once(eio_dir, request, at, data):
    """A file on eio_fs whose first read from byte `at` fails with EIO."""
    return file_on(eio_dir, f"read-fails-once-at-{at}-", request, data)


def file_on(eio_dir, prefix, request, data):
    """A file on eio_fs named for the test, holding these bytes."""
    path = eio_dir / (prefix + re.sub(r"\W", "_", request.node.name))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        close_failing(fd)
    return path


@pytest.mark.fuse
@pytest.mark.parametrize("given", EIO_GIVEN.values(), ids=EIO_GIVEN.keys())
def test_input_on_a_file_system_whose_close_fails(sm, tmp_path, eio_fs, request, given):
    # A read-only descriptor's close fails there too, as it may on NFS;
    # what was read is out, yet the run fails there and tries no more.
    path = file_on(eio_dir_or_fail(eio_fs), "", request, given)
    out = run_into(sm, tmp_path / "out", str(path), "never", cwd=tmp_path)
    assert (reports(out.stderr), out.status) == (report(sm.errno_text("EIO"), f"failed to close file {path}"), 1)
    assert (tmp_path / "out").read_bytes() == model_sanitize(given, *b',"\n')


@pytest.mark.fuse
@pytest.mark.parametrize("source", ["stdin", "file"])
@pytest.mark.parametrize("at", [100, CHUNK_SIZE + 100], ids=["in-first-chunk", "in-second-chunk"])
def test_read_that_fails_once_ends_the_copy(sm, tmp_path, eio_fs, request, source, at):
    # The reads after the failure would succeed: the copy must not try them.
    path = fails_once(eio_dir_or_fail(eio_fs), request, at, CHUNKS)
    if source == "stdin":
        fd = os.open(path, os.O_RDONLY)
        try:
            out = run_into(sm, tmp_path / "out", stdin=fd)
        finally:
            close_failing(fd)
        driver = "failed to copy from stdin"
    else:
        out = run_into(sm, tmp_path / "out", str(path))
        driver = f"failed to copy from file {path}"
    assert reports(out.stderr) == report(sm.errno_text("EIO"), "Failed to read input") + report("None", driver)
    assert out.status == 1
    assert (tmp_path / "out").read_bytes() == model_sanitize(CHUNKS[:at], *b',"\n')


@pytest.mark.fuse
def test_read_error_reason_with_stdout_closed(sm, eio_fs, request):
    # `sepmask <F >&-`: writing the bytes read before the failure sets errno
    # too (glibc's stdout looks at its descriptor when it first takes
    # bytes); the report must still give the read's reason.  No newline, so
    # that musl's line-buffered stdout keeps them rather than failing to
    # write them; their loss is reported on the way out.
    path = fails_once(eio_dir_or_fail(eio_fs), request, 100, b'a,"b,c",d' * 20)
    fd = os.open(path, os.O_RDONLY)
    try:
        out = sm.run(stdin=fd, preexec_fn=lambda: os.close(1))
    finally:
        close_failing(fd)
    assert reports(out.stderr) == report(sm.errno_text("EIO"), "Failed to read input") + report(
        "None", "failed to copy from stdin"
    ) + report(sm.errno_text("EBADF"), "failed to flush stdout")
    assert out.status == 1
