"""The Makefile as a packager or a new user meets it, each case in a scratch
copy of the source tree, so that its builds leave this tree alone."""

import os
import shutil
import subprocess
import tarfile
import time
import zipfile

import pytest

from conftest import ROOT
from kernel_table import elf_machine
from machinery import ENV, needs

pytestmark = pytest.mark.makefile

VERSION = (ROOT / "VERSION").read_text().strip()


def sources(tmp_path):
    """The files a commit of this tree would hold, uncommitted changes
    included: what .gitignore leaves, found by git even where the tree is
    an unpacked tarball with no repository."""
    probe = tmp_path / "probe"
    subprocess.run(["git", "init", "-q", probe], check=True)
    listed = subprocess.run(
        ["git", f"--git-dir={probe / '.git'}", f"--work-tree={ROOT}",
         "ls-files", "-z", "--others", "--exclude-standard"],
        check=True, capture_output=True,
    ).stdout
    shutil.rmtree(probe)
    return [name.decode() for name in listed.split(b"\0") if name]


@pytest.fixture
def scratch(tmp_path):
    """A committed copy of the sources, as a fresh clone has them."""
    tree = tmp_path / "tree"
    for name in sources(tmp_path):
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, tree / name)
    git = ["git", "-C", tree, "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "-A"], check=True)
    subprocess.run([*git, "commit", "-qm", "scratch"], check=True)
    return tree


def make(tree, *args, env=None, timeout=300):
    return subprocess.run(["make", "-C", tree, *args], env={**ENV, **(env or {})},
                          capture_output=True, text=True, timeout=timeout)


def ok(ran):
    assert ran.returncode == 0, ran.stdout[-3000:] + ran.stderr[-3000:]
    return ran


def test_plain_make_takes_a_packagers_warning_flag_and_check_does_not(scratch):
    flags = "CXXFLAGS=-O2 -Wconversion"
    built = ok(make(scratch, flags))
    assert "[-Wconversion]" in built.stderr
    ok(make(scratch, flags, "sepmask-musl", "sepmask-asan"))
    # The builds above are current; check must still make its own and fail.
    # Should it get as far as the tests, it runs only a few.
    checked = make(scratch, flags, "check", env={"PYTEST_ADDOPTS": "-k runs_the_kernel_it_names"})
    assert checked.returncode != 0
    assert "[-Werror=conversion]" in checked.stderr, checked.stderr[-3000:]


def musl_behaviour(binary):
    # musl's getopt stops at the first operand, glibc's would take -x.
    ran = subprocess.run([binary, "/dev/null", "-x"], capture_output=True)
    return b"failed to open file -x" in ran.stderr


@pytest.mark.parametrize("cxx,cxxflags", [("clang++", "-O2 -flto"), ("g++", "-O2 -flto"), ("clang++", "-O2")])
def test_musl_build_with_either_compiler_and_lto(scratch, cxx, cxxflags):
    ok(make(scratch, f"CXX={cxx}", f"CXXFLAGS={cxxflags}", "sepmask-musl"))
    binary = scratch / "sepmask-musl"
    headers = subprocess.run(["readelf", "-lW", binary], capture_output=True, text=True, check=True).stdout
    assert "INTERP" not in headers and "DYNAMIC" not in headers
    assert musl_behaviour(binary)
    ran = subprocess.run([binary], input=b'"a,b"\n', capture_output=True)
    assert (ran.stdout, ran.returncode) == (b'"a\x1fb"\n', 0)


def tree_listing(tree):
    """Every path but git's own, directories included: git status shows no
    empty directory, but a leftover one is still a leftover."""
    found = set()
    for top, dirs, files in os.walk(tree):
        dirs[:] = [d for d in dirs if d != ".git"]
        found.update(os.path.relpath(os.path.join(top, n), tree) for n in dirs + files)
    return found


def git_status(tree):
    return subprocess.run(["git", "-C", tree, "status", "--porcelain", "--ignored"],
                          capture_output=True, text=True, check=True).stdout


def cleaned_as_before(tree, before):
    """make clean, and the tree holds what it held before, nothing ignored."""
    ok(make(tree, "clean"))
    assert tree_listing(tree) ^ before == set()
    assert git_status(tree) == ""


# What a release leaves goes too; the release's test sees to that.
def test_clean_leaves_the_tree_as_a_fresh_clone(scratch):
    before = tree_listing(scratch)
    assert git_status(scratch) == ""
    ok(make(scratch, "all", "sepmask-musl", "sepmask-asan", "tests/eio-fs", "fuzz-replay", "dist"))
    ok(make(scratch, "fuzz", "FUZZ_SECONDS=2"))
    assert (scratch / "fuzz" / "work").is_dir() and (scratch / "dist").is_dir()
    cleaned_as_before(scratch, before)


def test_clean_asks_no_compiler(scratch, tmp_path):
    # Each compiler make could ask logs the call; a clean needs none.
    log = tmp_path / "calls"
    wrapper = tmp_path / "cxx"
    wrapper.write_text(f'#!/bin/sh\necho "$*" >> {log}\nexec g++ "$@"\n')
    wrapper.chmod(0o755)
    ok(make(scratch, "clean", f"CXX={wrapper}", f"FUZZ_CXX={wrapper}"))
    assert not log.exists(), log.read_text()
    ok(make(scratch, "-n", "all", f"CXX={wrapper}"))
    assert log.read_text() == "-dumpmachine\n"


def members(path):
    with tarfile.open(path) as tar:
        return [(m.name, m.mode, m.uid, m.gid, m.uname, m.mtime, m.type) for m in tar.getmembers()]


def gzip_header_is_bare(path):
    head = path.read_bytes()[:10]
    return head[3] & 0x08 == 0 and head[4:8] == b"\0\0\0\0"  # no name, no time


def linux_releases():
    """Each Linux release target's artifact name and its compiler, from its
    rows of ci/packages: static glibc where they name no musl."""
    found = {}
    for target in subprocess.run([ROOT / "ci" / "install-missing.sh", "--targets", "release-*"],
                                 capture_output=True, text=True, check=True).stdout.split():
        if target == "release-windows":
            continue
        rows = needs(target)
        compiler = next(path for _, path in rows if path.endswith("-g++"))
        libc = "musl" if any(package.startswith("musl-dev:") for package, _ in rows) else "glibc-static"
        found[f"{target.removeprefix('release-')}-linux-{libc}"] = compiler
    return found


@pytest.mark.release
def test_release_is_the_same_bytes_from_any_clone_of_one_commit(scratch, tmp_path):
    before = tree_listing(scratch)
    ok(make(scratch, "release", timeout=3600))
    dist = scratch / "dist"
    source = f"sepmask-{VERSION}.tar.gz"
    releases = linux_releases()
    names = [f"sepmask-{VERSION}-{target}" for target in releases]
    windows = f"sepmask-{VERSION}-x86_64-windows"
    artifacts = [source, *(name + ".tar.gz" for name in names), windows + ".zip"]
    assert sorted(os.listdir(dist)) == sorted(["SHA256SUMS", *artifacts])
    listed = (dist / "SHA256SUMS").read_text().split()[1::2]
    assert sorted(listed) == sorted(artifacts)
    ok(subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True, text=True))
    first = {f: (dist / f).read_bytes() for f in os.listdir(dist)}

    # Another clone, at another path and a later time; its binaries are
    # those checked above, byte for byte, so they are not checked again.
    other = tmp_path / "other clone"
    subprocess.run(["git", "clone", "-q", scratch, other], check=True)
    ok(make(other, "release", "RELEASE_TESTS=no", timeout=3600))
    assert {f: (other / "dist" / f).read_bytes() for f in os.listdir(other / "dist")} == first

    when = int(subprocess.run(["git", "-C", scratch, "log", "-1", "--format=%ct"],
                              capture_output=True, text=True, check=True).stdout)
    sources_in = {m[0] for m in members(dist / source) if m[6] == tarfile.REGTYPE}
    assert sources_in == {f"sepmask-{VERSION}/{f}" for f in sources(tmp_path)}
    assert gzip_header_is_bare(dist / source)
    for name, compiler in zip(names, releases.values()):
        # The machine of the target's own start files.
        start = subprocess.run([compiler, "-print-file-name=crtbegin.o"], capture_output=True, text=True,
                               check=True).stdout.strip()
        machine = elf_machine(start)
        binary = [(name, 0o755, 0, 0, "", when, tarfile.DIRTYPE)] + [
            (f"{name}/{path}", mode, 0, 0, "", when, kind)
            for path, mode, kind in [
                ("LICENSE", 0o644, tarfile.REGTYPE), ("NEWS.md", 0o644, tarfile.REGTYPE),
                ("README.md", 0o644, tarfile.REGTYPE), ("SCALE-OUT.md", 0o644, tarfile.REGTYPE),
                ("bin", 0o755, tarfile.DIRTYPE), ("bin/sepmask", 0o755, tarfile.REGTYPE),
                ("share", 0o755, tarfile.DIRTYPE), ("share/man", 0o755, tarfile.DIRTYPE),
                ("share/man/man1", 0o755, tarfile.DIRTYPE),
                ("share/man/man1/sepmask.1", 0o644, tarfile.REGTYPE),
            ]
        ]
        assert members(dist / f"{name}.tar.gz") == binary
        assert gzip_header_is_bare(dist / f"{name}.tar.gz")

        unpacked = tmp_path / "unpacked"
        with tarfile.open(dist / f"{name}.tar.gz") as tar:
            tar.extractall(unpacked)
        sepmask = unpacked / name / "bin" / "sepmask"
        sections = subprocess.run(["readelf", "-SW", sepmask], capture_output=True, text=True, check=True).stdout
        headers = subprocess.run(["readelf", "-lW", sepmask], capture_output=True, text=True, check=True).stdout
        assert ".symtab" not in sections and ".debug" not in sections  # stripped
        assert "INTERP" not in headers and "DYNAMIC" not in headers  # static
        assert elf_machine(sepmask) == machine, name
        # Its README is the one in the tarball, not where the .deb puts it.
        manual = (unpacked / name / "share/man/man1/sepmask.1").read_text()
        assert manual == (ROOT / "sepmask.1").read_text().replace(
            "(where the Debian package is installed,\n.IR /usr/share/doc/sepmask/README.md.gz )\n",
            "(at the top of the tarball this page came in)\n")
        assert "/usr/share/doc" not in manual
    assert musl_behaviour(unpacked / names[0] / "bin" / "sepmask")

    with zipfile.ZipFile(dist / f"{windows}.zip") as z:
        entries = z.infolist()
        assert [e.filename for e in entries] == [
            f"{windows}/", *(f"{windows}/{f}" for f in ["LICENSE", "NEWS.md", "README.md", "SCALE-OUT.md", "sample.csv",
                                           "sepmask.exe", "sepmask.txt"])]
        # A zip's times count seconds in twos.
        assert {e.date_time for e in entries} == {(*time.gmtime(when)[:5], time.gmtime(when)[5] // 2 * 2)}
        assert all(e.extra == b"" for e in entries)
        exe = z.read(f"{windows}/sepmask.exe")
        manual = z.read(f"{windows}/sepmask.txt")
        assert z.read(f"{windows}/sample.csv") == (ROOT / "examples/sample.csv").read_bytes()
        assert z.read(f"{windows}/README.md") == (ROOT / "README-windows.md").read_bytes()
    assert exe[:2] == b"MZ" and b"PE\0\0\x64\x86" in exe[:512]  # x86-64
    # Marked UTF-8 and with CRLF, as Notepad wants it; hyphens a command
    # pasted from it can use.
    assert manual.startswith(b"\xef\xbb\xbf") and manual.count(b"\n") == manual.count(b"\r\n")
    manual = manual.decode("utf-8-sig")
    assert all(c < "\x80" or c == "é" for c in manual), sorted({c for c in manual if c >= "\x80"})
    assert "SYNOPSIS" in manual and "\b" not in manual  # plain text, no overstrikes
    # It points to the README in the zip, not to where the .deb puts it.
    assert "README.md (beside this file)" in " ".join(manual.split()) and "/usr/share/doc" not in manual

    cleaned_as_before(scratch, before)
