"""The build follows its compiler's target, so that `make check` runs on any
architecture Debian has: musl's headers and libFuzzer's runtime are found for
that target, not assumed to be x86-64's."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import ROOT

pytestmark = pytest.mark.makefile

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


def needs(*targets, env=None):
    """The packages and paths ci/packages gives these targets, as
    install-missing.sh fills them in."""
    out = subprocess.run([ROOT / "ci" / "install-missing.sh", "--list", *targets],
                         capture_output=True, text=True, check=True,
                         env={**os.environ, **(env or {})}).stdout
    return [tuple(line.split(" ")) for line in out.splitlines()]


@pytest.mark.cross
@pytest.mark.parametrize("target,musl,fuzzer", TARGETS, ids=[t[0] for t in TARGETS])
def test_makefile_paths_follow_the_target(target, musl, fuzzer):
    compiler = f"{target}-g++"
    if not shutil.which(compiler):
        pytest.skip(f"{compiler} is not installed (make check-cross installs it)")
    out = make_n(f"CXX={compiler}", "sepmask-musl")
    assert f"-isystem {musl} " in out, out
    assert f"{musl.replace('/include/', '/lib/')}/libc.a" in out, out
    layouts = "|".join(re.escape(f) for f in fuzzer)
    runtime = [(package, path) for package, path in needs("check", env={"FUZZ_CXX": f"clang++ --target={target}"})
               if "libclang_rt.fuzzer" in path]
    assert len(runtime) == 1 and re.fullmatch(rf"libclang-rt-\d+-dev", runtime[0][0]), runtime
    assert re.fullmatch(rf"/\S+/({layouts})", runtime[0][1]), runtime


def test_make_passes_its_fuzz_compiler_to_the_table():
    assert "FUZZ_CXX='clang++ --target=x' ci/install-missing.sh check" in make_n("FUZZ_CXX=clang++ --target=x", "deps")


def test_libfuzzers_package_is_the_one_that_holds_it():
    runtime = [(package, path) for package, path in needs("fuzz") if "libclang_rt.fuzzer" in path]
    assert len(runtime) == 1, runtime
    package, path = runtime[0]
    if not os.path.exists(path):
        pytest.skip(f"{path} is not installed (make fuzz-deps installs it)")
    owner = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, check=True).stdout
    assert owner.split(":")[0] == package, owner


def test_with_no_clang_each_package_to_install_is_named_with_its_path():
    # With clang missing nothing of its runtime can be asked for, yet the
    # line that installs it must still name packages apt knows.
    pairs = needs("fuzz", env={"FUZZ_CXX": "/nonexistent/clang++"})
    assert ("libclang-rt-dev", "/nonexistent/libclang_rt.fuzzer.a") in pairs, pairs
    for package, path in pairs:
        assert re.fullmatch(r"[a-z0-9][a-z0-9.+-]+", package) and path.startswith("/"), (package, path)


TABLE = ROOT / "ci" / "packages"


def table_targets():
    rows = [line.split("#")[0].split() for line in TABLE.read_text().splitlines()]
    return sorted({row[0] for row in rows if row})


def test_every_target_of_the_table_gives_packages_apt_can_name():
    # Each row names a package apt knows the form of, with an absolute path
    # or none, and every @ reaches a target of the table.
    for target in table_targets():
        for package, path in needs(target):
            assert re.fullmatch(r"[a-z0-9][a-z0-9.+-]+(:[a-z0-9]+)?", package), (target, package)
            assert path == "-" or path.startswith("/"), (target, path)


def test_the_table_is_the_only_list_of_packages_to_install():
    # An install-missing.sh call that names a package (PACKAGE:PATH) or a
    # table target the table lacks is a second list.
    known = set(table_targets())
    sources = [ROOT / "Makefile", ROOT / ".ci" / "run", *(ROOT / "bench").glob("*.sh"),
               *(p for p in (ROOT / "ci").glob("*.sh") if p.name != "install-missing.sh")]
    calls = []
    for source in sources:
        for line in source.read_text().replace("\\\n", " ").splitlines():
            call = re.search(r"(?:install-missing\.sh|\$\(INSTALL_MISSING\))\s+(.*)", line)
            if line.lstrip().startswith("#") or not call:
                continue
            calls.append(line)
            words = call.group(1).split()
            assert not any(":/" in word for word in words), (source.name, line)
            first = next(w for w in words if w != "--list")
            assert first.startswith(('"', "$")) or first in known, (source.name, line)
    assert calls


def test_a_user_who_is_not_root_is_given_one_line_without_recommends(tmp_path):
    # id says not root; clang "missing" leaves the runtime to install.
    (tmp_path / "id").write_text("#!/bin/sh\necho 1000\n")
    (tmp_path / "id").chmod(0o755)
    ran = subprocess.run([ROOT / "ci" / "install-missing.sh", "fuzz"], capture_output=True, text=True,
                         env={**os.environ, "PATH": f"{tmp_path}:{os.environ['PATH']}",
                              "FUZZ_CXX": "/nonexistent/clang++"})
    assert ran.returncode == 1, ran
    assert "apt-get update && apt-get install -y --no-install-recommends libclang-rt-dev" in ran.stderr, ran.stderr


def test_a_target_the_table_lacks_is_an_error():
    ran = subprocess.run([ROOT / "ci" / "install-missing.sh", "--list", "check", "no-such-target"],
                         capture_output=True, text=True)
    assert ran.returncode != 0 and "no-such-target" in ran.stderr, ran
