"""The build follows its compiler's target, so that `make check` runs on any
architecture Debian has: musl's headers and libFuzzer's runtime are found for
that target, not assumed to be x86-64's."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import ROOT

pytestmark = [pytest.mark.makefile, pytest.mark.cross]

# target, where Debian puts musl's headers, libFuzzer's runtime: clang names
# it either by architecture in one directory or in a directory of the
# target's (the layout that clang 19 and later ask for first).
TARGETS = [
    ("x86_64-linux-gnu", "/usr/include/x86_64-linux-musl",
     ("linux/libclang_rt.fuzzer-x86_64.a", "x86_64-unknown-linux-gnu/libclang_rt.fuzzer.a")),
    ("aarch64-linux-gnu", "/usr/include/aarch64-linux-musl",
     ("linux/libclang_rt.fuzzer-aarch64.a", "aarch64-unknown-linux-gnu/libclang_rt.fuzzer.a")),
    ("s390x-linux-gnu", "/usr/include/s390x-linux-musl",
     ("linux/libclang_rt.fuzzer-s390x.a", "s390x-unknown-linux-gnu/libclang_rt.fuzzer.a")),
    ("i686-linux-gnu", "/usr/include/i386-linux-musl",
     ("linux/libclang_rt.fuzzer-i386.a", "i686-unknown-linux-gnu/libclang_rt.fuzzer.a")),
]


def make_n(*args):
    """What make would run for these targets and variables, running nothing."""
    # Without the outer make's flags and variables (make check's), which
    # would reach this one.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    return subprocess.run(["make", "-n", "-B", "--no-print-directory", "-C", str(ROOT), *args],
                          capture_output=True, text=True, check=True, env=env).stdout


@pytest.mark.parametrize("target,musl,fuzzer", TARGETS, ids=[t[0] for t in TARGETS])
def test_makefile_paths_follow_the_target(target, musl, fuzzer):
    compiler = f"{target}-g++"
    if not shutil.which(compiler):
        pytest.skip(f"{compiler} is not installed (make check-cross installs it)")
    out = make_n(f"CXX={compiler}", f"FUZZ_CXX=clang++ --target={target}", "sepmask-musl", "deps")
    assert f"-isystem {musl} " in out, out
    assert f"{musl.replace('/include/', '/lib/')}/libc.a" in out, out
    layouts = "|".join(re.escape(f) for f in fuzzer)
    assert re.search(rf"libclang-rt-\d+-dev:/\S+/({layouts})(\s|$)", out), out


def test_libfuzzers_package_is_the_one_that_holds_it():
    fuzz_deps = make_n("fuzz-deps").split()
    runtime = [pair for pair in fuzz_deps if "libclang_rt.fuzzer" in pair]
    assert len(runtime) == 1, fuzz_deps
    package, path = runtime[0].split(":", 1)
    if not os.path.exists(path):
        pytest.skip(f"{path} is not installed (make fuzz-deps installs it)")
    owner = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, check=True).stdout
    assert owner.split(":")[0] == package, owner


def test_with_no_clang_each_package_to_install_is_named_with_its_path():
    # With clang missing nothing of its runtime can be asked for, yet the
    # line that installs it must still name packages apt knows.
    fuzz_deps = make_n("FUZZ_CXX=/nonexistent/clang++", "fuzz-deps").split()
    pairs = fuzz_deps[fuzz_deps.index("fuzz") + 1:]
    assert any("clang-rt" in pair for pair in pairs), pairs
    for pair in pairs:
        assert re.fullmatch(r"[a-z0-9][a-z0-9.+-]+:/\S+", pair), pair
