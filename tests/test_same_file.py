"""An input that is also the output: refused when the output would run ahead
of the reading, as `sepmask f >> f` would read back its own output until the
disk is full; kept when the output trails it, as `sepmask f 1<>f` does.
On Windows, where no shell writes `1<>f`, the same file with bytes left to
read is refused whatever the output's position, access or parent: the build
is tested under wine here, and given its files by Windows parents as well in
test_same_file_windows.py."""

import contextlib
import os
import pathlib
import re
import resource
import shutil
import socket
import stat
import subprocess
from dataclasses import dataclass

import pytest

from conftest import CHUNK_SIZE, Result, model_sanitize, report, reports, require_root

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
FLAG_NAMES = {APPEND: "append", IN_PLACE: "in-place"}


def limit_file_size():
    # A regression then ends by SIGXFSZ instead of filling the disk.
    resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 20, 8 << 20))


# stdin as stdout's own open file: `<>f >&0`, from its first byte or its
# last, and the shell's `exec 3<>f; <&3 >&3`, where descriptor 3 stays open
# in sepmask as well.
ONE_FILE, ONE_FILE_AT_ITS_LAST_BYTE, ONE_FILE_ON_3 = "<>f >&0", "<>f >&0 at its last byte", "exec 3<>f; <&3 >&3"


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
    one_file = stdin in (ONE_FILE, ONE_FILE_AT_ITS_LAST_BYTE)
    in_fd = out_fd if one_file else os.open(tmp_path / stdin, os.O_RDONLY) if stdin else None
    try:
        if stdin == ONE_FILE_AT_ITS_LAST_BYTE:
            os.lseek(in_fd, -1, os.SEEK_END)
        elif start:
            os.lseek(in_fd, start, os.SEEK_SET)
        kwargs = {"stdin": in_fd} if stdin else {}
        return sm.run(*args, stdout=out_fd, cwd=tmp_path, preexec_fn=limit_file_size, tracer=tracer, **kwargs)
    finally:
        os.close(out_fd)
        if in_fd not in (None, out_fd):
            os.close(in_fd)


def model(data):
    return model_sanitize(data, *b',"\n')


@contextlib.contextmanager
def loop_devices():
    """attach(file, *losetup_options), which gives the loop device it
    attached; each is detached however the test ends."""
    require_root("attach a loop device")
    with contextlib.ExitStack() as attached:
        def attach(path, *options):
            done = subprocess.run(["losetup", "-f", "--show", *map(str, options), path],
                                  capture_output=True, text=True)
            assert done.returncode == 0, f"losetup -f --show failed: {done.stderr}"
            device = done.stdout.strip()
            attached.callback(subprocess.run, ["losetup", "-d", device], check=True)
            return device

        yield attach


def node(path, device):
    """Another block node of device."""
    os.mknod(path, stat.S_IFBLK | 0o600, os.stat(device).st_rdev)


# Where f, its other name link, and the output are, and what they hold
# (root only but for a regular file): a regular file and a hard link of it,
# the output f itself; two nodes of one loop device, the output f itself;
# a loop device and the file behind it, f either one and the output the
# other; and a loop device on f's bytes from OFFSET on, the output.  A
# device holds whole sectors, the rest newlines.
FILE, LOOP_DEVICE = "file", "loop-device"
FILE_INTO_ITS_LOOP, LOOP_INTO_ITS_FILE = "file-into-its-loop", "loop-into-its-file"
FILE_INTO_ITS_LOOP_AT_AN_OFFSET = "file-into-its-loop-at-an-offset"
OFFSET = 4096
BEFORE_THE_OFFSET = b"1,2\n" * (OFFSET // 4)


@dataclass
class Held:
    """The output's name and its bytes, which it gets back by put_back."""
    path: pathlib.Path
    given: bytes

    @property
    def out(self):
        return self.path.name

    def read(self):
        return self.path.read_bytes()

    def put_back(self):
        self.path.write_bytes(self.given)


@contextlib.contextmanager
def f_holding(tmp_path, where, given):
    """f, link and the output as WHERE says, the output holding these bytes
    (and f too, but at an offset); yields the output as Held."""
    if where == FILE:
        (tmp_path / "f").write_bytes(given)
        os.link(tmp_path / "f", tmp_path / "link")
        yield Held(tmp_path / "f", given)
        return
    image = given + b"\n" * (-len(given) % 512)
    with loop_devices() as attach:
        if where in (LOOP_DEVICE, LOOP_INTO_ITS_FILE):
            (tmp_path / "img").write_bytes(image)
            loop = attach(tmp_path / "img")
            node(tmp_path / "f", loop)
            node(tmp_path / "link", loop)
            out = "f" if where == LOOP_DEVICE else "img"
        else:
            before = BEFORE_THE_OFFSET if where == FILE_INTO_ITS_LOOP_AT_AN_OFFSET else b""
            (tmp_path / "f").write_bytes(before + image)
            os.link(tmp_path / "f", tmp_path / "link")
            node(tmp_path / "dev", attach(tmp_path / "f", "-o", len(before), "--sizelimit", len(image)))
            out = "dev"
        yield Held(tmp_path / out, image)


def at(where, *values):
    """A test's where and the rest, a loop device's marked posix."""
    return pytest.param(where, *values, marks=() if where == FILE else pytest.mark.posix, id="-".join(
        [where, *(v if isinstance(v, str) else FLAG_NAMES[v] for v in values)]))


# args, stdin, stdout's flags, the name refused, and the output afterwards
# from its original bytes.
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
    # the output lands past what was read, over what is still to come; from
    # the last byte on, it lands past the end of a file, or of a device.
    "one-open-file": ([], ONE_FILE, IN_PLACE, "stdin", lambda f: f),
    "one-open-file-at-its-last-byte": ([], ONE_FILE_AT_ITS_LAST_BYTE, IN_PLACE, "stdin", lambda f: f),
    "one-open-file-restore": (["-u"], ONE_FILE, IN_PLACE, "stdin", lambda f: f),
    "one-open-file-on-3": ([], ONE_FILE_ON_3, IN_PLACE, "stdin", lambda f: f),
}


# A block device takes no O_APPEND: `>>` writes from where it stands, here
# its first byte, as `1<>` does.  So one operand appending to it runs in
# place (test_in_place_round_trip), and a second operand is refused as in
# place; at an offset the output stands ahead of f's reading from the start.
DEVICE_OUTPUTS = {LOOP_DEVICE, FILE_INTO_ITS_LOOP}
DEVICE_RUNS_IN_PLACE = {"append-by-operand", "append-by-stdin", "append-by-hard-link"}
DEVICE_APPENDS_AT_ITS_OFFSET = {"append-second-operand": REFUSED["in-place-second-operand"][4]}
AHEAD_FROM_THE_START = {**DEVICE_APPENDS_AT_ITS_OFFSET, "in-place-twice": lambda f: f}

# On Windows an output on f is refused while f has bytes left, wherever the
# output stands, so f is refused as the first operand already.
WINDOWS_REFUSED_SOONER = {"in-place-twice": lambda f: f}


def refused_params(*wheres):
    """Each row of REFUSED at each of these (where, size), but for those a
    device runs in place."""
    return [pytest.param(case, where, size, marks=at(where).marks, id=f"{case}-{where}-{size}")
            for where, size in wheres for case in REFUSED
            if not (where in DEVICE_OUTPUTS and case in DEVICE_RUNS_IN_PLACE)]


def refused_after(case, where):
    """What REFUSED's row leaves of the output, at where."""
    after = REFUSED[case][4]
    if where in DEVICE_OUTPUTS:
        return DEVICE_APPENDS_AT_ITS_OFFSET.get(case, after)
    if where == FILE_INTO_ITS_LOOP_AT_AN_OFFSET:
        return AHEAD_FROM_THE_START.get(case, after)
    return after


@pytest.mark.parametrize("case,where,size", refused_params(
    (FILE, "one-byte"), (FILE, "small"), (FILE, "chunks"), (LOOP_DEVICE, "chunks"), (FILE_INTO_ITS_LOOP, "chunks"),
    (LOOP_INTO_ITS_FILE, "chunks"), (FILE_INTO_ITS_LOOP_AT_AN_OFFSET, "chunks")))
def test_output_running_ahead_of_its_input_is_refused(sm, tmp_path, case, where, size):
    args, stdin, flags, name, _ = REFUSED[case]
    after = refused_after(case, where)
    if sm.under_wine:
        after = WINDOWS_REFUSED_SOONER.get(case, after)
    (tmp_path / "a").write_bytes(FIRST)
    with f_holding(tmp_path, where, SIZES[size]) as output:
        out = run_on(sm, tmp_path, args, output.out, flags, stdin=stdin)
        assert (reports(out.stderr), out.status) == (report("None", f"{name}: input file is output file"), 1)
        assert output.read() == after(output.given)


@pytest.mark.parametrize("where,size,flags", [
    *(at(FILE, size, IN_PLACE) for size in SIZES),
    *(at(LOOP_DEVICE, size, flags) for size in ("chunks", "past-input-buffer") for flags in (IN_PLACE, APPEND)),
    at(FILE_INTO_ITS_LOOP, "chunks", IN_PLACE), at(FILE_INTO_ITS_LOOP, "chunks", APPEND),
    at(LOOP_INTO_ITS_FILE, "chunks", IN_PLACE)])
@pytest.mark.parametrize("source", ["operand", "stdin"])
def test_in_place_round_trip(sm, tmp_path, source, where, size, flags):
    # `sepmask f 1<>f`: the output never runs ahead of the reading, so f is
    # rewritten exactly, in both modes; so is a device by `>>`.
    if sm.under_wine:
        pytest.skip("Windows refuses the in-place form (test_windows_output_on_its_input)")
    with f_holding(tmp_path, where, SIZES[size]) as output:
        args, stdin = (["f"], None) if source == "operand" else ([], "f")
        sanitized = run_on(sm, tmp_path, args, output.out, flags, stdin=stdin)
        assert (sanitized.stderr, sanitized.status) == (b"", 0)
        assert output.read() == model(output.given)
        restored = run_on(sm, tmp_path, ["-u", *args], output.out, flags, stdin=stdin)
        assert (restored.stderr, restored.status) == (b"", 0)
        assert output.read() == output.given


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


# A loop device on f's bytes from OFFSET to its end, read into f itself
# (`sepmask dev 1<>f`): args, stdin, the name refused (None: it runs), and
# f afterwards from its bytes.
LONGER_THAN_THE_OFFSET = b"x\n" * (OFFSET // 2 + 1)
INTO_ITS_FILE = {
    # The output starts at f's first byte, OFFSET behind the reading.
    "behind-the-reading": (["dev"], None, None, lambda f: model(f[OFFSET:]) + f[-OFFSET:]),
    "behind-the-reading-by-stdin": ([], "dev", None, lambda f: model(f[OFFSET:]) + f[-OFFSET:]),
    # A first operand longer than OFFSET puts the output past it.
    "past-the-reading": (["long", "dev"], None, "dev",
                         lambda f: model(LONGER_THAN_THE_OFFSET) + f[len(LONGER_THAN_THE_OFFSET):]),
}


@pytest.mark.posix
@pytest.mark.parametrize("case", INTO_ITS_FILE)
def test_loop_device_at_an_offset_into_its_file(sm, tmp_path, case):
    args, stdin, name, after = INTO_ITS_FILE[case]
    given = BEFORE_THE_OFFSET + SIZES["chunks"] + b"\n" * (-len(SIZES["chunks"]) % 512)
    (tmp_path / "f").write_bytes(given)
    (tmp_path / "long").write_bytes(LONGER_THAN_THE_OFFSET)
    with loop_devices() as attach:
        node(tmp_path / "dev", attach(tmp_path / "f", "-o", OFFSET))
        out = run_on(sm, tmp_path, args, "f", IN_PLACE, stdin=stdin)
    expected = (b"", 0) if name is None else (report("None", f"{name}: input file is output file"), 1)
    assert (reports(out.stderr), out.status) == expected
    assert (tmp_path / "f").read_bytes() == after(given)


# Two loop devices, B beside A, which holds the first 3 sectors of a file
# of 8: B on a file of its own, or on A's file from this sector on, for 4
# sectors; and whether A is refused.  The input is a, then A, the output B.
SECTOR = 512
BESIDE = {
    "another-file": (None, False),
    "just-past-its-end": (3, False),
    "overlapping-it": (2, True),
}


@pytest.mark.posix
@pytest.mark.parametrize("case", BESIDE)
def test_another_loop_device(sm, tmp_path, case):
    # Two devices, both nodes in /dev, are two unless their bytes are one
    # file's: by the device numbers the nodes name, not the file system
    # that holds the nodes, and in that file by the spans of each.
    sector, refused = BESIDE[case]
    image = SIZES["chunks"][: 8 * SECTOR]
    (tmp_path / "a").write_bytes(FIRST)
    (tmp_path / "img").write_bytes(image)
    (tmp_path / "other").write_bytes(image[::-1])
    with loop_devices() as attach:
        a = attach(tmp_path / "img", "--sizelimit", 3 * SECTOR)
        b = (attach(tmp_path / "other", "--sizelimit", 4 * SECTOR) if sector is None else
             attach(tmp_path / "img", "-o", sector * SECTOR, "--sizelimit", 4 * SECTOR))
        with open(b, "rb") as device:
            before = device.read()
        out = run_on(sm, tmp_path, ["a", a], b, IN_PLACE)
        with open(b, "rb") as device:
            after = device.read()
    if refused:
        assert (reports(out.stderr), out.status) == (report("None", f"{a}: input file is output file"), 1)
        written = model(FIRST)
    else:
        assert (out.stderr, out.status) == (b"", 0)
        written = model(FIRST + image[: 3 * SECTOR])
    assert after == written + before[len(written):]


@pytest.mark.posix
def test_character_node_with_a_block_devices_numbers(sm, tmp_path):
    # Not that device: a character device of the same numbers (here a
    # virtual console's) holds none of its bytes.  It is opened O_PATH,
    # which opens no driver: the run goes on past the check to its first
    # write, which fails.
    (tmp_path / "a").write_bytes(FIRST)
    with f_holding(tmp_path, LOOP_DEVICE, SIZES["chunks"]):
        os.mknod(tmp_path / "char", stat.S_IFCHR | 0o600, os.stat(tmp_path / "f").st_rdev)
        char = os.open(tmp_path / "char", os.O_PATH)
        try:
            out = sm.run("a", "f", stdout=char, cwd=tmp_path)
        finally:
            os.close(char)
    expected = (report(sm.errno_text("EBADF"), f"Failed to write {CHUNK_SIZE} bytes\n")
                + report("None", "failed to copy from file f"))
    assert (reports(out.stderr), out.status) == (expected, 1)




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
    that name it is; and whether it found a block device."""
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
    return found, any("S_IFBLK" in args for _, args, _ in calls[start:end])


def each_check_call_failing(sm, tmp_path, args, flags, stdin, name, output):
    """Run once traced, then once for each call of the check on the input
    named with that call failing, by EBADF and by EIO, with the output put
    back before each run; yields what was injected and the run."""
    output.put_back()
    trace = tmp_path / "trace"
    run_on(sm, tmp_path, args, output.out, flags, stdin=stdin, tracer=[*strace(), "-o", trace])
    calls, on_a_device = check_calls(trace.read_text(), name)
    assert any(call in STAT_CALLS for call, _ in calls), trace.read_text()
    # A block device is asked what file it is a loop device on.
    assert any(call == "ioctl" for call, _ in calls) == on_a_device, trace.read_text()
    for call, n in calls:
        for error in "EBADF", "EIO":
            output.put_back()
            injected = f"{call}:error={error}:when={n}"
            yield error, injected, run_on(sm, tmp_path, args, output.out, flags, stdin=stdin,
                                          tracer=[*strace(), "-o", "/dev/null", "-e", f"inject={injected}"])


# Each call of the check failing, by fault injection: the run is refused,
# whatever the error (EBADF included, which only fstat can give for a
# closed descriptor), and never goes on from an offset the check moved.
# (musl's fstat asks again by fstatat after an EBADF, and the check then
# tells.)
@pytest.mark.posix
@pytest.mark.native
@pytest.mark.parametrize("case,where,size", refused_params(
    (FILE, "small"), (LOOP_DEVICE, "small"), (FILE_INTO_ITS_LOOP, "small"), (LOOP_INTO_ITS_FILE, "small")))
def test_refused_whichever_call_of_the_check_fails(sm, tmp_path, case, where, size):
    args, stdin, flags, name, _ = REFUSED[case]
    after = refused_after(case, where)
    (tmp_path / "a").write_bytes(FIRST)
    with f_holding(tmp_path, where, SIZES[size]) as output:
        for error, injected, out in each_check_call_failing(sm, tmp_path, args, flags, stdin, name, output):
            refusals = (report(sm.errno_text(error), f"{name}: failed to check against stdout"),
                        report("None", f"{name}: input file is output file"))
            assert (reports(out.stderr) in refusals, out.status) == (True, 1), (injected, out.stderr)
            assert output.read() == after(output.given), injected


# A call the C library makes on its own and goes on from when it fails,
# leaving errno set: glibc sizes stdout's buffer by an fstat of it when the
# first bytes come, musl's malloc maps a guard page below its heap when
# fopen first asks for memory.  Each found by tracing from the first
# operand's open: whether it is that call, and the error to fail it with.
TOLERATED = {
    "glibc": (lambda call, args, read: read and call in STAT_CALLS and args.partition(",")[0] == "1", "EIO"),
    "musl": (lambda call, args, read: call == "mmap" and "PROT_NONE" in args, "ENOMEM"),
}


@pytest.mark.posix
@pytest.mark.native
@pytest.mark.parametrize("case", [case for case, row in REFUSED.items() if len(row[0]) > 1])
def test_refusal_after_a_failure_the_library_went_on_from(sm, tmp_path, case):
    # Nothing failed that the refusal is about, so it shows no reason.
    args, stdin, flags, name, after = REFUSED[case]
    tolerated, error = TOLERATED[sm.libc]
    given = SIZES["small"]
    (tmp_path / "a").write_bytes(FIRST)

    def put_back():
        (tmp_path / "f").write_bytes(given)

    put_back()
    trace = tmp_path / "trace"
    run_on(sm, tmp_path, args, "f", flags, stdin=stdin, tracer=[*strace(), "-o", trace])
    calls = [m.groups() for m in map(TRACE_LINE.match, trace.read_text().splitlines()) if m]
    begin = next(i for i, (call, call_args, _) in enumerate(calls)
                 if call in ("open", "openat") and f'"{args[0]}"' in call_args)
    read = False
    for i in range(begin, len(calls)):
        read = read or calls[i][0] in ("read", "readv")
        if tolerated(calls[i][0], calls[i][1], read):
            break
    else:
        raise AssertionError(f"no call of {sm.libc} to fail in:\n{trace.read_text()}")
    injected = f"{calls[i][0]}:error={error}:when={sum(c == calls[i][0] for c, _, _ in calls[: i + 1])}"
    put_back()
    out = run_on(sm, tmp_path, args, "f", flags, stdin=stdin,
                 tracer=[*strace(), "-o", trace, "-e", f"inject={injected}"])
    assert "(INJECTED)" in trace.read_text(), injected
    assert (reports(out.stderr), out.status) == (report("None", f"{name}: input file is output file"), 1), injected
    assert (tmp_path / "f").read_bytes() == after(given), injected


@pytest.mark.posix
@pytest.mark.native
@pytest.mark.parametrize("where,size,flags", [
    at(FILE, "chunks", IN_PLACE), at(LOOP_DEVICE, "chunks", IN_PLACE), at(LOOP_DEVICE, "chunks", APPEND),
    at(FILE_INTO_ITS_LOOP, "chunks", IN_PLACE), at(LOOP_INTO_ITS_FILE, "chunks", IN_PLACE)])
def test_in_place_whichever_call_of_the_check_fails(sm, tmp_path, where, size, flags):
    # `sepmask f 1<>f` (and `>>` on a device) may go on only with the output
    # rewritten right; refused, it leaves the output as it was.
    with f_holding(tmp_path, where, SIZES[size]) as output:
        for error, injected, out in each_check_call_failing(sm, tmp_path, ["f"], flags, None, "f", output):
            if out.status == 0:
                assert out.stderr == b"", injected
                assert output.read() == model(output.given), injected
            else:
                expected = report(sm.errno_text(error), "f: failed to check against stdout")
                assert (reports(out.stderr), out.status) == (expected, 1), injected
                assert output.read() == output.given, injected

