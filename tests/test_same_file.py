"""An input that is also the output: refused when the output would run ahead
of the reading, as `sepmask f >> f` would read back its own output until the
disk is full; kept when the output trails it, as `sepmask f 1<>f` does.
On Windows, where no shell writes `1<>f`, the same file with bytes left to
read is refused whatever the output's position, access or parent: the build
is tested under wine here, and given its files by Windows parents as well in
test_same_file_windows.py."""

import contextlib
import os
import re
import resource
import shutil
import socket
import stat
import subprocess

import pytest

from conftest import Result, model_sanitize, report, reports

SIZES = {
    "one-byte": b"x",  # at offset 0, the input's last byte too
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


def run_on(sm, tmp_path, args, stdout, flags, stdin=None, start=0, tracer=()):
    """Run in tmp_path with stdout opened on a file there with these flags,
    and stdin, when named, read from another file there, from byte start
    on, or from stdout's own open file; under tracer, when given."""
    if stdin == ONE_FILE_ON_3:  # <> opens as IN_PLACE does
        script = 'exec 3<>"$0" && exec "$@" <&3 >&3'
        proc = subprocess.run(["sh", "-c", script, stdout, *tracer, *sm.command, *args], stderr=subprocess.PIPE,
                              cwd=tmp_path, env=sm.env(), preexec_fn=limit_file_size, timeout=60)
        return Result(b"", sm.posix_stderr(proc.stderr), proc.returncode)
    out_fd = os.open(tmp_path / stdout, flags, 0o644)
    in_fd = out_fd if stdin == ONE_FILE else os.open(tmp_path / stdin, os.O_RDONLY) if stdin else None
    try:
        if start:
            os.lseek(in_fd, start, os.SEEK_SET)
        kwargs = {"stdin": in_fd} if stdin else {}
        return sm.run(*args, stdout=out_fd, cwd=tmp_path, preexec_fn=limit_file_size, tracer=tracer, **kwargs)
    finally:
        os.close(out_fd)
        if in_fd not in (None, out_fd):
            os.close(in_fd)


def model(data):
    return model_sanitize(data, *b',"\n')


def require_root(why):
    """Skip, saying why, where not root, so that a contributor without root
    still gets a clean run; under CI, which is root, it runs."""
    if os.geteuid() != 0 and os.environ.get("CI") != "true":
        pytest.skip(f"needs root to {why} (run as root, or with CI=true to make it fail)")


@contextlib.contextmanager
def f_holding(tmp_path, where, given):
    """f, and link as another name of it, holding these bytes: a regular
    file and a hard link, or two nodes of a loop device on an image of them
    (in whole sectors, the rest newlines), detached however the test ends.
    Yields what f holds."""
    if where == "file":
        (tmp_path / "f").write_bytes(given)
        os.link(tmp_path / "f", tmp_path / "link")
        yield given
        return
    require_root("attach a loop device")
    image = given + b"\n" * (-len(given) % 512)
    (tmp_path / "img").write_bytes(image)
    attached = subprocess.run(["losetup", "-f", "--show", tmp_path / "img"], capture_output=True, text=True)
    assert attached.returncode == 0, f"losetup -f --show failed: {attached.stderr}"
    loop = attached.stdout.strip()
    try:
        for name in "f", "link":
            os.mknod(tmp_path / name, stat.S_IFBLK | 0o600, os.stat(loop).st_rdev)
        yield image
    finally:
        subprocess.run(["losetup", "-d", loop], check=True)


# Where f is, and its bytes: a regular file, or a block device, which seeks
# like one (root only).
LOOP_DEVICE = "loop-device"


def on_a_loop_device(size):
    return pytest.param(LOOP_DEVICE, size, marks=pytest.mark.posix, id=f"{LOOP_DEVICE}-{size}")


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


# A block device takes no O_APPEND: `>>` writes from where it stands, here
# its first byte.
DEVICE_APPENDS_AT_ITS_OFFSET = {"append-second-operand": REFUSED["in-place-second-operand"][4]}

# On Windows an output on f is refused while f has bytes left, wherever the
# output stands, so f is refused as the first operand already.
WINDOWS_REFUSED_SOONER = {"in-place-twice": lambda f: f}


@pytest.mark.parametrize("where,size", [("file", "one-byte"), ("file", "small"), ("file", "chunks"),
                                        on_a_loop_device("chunks")])
@pytest.mark.parametrize("case", REFUSED)
def test_output_running_ahead_of_its_input_is_refused(sm, tmp_path, case, where, size):
    args, stdin, flags, name, after = REFUSED[case]
    if sm.under_wine:
        after = WINDOWS_REFUSED_SOONER.get(case, after)
    if where == LOOP_DEVICE:
        after = DEVICE_APPENDS_AT_ITS_OFFSET.get(case, after)
    (tmp_path / "a").write_bytes(FIRST)
    with f_holding(tmp_path, where, SIZES[size]) as given:
        out = run_on(sm, tmp_path, args, "f", flags, stdin=stdin)
        assert (reports(out.stderr), out.status) == (report("None", f"{name}: input file is output file"), 1)
        assert (tmp_path / "f").read_bytes() == after(given)


@pytest.mark.parametrize("where,size", [*(("file", size) for size in SIZES), on_a_loop_device("chunks"),
                                        on_a_loop_device("past-input-buffer")])
@pytest.mark.parametrize("source", ["operand", "stdin"])
def test_in_place_round_trip(sm, tmp_path, source, where, size):
    # `sepmask f 1<>f`: the output never runs ahead of the reading, so f is
    # rewritten exactly, in both modes.
    if sm.under_wine:
        pytest.skip("Windows refuses the in-place form (test_windows_output_on_its_input)")
    with f_holding(tmp_path, where, SIZES[size]) as given:
        round_trip_in_place(sm, tmp_path, source, given)


def round_trip_in_place(sm, tmp_path, source, given):
    f = tmp_path / "f"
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


HEADER = len(SIZES["chunks"].partition(b"\n")[0]) + 1

# Forms where the output overtakes nothing, which go on: args, stdin (as in
# REFUSED), stdout's flags, f's bytes, where stdin's reading starts, and f
# afterwards.
NOTHING_OVERTAKEN = {
    # Nothing is left to read, so nothing can run on: `sepmask e >> e` exits
    # 0 as cat does, and so does `sepmask <>e >&0`; an earlier input's bytes
    # still buffered land in e.
    "empty-operand": (["f"], None, APPEND, b"", 0, lambda f: f),
    "empty-stdin": ([], "f", APPEND, b"", 0, lambda f: f),
    "empty-after-another": (["a", "f"], None, APPEND, b"", 0, lambda f: model(FIRST)),
    "empty-one-open-file": ([], ONE_FILE, IN_PLACE, b"", 0, lambda f: f),
    # `exec 3<f; cat <&3 >/dev/null; sepmask <&3 >>f`
    "stdin-at-its-end": ([], "f", APPEND, SIZES["small"], len(SIZES["small"]), lambda f: f),
    # `{ read -r header; sepmask; } < f 1<>f`: the output starts at byte 0,
    # behind the reading, so f loses its header and the rest moves up.
    "stdin-past-its-header": ([], "f", IN_PLACE, SIZES["chunks"], HEADER,
                              lambda f: model(f[HEADER:]) + f[-HEADER:]),
}


@pytest.mark.parametrize("case", NOTHING_OVERTAKEN)
def test_output_that_overtakes_nothing_goes_on(sm, tmp_path, case):
    args, stdin, flags, given, start, after = NOTHING_OVERTAKEN[case]
    (tmp_path / "f").write_bytes(given)
    (tmp_path / "a").write_bytes(FIRST)
    out = run_on(sm, tmp_path, args, "f", flags, stdin=stdin, start=start)
    if sm.under_wine and given[start:]:
        # Windows refuses an output on its input's own file while bytes are
        # left, wherever it stands.
        assert (reports(out.stderr), out.status) == (report("None", "stdin: input file is output file"), 1)
        assert (tmp_path / "f").read_bytes() == given
        return
    assert (out.stderr, out.status) == (b"", 0)
    assert (tmp_path / "f").read_bytes() == after(given)


@pytest.fixture
def two_file_systems(tmp_path):
    """Two fresh tmpfs mounts, a and b, unmounted however the test ends."""
    require_root("mount two file systems")
    mounts = [tmp_path / "a", tmp_path / "b"]
    mounted = []
    try:
        for mnt in mounts:
            mnt.mkdir()
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", mnt], check=True)
            mounted.append(mnt)
        yield mounts
    finally:
        for mnt in reversed(mounted):
            subprocess.run(["umount", "-l", mnt], check=True)


@pytest.mark.posix
def test_same_inode_on_another_file_system_goes_on(sm, tmp_path, two_file_systems):
    # The first file made on a fresh tmpfs has the same inode number on
    # each: `sepmask a/f >> b/g` is only the same inode, not the same file.
    a, b = two_file_systems
    given = SIZES["small"]
    (a / "f").write_bytes(given)
    (b / "g").write_bytes(b"before\n")
    assert os.stat(a / "f").st_ino == os.stat(b / "g").st_ino, "the two files were to share an inode number"
    out = run_on(sm, tmp_path, ["a/f"], "b/g", APPEND)
    assert (out.stderr, out.status) == (b"", 0)
    assert (b / "g").read_bytes() == b"before\n" + model(given)




# The calls the check makes differ by C library (fstat, newfstatat or statx;
# fcntl; lseek), so they are found by tracing a run: from the first stat of
# the input's descriptor to the first call that reads, writes or closes.
STAT_CALLS = {"fstat", "fstat64", "newfstatat", "statx"}
PAST_THE_CHECK = {"read", "readv", "write", "writev", "close", "exit_group"}
TRACE_LINE = re.compile(r"(\w+)\((.*)\) += (.*)$")


def strace():
    """strace, run with the sanitizers' leak check off, which ptrace stops."""
    path = shutil.which("strace")
    if path is None:
        if os.environ.get("CI") == "true":
            pytest.fail("needs strace, which make check installs")
        pytest.skip("needs strace (make check installs it)")
    return [path, "-E", "ASAN_OPTIONS=detect_leaks=0"]


def check_calls(trace, name):
    """Each call of the check on the input of this name (stdin: descriptor
    0), as strace's when= counts it: its name and the how-manieth call of
    that name it is."""
    calls = [m.groups() for m in map(TRACE_LINE.match, trace.splitlines()) if m]
    fd, begin = "0", 0
    if name != "stdin":  # the last open of it, as in-place-twice opens f twice
        begin = max(i for i, (call, args, _) in enumerate(calls)
                    if call in ("open", "openat") and f'"{name}"' in args)
        fd = calls[begin][2]
    start = next(i for i in range(begin, len(calls))
                 if calls[i][0] in STAT_CALLS and calls[i][1].partition(",")[0] == fd)
    end = next(i for i in range(start, len(calls)) if calls[i][0] in PAST_THE_CHECK)
    found = []
    for i in range(start, end):
        call = calls[i][0]
        found.append((call, sum(c == call for c, _, _ in calls[: i + 1])))
    return found


def each_check_call_failing(sm, tmp_path, args, flags, stdin, name, put_back):
    """Run once traced, then once for each call of the check on the input
    named with that call failing, by EBADF and by EIO, with f put back
    before each run; yields what was injected and the run."""
    put_back()
    trace = tmp_path / "trace"
    run_on(sm, tmp_path, args, "f", flags, stdin=stdin, tracer=[*strace(), "-o", trace])
    calls = check_calls(trace.read_text(), name)
    assert any(call in STAT_CALLS for call, _ in calls), trace.read_text()
    for call, n in calls:
        for error in "EBADF", "EIO":
            put_back()
            injected = f"{call}:error={error}:when={n}"
            yield error, injected, run_on(sm, tmp_path, args, "f", flags, stdin=stdin,
                                          tracer=[*strace(), "-o", "/dev/null", "-e", f"inject={injected}"])


# Each call of the check failing, by fault injection: the run is refused,
# whatever the error (EBADF included, which only fstat can give for a
# closed descriptor), and never goes on from an offset the check moved.
# (musl's fstat asks again by fstatat after an EBADF, and the check then
# tells.)
@pytest.mark.posix
@pytest.mark.native
@pytest.mark.parametrize("where,size", [("file", "small"), on_a_loop_device("small")])
@pytest.mark.parametrize("case", REFUSED)
def test_refused_whichever_call_of_the_check_fails(sm, tmp_path, case, where, size):
    args, stdin, flags, name, after = REFUSED[case]
    if where == LOOP_DEVICE:
        after = DEVICE_APPENDS_AT_ITS_OFFSET.get(case, after)
    (tmp_path / "a").write_bytes(FIRST)
    with f_holding(tmp_path, where, SIZES[size]) as given:
        def put_back():
            (tmp_path / "f").write_bytes(given)

        for error, injected, out in each_check_call_failing(sm, tmp_path, args, flags, stdin, name, put_back):
            refusals = (report(sm.errno_text(error), f"{name}: failed to check against stdout"),
                        report("None", f"{name}: input file is output file"))
            assert (reports(out.stderr) in refusals, out.status) == (True, 1), (injected, out.stderr)
            assert (tmp_path / "f").read_bytes() == after(given), injected


@pytest.mark.posix
@pytest.mark.native
@pytest.mark.parametrize("where,size", [("file", "chunks"), on_a_loop_device("chunks")])
def test_in_place_whichever_call_of_the_check_fails(sm, tmp_path, where, size):
    # `sepmask f 1<>f` may go on only with f rewritten right; refused, it
    # leaves f as it was.
    with f_holding(tmp_path, where, SIZES[size]) as given:
        def put_back():
            (tmp_path / "f").write_bytes(given)

        for error, injected, out in each_check_call_failing(sm, tmp_path, ["f"], IN_PLACE, None, "f", put_back):
            if out.status == 0:
                assert out.stderr == b"", injected
                assert (tmp_path / "f").read_bytes() == model(given), injected
            else:
                expected = report(sm.errno_text(error), "f: failed to check against stdout")
                assert (reports(out.stderr), out.status) == (expected, 1), injected
                assert (tmp_path / "f").read_bytes() == given, injected
