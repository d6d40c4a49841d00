"""Files past 2 GiB on the 32-bit build, run natively: an x86-64 kernel runs
./sepmask-i686 through the i686 loader of Debian's cross C library, where a
32-bit file offset overflows as it would on i386 or armhf (under qemu-user
it does not).  `make check-cross` builds the binary and runs these; where
the binary, the loader or the kernel's 32-bit support is missing they skip,
saying which, except under CI (CI=true), where they fail."""

import functools
import os
import resource
import shutil
import subprocess

import pytest

from conftest import ROOT, model_sanitize, report, reports

# The i686 build, which the cross compiler makes, run on this machine itself.
pytestmark = [pytest.mark.cross, pytest.mark.native]

BINARY = ROOT / "sepmask-i686"
CROSS_COMPILER = "i686-linux-gnu-g++"  # the one `make sepmask-i686` uses
PT_INTERP = 3

# Past 2 GiB, with a quoted field at the end, so that the bytes read after
# the offset passes 2^31 are checked as well as counted.
HOLE = 2200 << 20
TAIL = b'a,"b\nc",d\n'


def interpreter(path):
    """The dynamic loader an ELF32 executable names (PT_INTERP)."""
    with open(path, "rb") as f:
        elf = f.read()
    phoff = int.from_bytes(elf[28:32], "little")
    phentsize, phnum = (int.from_bytes(elf[i : i + 2], "little") for i in (42, 44))
    for at in range(phoff, phoff + phentsize * phnum, phentsize):
        if int.from_bytes(elf[at : at + 4], "little") == PT_INTERP:
            offset, size = (int.from_bytes(elf[at + i : at + i + 4], "little") for i in (4, 16))
            return elf[offset : offset + size].rstrip(b"\0").decode()
    raise AssertionError(f"{path} names no loader")


@functools.cache
def _runner():
    """The words that run ./sepmask-i686 on this kernel, or why there are none."""
    if not BINARY.exists():
        return None, f"{BINARY} is missing (make sepmask-i686 builds it; make check-cross runs these tests)"
    if not shutil.which(CROSS_COMPILER):
        return None, (f"{CROSS_COMPILER} is not installed, whose C library has the i686 loader "
                      "(make check-cross installs it)")
    found = []
    for name in os.path.basename(interpreter(BINARY)), "libc.so.6":
        path = subprocess.run([CROSS_COMPILER, f"-print-file-name={name}"],
                              capture_output=True, text=True, check=True).stdout.strip()
        if not os.path.isabs(path):  # the name alone: not there
            return None, f"{CROSS_COMPILER} finds no {name} (libc6-i386-cross provides it)"
        found.append(os.path.realpath(path))
    loader, libc = found
    command = [loader, "--library-path", os.path.dirname(libc), str(BINARY)]
    try:
        ran = subprocess.run(command, input=b"", capture_output=True)
    except OSError as e:
        return None, f"this kernel does not run i386 programs: {e}"
    assert (ran.stderr, ran.returncode) == (b"", 0), ran
    return command, None


def i686():
    """Those words, or a skip (a failure under CI) that says why not."""
    command, why = _runner()
    if why:
        if os.environ.get("CI") == "true":
            pytest.fail(why)
        pytest.skip(why)
    return command


@pytest.fixture
def big(tmp_path):
    """A sparse file past 2 GiB: nothing but its last bytes on disk."""
    path = tmp_path / "big"
    with open(path, "wb") as f:
        f.seek(HOLE)
        f.write(TAIL)
    return path


@pytest.mark.parametrize("source", ["operand", "stdin"])
def test_input_past_2_gib_is_read_to_its_end(big, source):
    # Counted as it comes through the pipe, not stored.
    with open(big, "rb") as given:
        args, stdin = (["big"], subprocess.DEVNULL) if source == "operand" else ([], given)
        proc = subprocess.Popen([*i686(), *args], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=big.parent)
        total = zeros = 0
        last = b""
        while chunk := proc.stdout.read(1 << 20):
            total += len(chunk)
            zeros += chunk.count(0)
            last = (last + chunk)[-len(TAIL):]
        stderr = proc.stderr.read()
        status = proc.wait(timeout=60)
    assert (reports(stderr), status) == (b"", 0)
    assert (total, zeros, last) == (HOLE + len(TAIL), HOLE, model_sanitize(TAIL, *b',"\n'))


def limit_growth():
    # A regression then ends by SIGXFSZ instead of filling the disk.
    limit = HOLE + (8 << 20)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


@pytest.mark.parametrize("source", ["operand", "stdin"])
def test_input_past_2_gib_appended_to_itself_is_refused(big, source):
    # `sepmask big >> big`, `sepmask < big >> big`
    out_fd = os.open(big, os.O_WRONLY | os.O_APPEND)
    in_fd = os.open(big, os.O_RDONLY)
    try:
        args, stdin = (["big"], subprocess.DEVNULL) if source == "operand" else ([], in_fd)
        proc = subprocess.run([*i686(), *args], stdin=stdin, stdout=out_fd, stderr=subprocess.PIPE,
                              cwd=big.parent, preexec_fn=limit_growth, timeout=60)
    finally:
        os.close(out_fd)
        os.close(in_fd)
    name = "big" if source == "operand" else "stdin"
    assert (reports(proc.stderr), proc.returncode) == (report("None", f"{name}: input file is output file"), 1)
    assert os.path.getsize(big) == HOLE + len(TAIL)
