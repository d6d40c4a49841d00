"""The build follows its compiler's target, so that `make check` runs on any
architecture Debian has: musl's headers and libFuzzer's runtime are found for
that target, not assumed to be x86-64's."""

import configparser
import fnmatch
import os
import re
import shlex
import shutil
import subprocess

import pytest

from conftest import ROOT
from machinery import ENV, make_n, needs, table_targets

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


def fake_programs(where, **programs):
    """Shell scripts by these names in the directory where, and a PATH that
    finds them first."""
    where.mkdir(exist_ok=True)
    for name, body in programs.items():
        (where / name).write_text(f"#!/bin/sh\n{body}\n")
        (where / name).chmod(0o755)
    return f"{where}:{os.environ['PATH']}"


def test_make_deps_asks_for_the_runtime_of_its_fuzz_compiler(tmp_path):
    # For a user who is not root, with a clang that is not there: the line
    # names the runtime package that goes with no known clang.
    path = fake_programs(tmp_path / "bin", id="echo 1000")
    ran = subprocess.run(["make", "--no-print-directory", "-C", ROOT, "deps", "FUZZ_CXX=/nonexistent/clang++"],
                         capture_output=True, text=True, env={**ENV, "PATH": path})
    assert ran.returncode != 0 and "make check: missing packages; run as root:" in ran.stderr, ran
    assert "libclang-rt-dev" in ran.stderr.split(), ran.stderr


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
            if words[0].startswith("--wine"):
                continue
            first = next(w.strip("'()") for w in words if not w.startswith("--"))
            if first.startswith(('"', "$")):
                continue
            assert fnmatch.filter(known, first), (source.name, line)
    assert calls


def test_a_user_who_is_not_root_is_given_one_line_without_recommends(tmp_path):
    # id says not root; clang "missing" leaves the runtime to install.
    ran = subprocess.run([ROOT / "ci" / "install-missing.sh", "fuzz"], capture_output=True, text=True,
                         env={**os.environ, "PATH": fake_programs(tmp_path, id="echo 1000"),
                              "FUZZ_CXX": "/nonexistent/clang++"})
    assert ran.returncode == 1, ran
    assert "apt-get update && apt-get install -y --no-install-recommends libclang-rt-dev" in ran.stderr, ran.stderr


def test_a_target_the_table_lacks_is_an_error():
    ran = subprocess.run([ROOT / "ci" / "install-missing.sh", "--list", "check", "no-such-target"],
                         capture_output=True, text=True)
    assert ran.returncode != 0 and "no-such-target" in ran.stderr, ran


# ci/install-missing.sh on a table of its own, with dpkg faked: (rows of
# the table, what dpkg-query says of each package, dpkg's foreign
# architectures, what dpkg-query -L lists of wine, the arguments, what it
# prints).  No path of a row is there, and id says the user is not root, so
# what is missing is printed, in the line that would install it.
INSTALLS = "apt-get update && apt-get install -y --no-install-recommends"
NOT_THERE = "/nonexistent"
BOOKWORM_WINE = ["/usr/lib/wine/wine64", "/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"]
SID_WINE = ["/usr/lib/x86_64-linux-gnu/wine/wine", "/usr/lib/x86_64-linux-gnu/wine/wineserver"]
TABLE_CASES = {
    "a package with two paths keeps both rows, each once however reached": (
        f"a mount {NOT_THERE}/losetup\na mount {NOT_THERE}/mount\nb @a\nc @a\nc @b\n", {}, "", [],
        ["--list", "c"], f"mount {NOT_THERE}/losetup\nmount {NOT_THERE}/mount\n"),
    "only dpkg's installed counts as present": (
        "t kept\nt removed\nt never\nt unknown\n",
        {"kept": "install ok installed", "removed": "deinstall ok config-files",
         "never": "unknown ok not-installed"}, "", [],
        ["t"], f"{INSTALLS} removed never unknown\n"),
    "a package asked for by two rows and two targets is asked for once": (
        f"t mount {NOT_THERE}/losetup\nt mount {NOT_THERE}/mount\nu mount {NOT_THERE}/mount\nu gdb {NOT_THERE}/gdb\n",
        {}, "", [], ["t", "u"], f"{INSTALLS} mount gdb\n"),
    "a foreign package's architecture is added once": (
        f"t musl-dev:arm64 {NOT_THERE}/libc.a\nt libc6-dev:arm64\n", {}, "", [],
        ["t"], f"dpkg --add-architecture arm64 && {INSTALLS} musl-dev:arm64 libc6-dev:arm64\n"),
    "an architecture dpkg knows is not added": (
        f"t musl-dev:amd64 {NOT_THERE}/a\nt musl-dev:armhf {NOT_THERE}/b\nt musl-dev:s390x {NOT_THERE}/c\n",
        {}, "armhf\n", [],
        ["t"], f"dpkg --add-architecture s390x && {INSTALLS} musl-dev:amd64 musl-dev:armhf musl-dev:s390x\n"),
    "a pattern takes the targets it matches, in the table's order": (
        f"release-b y {NOT_THERE}/y\nreleases z {NOT_THERE}/z\nrelease-a x {NOT_THERE}/x\n"
        f"pre-release-c w {NOT_THERE}/w\nt @release-*\n",
        {}, "", [], ["--list", "t"], f"y {NOT_THERE}/y\nx {NOT_THERE}/x\n"),
    "the targets a pattern matches": (
        "release-b y\nreleases z\nrelease-a x\npre-release-c w\n", {}, "", [],
        ["--targets", "release-*"], "release-b\nrelease-a\n"),
    "wine's loader where bookworm and trixie keep it": (
        "t wine64 {wine}\n", {}, "", BOOKWORM_WINE, ["--list", "t"], "wine64 /usr/lib/wine/wine64\n"),
    "wine's loader where sid keeps it": (
        "t wine64 {wine}\n", {}, "", SID_WINE, ["--list", "t"], "wine64 /usr/lib/x86_64-linux-gnu/wine/wine\n"),
    "wineserver where bookworm and trixie keep it": (
        "t x\n", {}, "", BOOKWORM_WINE, ["--wine", "wineserver"], "/usr/lib/wine/wineserver\n"),
    "wineserver where sid keeps it": (
        "t x\n", {}, "", SID_WINE, ["--wine", "wineserver"], "/usr/lib/x86_64-linux-gnu/wine/wineserver\n"),
    "no wine, no loader": (
        "t wine64 {wine}\n", {}, "", [], ["--list", "t"], "wine64 /nonexistent/wine\n"),
    "the build dependencies, each alternative's first when none is installed": (
        "t {build-depends}\n", {}, "", [], ["t"], f"{INSTALLS} debhelper mawk gdb\n"),
    "an installed alternative is enough": (
        "t {build-depends}\n", {"awk": "install ok installed"}, "", [], ["t"], f"{INSTALLS} debhelper gdb\n"),
}
CONTROL = """Source: x
Build-Depends: debhelper-compat (= 13),
               mawk | awk,
               gdb <!nocheck>
Standards-Version: 4.7.2
"""


def run_on_table(tmp_path, rows, status, foreign, wine, args, env=None):
    (tmp_path / "ci").mkdir()
    (tmp_path / "debian").mkdir()
    shutil.copy2(ROOT / "ci" / "install-missing.sh", tmp_path / "ci")
    (tmp_path / "ci" / "packages").write_text(rows)
    (tmp_path / "debian" / "control").write_text(CONTROL)
    said = "\n".join(f"{package}) printf %s '{text}' ;;" for package, text in status.items())
    listed = "".join(f"echo {path}; " for path in wine)
    path = fake_programs(
        tmp_path / "bin", id="echo 1000",
        dpkg=f'case $1 in --print-architecture) echo amd64 ;; --print-foreign-architectures) printf "{foreign}" ;; esac',
        # -W -f=FORMAT PACKAGE, or -L PACKAGE...
        **{"dpkg-query": f'[ "$1" != -L ] || {{ {listed}exit 0; }}\n'
                         f'eval "package=\\${{$#}}"\ncase $package in\n{said}\n'
                         '*) echo "dpkg-query: no packages found matching $package" >&2; exit 1 ;;\nesac'})
    return subprocess.run([tmp_path / "ci" / "install-missing.sh", *args], capture_output=True, text=True,
                          env={**os.environ, "PATH": path, **(env or {})})


@pytest.mark.parametrize("rows,status,foreign,wine,args,expected", TABLE_CASES.values(), ids=TABLE_CASES)
def test_install_missing_on_a_table(tmp_path, rows, status, foreign, wine, args, expected):
    ran = run_on_table(tmp_path, rows, status, foreign, wine, args)
    if args[0].startswith("--"):
        assert (ran.stdout, ran.stderr, ran.returncode) == (expected, "", 0), ran
    else:
        assert (ran.stderr, ran.returncode) == (f"make {args[0]}: missing packages; run as root:\n  {expected}", 1), ran


def test_a_build_without_its_tests_is_not_given_the_test_dependencies(tmp_path):
    ran = run_on_table(tmp_path, "t {build-depends}\n", {}, "", [], ["t"], env={"DEB_BUILD_PROFILES": "cross,nocheck"})
    assert ran.stderr.splitlines()[-1] == f"  {INSTALLS} debhelper mawk", ran


def test_a_pattern_that_matches_no_target_is_an_error(tmp_path):
    ran = run_on_table(tmp_path, "release-a x\nt @cross-*\n", {}, "", [], ["--list", "t"])
    assert ran.returncode != 0 and "lists nothing for cross-*" in ran.stderr, ran


def pytest_runs(make_output):
    """The -m expression, whether at every kernel level, and the binaries'
    names of each pytest run in make -n's output."""
    runs = []
    for line in make_output.replace("\\\n", " ").splitlines():
        if "ci/pytest.sh" not in line:
            continue
        words = shlex.split(line)
        expression = words[words.index("-m") + 1] if "-m" in words else ""
        binaries = [w.split("=", 1)[1].partition(":")[0] for w in words if w.startswith("--sepmask=")]
        runs.append((expression, "--every-kernel" in words, binaries or [None]))
    return runs


def markers():
    ini = configparser.ConfigParser()
    ini.read(ROOT / "pytest.ini")
    return [line.partition(":")[0].strip() for line in ini["pytest"]["markers"].strip().splitlines()]


def selects(expression, marks):
    """Whether pytest's -m expression selects a test with these markers:
    its and, or, not and parentheses read as Python's."""
    return not expression or eval(expression, {"__builtins__": {}}, {m: m in marks for m in markers()})


def test_each_marker_that_make_check_runs_gets_its_packages_from_checks_rows():
    # A marker named like a target of the table (fuse) needs that target's
    # packages wherever its tests run.
    runs = pytest_runs(make_n("check"))
    assert runs
    have = set(needs("check"))
    for marker in set(markers()) & set(table_targets()):
        if any(selects(expression, {marker}) for expression, _, _ in runs):
            assert set(needs(marker)) <= have, marker


# What the compiler builds for, and the program make builds.
PROGRAMS = [("x86_64-w64-mingw32", "sepmask.exe"), ("i686-w64-mingw32", "sepmask.exe"),
            ("x86_64-pc-cygwin", "sepmask.exe"), ("x86_64-pc-msys", "sepmask.exe"),
            ("x86_64-linux-gnu", "sepmask"), ("aarch64-apple-darwin", "sepmask")]


@pytest.mark.parametrize("target,program", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_the_program_is_named_as_the_compilers_system_names_programs(tmp_path, target, program):
    # The compiler answers for its target, so none need be installed;
    # mingw-w64's win32 compiler has a suffix, Debian's other none.
    compiler = f"{target}-g++-win32" if target.endswith("mingw32") else f"{target}-g++"
    path = fake_programs(tmp_path, **{compiler: f'[ "$1" = -dumpmachine ] && echo {target}'})
    out = make_n(f"CXX={compiler}", program, env={"PATH": path})
    assert f"-o {program} sepmask.cpp" in out, out
    assert f"-o {program} " in make_n(f"CXX={compiler}", env={"PATH": path})


# The kinds of test, by their markers, and the binaries make check runs
# each on (None: none named), and whether at every kernel level.
EVERYWHERE = {("glibc", False), ("musl", False), ("glibc-asan", False)}
CHECK_RUNS = [
    ({"kernels"}, EVERYWHERE | {("glibc", True), ("musl", True), ("glibc-asan", True)}),
    ({"kernels", "sample"}, EVERYWHERE | {("glibc", True), ("musl", True), ("glibc-asan", True)}),
    ({"posix"}, EVERYWHERE),
    ({"fuse", "posix"}, EVERYWHERE),
    ({"native"}, EVERYWHERE),
    ({"makefile"}, {(None, False)}),
    ({"makefile", "cross"}, set()),
    ({"makefile", "release"}, set()),
    ({"cross", "native"}, set()),
]


@pytest.mark.parametrize("marks,where", CHECK_RUNS, ids=["+".join(sorted(m)) for m, _ in CHECK_RUNS])
def test_make_check_runs_each_kind_of_test_where_it_belongs(marks, where):
    runs = pytest_runs(make_n("check"))
    found = {(binary, every) for expression, every, binaries in runs if selects(expression, marks)
             for binary in binaries}
    assert found == where, runs


def test_the_copy_floor_is_built_with_sepmasks_chunk_and_buffer(tmp_path):
    # The sizes the program has, from its source, and those the Makefile
    # gives the floor's build, each read by a program that prints them.
    probe = tmp_path / "sizes.cpp"
    probe.write_text('#define main sepmask_main\n#include "sepmask.cpp"\n#undef main\n'
                     'int main() { printf("%zu %zu\\n", CHUNK_SIZE, sizeof input_buffer); }\n')
    subprocess.run(["g++", "-std=c++20", "-fno-exceptions", "-fno-rtti", "-DSEPMASK_VERSION=0", "-I", ROOT,
                    "-o", tmp_path / "sizes", probe], check=True)
    program = subprocess.run([tmp_path / "sizes"], capture_output=True, text=True, check=True).stdout
    line = next(line for line in make_n("bench/copy-floor").replace("\\\n", " ").splitlines()
                if "bench/copy-floor.c" in line)
    defines = [w for w in shlex.split(line) if w.startswith("-D")]
    floor = tmp_path / "floor.c"
    floor.write_text('#include <stdio.h>\n'
                     'int main(void) { printf("%zu %zu\\n", (size_t)CHUNK_SIZE, (size_t)INPUT_BUFFER_SIZE); }\n')
    subprocess.run(["cc", *defines, "-o", tmp_path / "floor", floor], check=True)
    assert subprocess.run([tmp_path / "floor"], capture_output=True, text=True, check=True).stdout == program, defines
