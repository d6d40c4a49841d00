"""valgrind's memcheck on one run per mode: faults such as a read of bytes
never written can leave the output right and still be wrong."""

import re
import subprocess

import pytest

from conftest import model_restore, model_sanitize

# valgrind runs only this machine's own programs.
pytestmark = pytest.mark.native

# Several chunks and a tail, over two files, so the kernels, the per-byte
# tail and the hand-over between files all run.
DATA = b'a,"b,c\nd""e",f\n' * 700


@pytest.mark.parametrize("mode", ["sanitize", "restore"])
def test_memcheck_finds_no_error(sm, tmp_path, mode):
    if sm.name.endswith("-asan"):
        pytest.skip("valgrind cannot run a build made for the sanitizers")
    data = DATA if mode == "sanitize" else model_sanitize(DATA, *b',"\n')
    (tmp_path / "one").write_bytes(data)
    (tmp_path / "two").write_bytes(data)
    args = ["-u"] if mode == "restore" else []
    # valgrind 3.19 cannot read the DWARF 5 that clang writes; memcheck needs
    # none of it, it only names the lines of what it finds.
    binary = tmp_path / "sepmask"
    subprocess.run(["objcopy", "--strip-debug", sm.path, binary], check=True)
    ran = subprocess.run(
        ["valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
         "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
         binary, *args, "one", "two"],
        cwd=tmp_path, capture_output=True, timeout=120,
    )
    expected = model_sanitize(data * 2, *b',"\n') if mode == "sanitize" else model_restore(data * 2, *b",\n")
    assert (ran.stderr.decode(errors="replace"), ran.returncode) == ("", 0)
    assert ran.stdout == expected


def test_heap_use_does_not_grow_with_the_input(sm, tmp_path):
    # stdio's own allocations: the stdout buffer and one per file opened,
    # each freed; the same few for a short input and a long one.
    if sm.libc != "glibc" or sm.name.endswith(("-asan", "-coverage")):
        pytest.skip("valgrind sees the allocations of a dynamic glibc build only, "
                    "and instrumented builds add their runtime's")
    binary = tmp_path / "sepmask"
    subprocess.run(["objcopy", "--strip-debug", sm.path, binary], check=True)
    usage = []
    for data in (b'a,"b,c"\n', DATA * 40):
        (tmp_path / "one").write_bytes(data)
        (tmp_path / "two").write_bytes(data)
        ran = subprocess.run(["valgrind", binary, "one", "two"], cwd=tmp_path,
                             capture_output=True, timeout=120)
        assert ran.returncode == 0
        usage.append(re.search(rb"total heap usage: ([\d,]+) allocs, ([\d,]+) frees, ([\d,]+) bytes",
                               ran.stderr).groups())
    assert usage[0] == usage[1]
    allocs, frees, _ = usage[0]
    assert allocs == frees and int(allocs) <= 3, usage
