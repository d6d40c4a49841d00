"""Shared fixtures: the binaries under test and how to run them.

Each binary is named on the command line as NAME:PATH, where NAME is the C
library it is built against (glibc or musl), optionally followed by tags, each
after a dash (glibc-asan for the build with the sanitizers).  The few
behaviours the C libraries legitimately differ in (getopt's permuting,
stdout's initial buffering, some strerror texts) are expected per library;
every other expectation is the same for all binaries.  With --emulator they
run under qemu-user, as another processor model or architecture, or, for the
Windows build (msvcrt), under wine.  With
--every-kernel each binary is run at each kernel level its processor allows,
through SEPMASK_KERNEL, and its name gains the level (glibc-sse2-asan).
"""

import os
import re
import shlex
import subprocess
import warnings
from dataclasses import dataclass
from pathlib import Path

import hypothesis
import pytest

from kernel_table import levels_allowed

ROOT = Path(__file__).resolve().parent.parent
SOURCE_LINES = (ROOT / "sepmask.cpp").read_text().splitlines()

# strerror texts where the two libraries word them differently.
ERRNO_TEXT = {
    "glibc": {"EIO": "Input/output error"},
    "musl": {"EIO": "I/O error"},
    "msvcrt": {"EIO": "Input/output error"},
}
COMMON_ERRNO_TEXT = {
    "ENOENT": "No such file or directory",
    "ENOSPC": "No space left on device",
    "EISDIR": "Is a directory",
    "EPIPE": "Broken pipe",
    "EBADF": "Bad file descriptor",
}

USAGE = (
    b"Usage: sepmask [OPTION] [files]\n"
    b"\tfiles are zero or more filenames. If none given, read from standard input\n"
    b"\t-u\tdefault false\trestore mode. replace nonprinting characters with original characters\n"
    b"\t-d\tdefault ,\tfield separator character\n"
    b"\t-t\tdefault false\tuse tab as the field separator character\n"
    b'\t-q\tdefault "\tfield quoting character\n'
    b"\t-r\tdefault \\n\trecord separator character\n"
)


# Under CI (CI=true, as for the FUSE tests) a run can be repeated: the
# property tests draw the same examples every time and no database of
# earlier failures feeds them.  Elsewhere they search afresh on each run and
# try the failures they remember first.
hypothesis.settings.register_profile("ci", derandomize=True, database=None)
hypothesis.settings.load_profile("ci" if os.environ.get("CI") == "true" else "default")


def pytest_configure(config):
    # --strict-markers holds the tests to pytest.ini's markers; a misspelt
    # one in -m would quietly select nothing, or everything after a "not".
    known = {line.partition(":")[0].strip() for line in config.getini("markers")}
    named = set(re.findall(r"[A-Za-z_]\w*", config.getoption("markexpr") or "")) - {"and", "or", "not"}
    if named - known:
        raise pytest.UsageError(f"-m names {', '.join(sorted(named - known))}, not among pytest.ini's markers")


def pytest_addoption(parser):
    parser.addoption(
        "--sepmask",
        action="append",
        default=[],
        metavar="NAME:PATH",
        help="binary to test, named by its C library (glibc, musl, msvcrt), then -TAG if wanted",
    )
    parser.addoption(
        "--every-kernel",
        action="store_true",
        help="run each binary at every kernel level its processor allows (SEPMASK_KERNEL)",
    )
    parser.addoption(
        "--shipped",
        action="append",
        default=[],
        metavar="KIND:DIR",
        help="documents as a download ships them (tar, zip or deb), in DIR, for tests/test_shipped_docs.py",
    )
    parser.addoption(
        "--emulator",
        default="",
        metavar="COMMAND",
        help="run the binaries under this qemu-user command, such as 'qemu-x86_64 -cpu Nehalem', or wine",
    )


@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int


@dataclass
class Sepmask:
    name: str
    libc: str
    path: str
    emulator: tuple = ()  # a qemu-user command, when not run natively
    kernel: str = ""  # the SEPMASK_KERNEL it runs with; "" leaves it unset

    def run(self, *args, input=b"", stdin=None, stdout=None, cwd=None, preexec_fn=None, env=None, parent=(),
            tracer=()):
        """Run with argv[0] 'sepmask' so that usage and diagnostics are fixed.

        stdin, when given, is an open file used instead of `input`; stdout,
        when given, is an open file the output goes to (stdout is then b"");
        env adds to or overrides the environment it runs in.  parent, under
        wine, is a Windows program and its first arguments, which start this
        one by its Windows path with the rest.  tracer is a command that runs
        this one, as strace does, given its path and arguments.
        """
        argv, executable = ["sepmask", *args], self.path
        if parent:
            argv, executable = [*self.emulator, *parent, self.windows_path, *args], None
        elif tracer:
            argv, executable = [*tracer, *self.command, *args], None
        elif self.emulator:
            argv, executable = [*self.command, *args], None
        kwargs = {"env": self.env(**(env or {}))}
        if stdin is not None:
            kwargs["stdin"] = stdin
        else:
            kwargs["input"] = input
        # sepmask never ends with status 1 unheard: usage or a report goes
        # to stderr first.  A run under wine that does, with no output
        # either, is wine's failing to start it, seen now and then when the
        # machine is loaded; such a run is made again, at most twice more.
        # Only where it can be: standard input bytes or a file put back
        # where it stood, and output captured here or into a file that
        # shows whether anything was written.
        retry = self.under_wine
        in_fd = out_fd = in_start = out_before = None
        if retry and stdin is not None:
            in_fd = stdin if isinstance(stdin, int) else stdin.fileno()
            in_start = _file_position(in_fd)
            retry = in_start is not None
        if retry and stdout is not None:
            out_fd = stdout if isinstance(stdout, int) else stdout.fileno()
            out_before = _file_position(out_fd)
            retry = out_before is not None
        for attempt in range(3 if retry else 1):
            if in_start is not None:
                os.lseek(in_fd, in_start[0], os.SEEK_SET)
            proc = subprocess.run(
                argv,
                executable=executable,
                stdout=stdout if stdout is not None else subprocess.PIPE,
                stderr=subprocess.PIPE,
                cwd=cwd,
                preexec_fn=preexec_fn,
                timeout=60,
                **kwargs,
            )
            silent = proc.returncode == 1 and not proc.stdout and proc.stderr == b""
            if out_fd is not None:
                silent = silent and _file_position(out_fd) == out_before
            if not (retry and silent):
                break
            warnings.warn(f"wine ended {self.path} {args} silently with status {proc.returncode}; run again")
        return Result(proc.stdout or b"", self.posix_stderr(proc.stderr), proc.returncode)

    def posix_stderr(self, stderr):
        """stderr as the tests expect it, from a run started any way."""
        if not self.under_wine:
            return stderr
        # Windows gives the program its path as the system names it, and
        # stderr stays in text mode, where a newline is CRLF.
        return stderr.replace(self.windows_path.encode(), b"sepmask").replace(b"\r\n", b"\n")

    @property
    def under_wine(self):
        return bool(self.emulator) and "wine" in os.path.basename(self.emulator[0])

    @property
    def windows_path(self):
        """The path as wine names it to a Windows program."""
        return "Z:" + self.path.replace("/", "\\")

    def env(self, **extra):
        """The environment it runs in: this one, with its kernel level."""
        env = {k: v for k, v in os.environ.items() if k != "SEPMASK_KERNEL"}
        if self.kernel:
            env["SEPMASK_KERNEL"] = self.kernel
        return {**env, **extra}

    @property
    def command(self):
        """The words that start this binary, for a shell command line."""
        if self.under_wine:
            return [*self.emulator, self.path]
        return [*self.emulator, "-0", "sepmask", self.path] if self.emulator else [self.path]

    def errno_text(self, name):
        return ERRNO_TEXT[self.libc].get(name) or COMMON_ERRNO_TEXT[name]


def _file_position(fd):
    """Where an open file stands and its size, or None where that tells
    nothing (a pipe, a terminal)."""
    try:
        return os.lseek(fd, 0, os.SEEK_CUR), os.fstat(fd).st_size
    except OSError:
        return None


def _binaries(config):
    found = []
    emulator = tuple(shlex.split(config.getoption("--emulator")))
    for entry in config.getoption("--sepmask"):
        name, sep, path = entry.partition(":")
        libc = name.partition("-")[0]
        if not sep or libc not in ERRNO_TEXT:
            raise pytest.UsageError(f"--sepmask wants {'|'.join(ERRNO_TEXT)}[-TAG]:PATH, not {entry!r}")
        path = os.path.abspath(path)
        if not os.access(path, os.X_OK):
            raise pytest.UsageError(f"not an executable: {path}")
        found.append(Sepmask(name, libc, path, emulator))
    if config.getoption("--every-kernel"):
        found = [_at_level(sm, level) for sm in found for level in levels_allowed(sm)]
    return found


def _at_level(sm, level):
    # The level goes after the C library, before the other tags.
    libc, _, tags = sm.name.partition("-")
    name = "-".join(part for part in (libc, level, tags) if part)
    return Sepmask(name, sm.libc, sm.path, sm.emulator, level)


def pytest_generate_tests(metafunc):
    if "sm" in metafunc.fixturenames:
        bins = _binaries(metafunc.config)
        metafunc.parametrize("sm", bins, ids=[b.name for b in bins])


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    # Only once -m has chosen is it known whether a binary is needed: the
    # Makefile's own tests, say, need none.
    if not config.getoption("--sepmask") and any("sm" in item.fixturenames for item in items):
        raise pytest.UsageError("name at least one binary with --sepmask NAME:PATH")


def require_root(why):
    """A test that needs root skips elsewhere, saying why, so that a
    contributor without root still gets a clean run; under CI, which is
    root, it runs, and fails where it cannot."""
    if os.geteuid() != 0 and os.environ.get("CI") != "true":
        pytest.skip(f"needs root to {why} (run as root, or with CI=true to make it fail)")


def spell(text):
    """Bytes from the blank-separated notation of the behaviour tables:
    Q is the double quote, LF, TAB, NUL, US and RS the control bytes, and
    any other word stands for its own characters."""
    names = {"Q": b'"', "LF": b"\n", "TAB": b"\t", "NUL": b"\0", "US": b"\x1f", "RS": b"\x1e"}
    return b"".join(names.get(word) or word.encode() for word in text.split())


def report(errno_text, message):
    """One report as expected, its source line left as N (see `reports`)."""
    if isinstance(message, str):
        message = message.encode()
    return b"[ERROR] (sepmask.cpp:N: errno: " + errno_text.encode() + b") " + message + b"\n"


MESSAGES = [
    "Failed to write",
    "Failed to read input",
    "failed to copy from stdin",
    "failed to copy from file",
    "failed to open file",
    "failed to close file",
    "failed to flush stdout",
    "failed to close stdout",
    "failed to write to stdout",
    "unexpected operating mode",
    "unknown SEPMASK_KERNEL value",
    "input file is output file",  # after the input's name
    "failed to check against stdout",  # after the input's name
]
_REPORT_PREFIX = re.compile(
    rb"\[ERROR\] \(sepmask\.cpp:(\d+): errno: [^)]*\) (?:.*?: )??("
    + b"|".join(m.encode() for m in MESSAGES)
    + b")"
)


def reports(stderr):
    """stderr with each report's line number checked and replaced by N.

    A report must name the line of the statement that made it, so the
    source line it names has to hold report_error and the message's words.
    """
    def check(match):
        line = int(match.group(1))
        assert 1 <= line <= len(SOURCE_LINES), f"report names line {line}: {stderr!r}"
        source = SOURCE_LINES[line - 1]
        words = match.group(2).decode()
        assert "report_error(" in source and words in source, (
            f"report {words!r} names line {line}, which is {source.strip()!r}"
        )
        return match.group(0).replace(b":" + match.group(1) + b":", b":N:")

    return _REPORT_PREFIX.sub(check, stderr)


# The bytes read and written at a time, read from its one definition in the
# source, so that the edges the tests put data on move with it.  README and
# the man page promise it (test_masking holds them to it), and the report of
# a failed write names it (test_failures).
CHUNK_SIZE = int(re.search(r"^constexpr size_t CHUNK_SIZE = (\d+);$", "\n".join(SOURCE_LINES), re.M)[1])

# The state table written out on its own, so that a fault in the program's
# reading of it shows up as a difference.
US, RS = 0x1F, 0x1E
OUTSIDE, INSIDE, AFTER_QUOTE = "outside", "inside", "after quote"


def model_sanitize(data, delimiter, quotechar, recordsep):
    out, state = bytearray(), OUTSIDE
    for b in data:
        if state == OUTSIDE:
            if b == quotechar:
                state = INSIDE
        elif state == AFTER_QUOTE:
            state = INSIDE if b == quotechar else OUTSIDE
        elif b == quotechar:
            state = AFTER_QUOTE
        elif b == delimiter:
            b = US
        elif b == recordsep:
            b = RS
        out.append(b)
    return bytes(out)


def model_restore(data, delimiter, recordsep):
    return bytes(delimiter if b == US else recordsep if b == RS else b for b in data)


def option_args(delimiter, quotechar, recordsep):
    """Options giving these setting bytes; None leaves a setting at its default."""
    args = []
    for letter, value in (("-d", delimiter), ("-q", quotechar), ("-r", recordsep)):
        if value is not None:
            # An empty operand is how the NUL byte is given.
            args += [letter, bytes([value]) if value else b""]
    return args
