"""The build follows its compiler's target, so that `make check` runs on any
architecture Debian has: musl's headers and libFuzzer's runtime are found for
that target, not assumed to be x86-64's."""

import re
import shutil
import subprocess

import pytest

from conftest import ROOT

pytestmark = [pytest.mark.makefile, pytest.mark.cross]

# target, where Debian puts musl's headers, libFuzzer's runtime
TARGETS = [
    ("x86_64-linux-gnu", "/usr/include/x86_64-linux-musl", "libclang_rt.fuzzer-x86_64.a"),
    ("aarch64-linux-gnu", "/usr/include/aarch64-linux-musl", "libclang_rt.fuzzer-aarch64.a"),
    ("s390x-linux-gnu", "/usr/include/s390x-linux-musl", "libclang_rt.fuzzer-s390x.a"),
    ("i686-linux-gnu", "/usr/include/i386-linux-musl", "libclang_rt.fuzzer-i386.a"),
]


@pytest.mark.parametrize("target,musl,fuzzer", TARGETS, ids=[t[0] for t in TARGETS])
def test_makefile_paths_follow_the_target(target, musl, fuzzer):
    compiler = f"{target}-g++"
    if not shutil.which(compiler):
        pytest.skip(f"{compiler} is not installed (make check-cross installs it)")
    # As make would run them for that target, without running anything.
    out = subprocess.run(
        ["make", "-n", "-B", "-C", str(ROOT), f"CXX={compiler}", f"FUZZ_CXX=clang++ --target={target}",
         "sepmask-musl", "deps"],
        capture_output=True, text=True, check=True,
    ).stdout
    assert f"-isystem {musl} " in out, out
    assert f"{musl.replace('/include/', '/lib/')}/libc.a" in out, out
    assert re.search(rf"libclang-rt-14-dev:/\S+/{re.escape(fuzzer)}\b", out), out
