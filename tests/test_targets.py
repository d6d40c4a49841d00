"""The build follows its compiler's target, so that `make check` runs on any
architecture Debian has: musl's headers, libFuzzer's runtime and the kernel
levels to test are found for that target, not assumed to be x86-64's."""

import re
import shutil
import subprocess

import pytest

from conftest import ROOT

# target, where Debian puts musl's headers, libFuzzer's runtime, the
# capped builds `make test-kernels` runs (x86-64 adds avx2 where it can)
TARGETS = [
    ("x86_64-linux-gnu", "/usr/include/x86_64-linux-musl", "libclang_rt.fuzzer-x86_64.a",
     ["reference", "scalar", "sse2"]),
    ("aarch64-linux-gnu", "/usr/include/aarch64-linux-musl", "libclang_rt.fuzzer-aarch64.a", ["reference", "scalar"]),
    ("s390x-linux-gnu", "/usr/include/s390x-linux-musl", "libclang_rt.fuzzer-s390x.a", ["reference", "scalar"]),
    ("i686-linux-gnu", "/usr/include/i386-linux-musl", "libclang_rt.fuzzer-i386.a", ["reference", "scalar"]),
]


def host_has_avx2():
    with open("/proc/cpuinfo") as f:
        return any(line.startswith("flags") and "avx2" in line.split() for line in f)


@pytest.mark.parametrize("target,musl,fuzzer,caps", TARGETS, ids=[t[0] for t in TARGETS])
def test_makefile_paths_and_levels_follow_the_target(target, musl, fuzzer, caps):
    compiler = f"{target}-g++"
    if not shutil.which(compiler):
        pytest.skip(f"{compiler} is not installed (make check-cross installs it)")
    if target.startswith("x86_64") and host_has_avx2():
        caps = [*caps, "avx2"]
    # As make would run them for that target, without running anything.
    out = subprocess.run(
        ["make", "-n", "-B", "-C", str(ROOT), f"CXX={compiler}", f"FUZZ_CXX=clang++ --target={target}",
         "sepmask-musl", "test-kernels", "deps"],
        capture_output=True, text=True, check=True,
    ).stdout
    assert f"-isystem {musl} " in out, out
    assert f"{musl.replace('/include/', '/lib/')}/libc.a" in out, out
    assert re.search(rf"libclang-rt-14-dev:/\S+/{re.escape(fuzzer)}\b", out), out
    assert re.findall(r"--sepmask=glibc-(\w+):", out) == caps, out
