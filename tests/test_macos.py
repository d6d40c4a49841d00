"""macOS cannot be linked for here: what can be shown is that the Makefile's
compile line takes the source for both Macs under clang -Werror (a Mach-O
object for x86-64), and that its link line for them has no flag only
GNU-style linkers take.  musl's headers stand in for the SDK's: the source uses C and POSIX
headers only, and both Macs are LP64 as x86-64 Linux is.  The SDK declares
POSIX by default, musl when asked (_POSIX_C_SOURCE), as g++ and clang do for
Linux targets but not for Apple's."""

import shlex
import subprocess

import pytest

from conftest import ROOT
from machinery import ENV

pytestmark = pytest.mark.makefile

GNU_ONLY = ["-Wl,--as-needed", "-static-libgcc"]
# target, Mach-O CPU type
MACS = [("x86_64-apple-macos11", 0x01000007), ("arm64-apple-macos11", 0x0100000C)]


def build_line(cxx):
    """The command `make` runs to build sepmask with this compiler."""
    out = subprocess.run(["make", "-n", "-B", "-s", "--no-print-directory", "-C", ROOT, f"CXX={cxx}", "sepmask"],
                         capture_output=True, text=True, check=True, env=ENV).stdout
    return shlex.split(out.replace("\\\n", " "))


def test_the_gnu_only_flags_are_left_out_for_macos_alone():
    for flag in GNU_ONLY:
        assert flag in build_line("g++")  # else the check below proves nothing
        for target, _ in MACS:
            assert flag not in build_line(f"clang++ --target={target}")


@pytest.mark.parametrize("target,cputype", MACS, ids=[m[0] for m in MACS])
def test_the_source_compiles_for_macos(tmp_path, target, cputype):
    line = build_line(f"clang++ --target={target}")
    line[line.index("-o") + 1] = str(tmp_path / "sepmask.o")
    resources = subprocess.run(["clang++", "-print-resource-dir"], capture_output=True, text=True,
                               check=True).stdout.strip()
    # libc++ is the C++ library there, as on a Mac, though the source uses none of it.
    flags = ["-Werror", "-stdlib=libc++", "-D_POSIX_C_SOURCE=200809L", "-nostdinc",
             "-isystem", "/usr/include/x86_64-linux-musl", "-isystem", f"{resources}/include"]
    if target.startswith("arm64"):
        # Code for it would take the NEON intrinsics with musl's uint64_t,
        # unsigned long where Apple's is unsigned long long, which clang 14
        # crashes on: there the stand-in headers carry the check as far as
        # the compiler's front end.
        ran = subprocess.run([*line, "-fsyntax-only", *flags], cwd=ROOT, capture_output=True, text=True)
        assert ran.returncode == 0, ran.stderr
        return
    ran = subprocess.run([*line, "-c", *flags], cwd=ROOT, capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    header = (tmp_path / "sepmask.o").read_bytes()[:8]
    assert header[:4] == b"\xcf\xfa\xed\xfe"  # 64-bit Mach-O, little-endian
    assert int.from_bytes(header[4:8], "little") == cputype
