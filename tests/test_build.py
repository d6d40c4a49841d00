"""The binaries as built and installed: what they link, where they land."""

import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import ROOT
from machinery import ENV


def dynamic_needs(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


@pytest.mark.posix  # ELF's dynamic section
def test_only_the_c_library_is_linked(sm):
    if sm.name.endswith("-asan"):
        # The sanitizers are the point of that build; gcc links their
        # runtimes dynamically, clang statically, so look for their symbols.
        symbols = subprocess.run(["readelf", "-sW", sm.path], capture_output=True, text=True, check=True).stdout
        assert "__asan_init" in symbols and "__ubsan_handle_" in symbols
    elif sm.libc == "glibc" and "static" not in sm.name.split("-"):
        assert dynamic_needs(sm.path) == ["libc.so.6"]
    else:
        headers = subprocess.run(["readelf", "-lW", sm.path], capture_output=True, text=True, check=True).stdout
        assert "INTERP" not in headers and "DYNAMIC" not in headers
        assert dynamic_needs(sm.path) == []


@pytest.mark.native  # installs and runs the tree's own build
def test_install_and_uninstall_honour_destdir_and_prefix(tmp_path):
    # Blanks in both, and a file named like the path up to a blank.
    destdir = tmp_path / "notes for later"
    (tmp_path / "notes").write_text("mine\n")
    make = ["make", "-s", "-C", str(ROOT), f"DESTDIR={destdir}", "PREFIX=/opt/with space"]
    subprocess.run([*make, "install"], check=True, capture_output=True)
    binary = destdir / "opt/with space/bin/sepmask"
    manual = destdir / "opt/with space/share/man/man1/sepmask.1"
    assert stat.S_IMODE(binary.stat().st_mode) == 0o755
    assert stat.S_IMODE(manual.stat().st_mode) == 0o644
    assert manual.read_bytes() == (ROOT / "sepmask.1").read_bytes()
    ran = subprocess.run([binary], input=b'"a,b"\n', capture_output=True)
    assert (ran.stdout, ran.returncode) == (b'"a\x1fb"\n', 0)

    subprocess.run([*make, "uninstall"], check=True, capture_output=True)
    assert not binary.exists() and not manual.exists()
    assert os.path.isdir(destdir / "opt/with space/bin")  # directories are left alone
    assert sorted(os.listdir(tmp_path)) == ["notes", "notes for later"]
    assert (tmp_path / "notes").read_text() == "mine\n"


# A user's install where it may not write: (make variables, the directory
# named, relative to a base whose "locked" directory is read-only).
UNWRITABLE = [
    (["PREFIX={base}/locked"], "{base}/locked/bin"),
    (["PREFIX={base}/locked/not yet/there"], "{base}/locked"),
    (["PREFIX={base}/mine", "MANDIR={base}/locked/man"], "{base}/locked"),
]


@pytest.mark.native  # installs the tree's own build
@pytest.mark.parametrize("variables,named", UNWRITABLE)
def test_install_where_the_user_cannot_write_says_so_in_one_line(variables, named):
    # As root every directory is writable, so the install runs as nobody,
    # in a base that nobody can reach.
    as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
    if as_user and not shutil.which("setpriv"):
        pytest.skip("as root, needs setpriv (util-linux) to install as another user")
    base = tempfile.mkdtemp(prefix="sepmask-install-", dir="/tmp")
    # What install reads, where nobody can read it: the tree itself may be
    # under a directory of root's alone (make distcheck's).
    tree = tempfile.mkdtemp(prefix="sepmask-tree-", dir="/tmp")
    try:
        os.chmod(tree, 0o755)
        for name in ("Makefile", "VERSION", "sepmask.cpp", "sepmask.1", "sepmask"):
            shutil.copy2(ROOT / name, tree)
        os.chmod(base, 0o755)
        for d in ("locked/bin", "mine"):
            os.makedirs(os.path.join(base, d))
        if as_user:
            os.chown(os.path.join(base, "mine"), 65534, 65534)
        os.chmod(os.path.join(base, "locked/bin"), 0o555)
        os.chmod(os.path.join(base, "locked"), 0o555)
        # -o: the build is current (make test builds it); nobody may not remake it.
        ran = subprocess.run([*as_user, "make", "-s", "-o", "sepmask", "-C", tree, "install",
                              *(v.format(base=base) for v in variables)],
                             env=ENV, capture_output=True, text=True)
        ours = [line for line in ran.stderr.splitlines() if not line.startswith("make: ***")]
        assert ran.returncode != 0 and ours == [
            f"make install: {named.format(base=base)} is not writable: run it as root, "
            "or give a PREFIX you can write (make install PREFIX=$HOME/.local)"], ran.stderr
        assert not any(files for _, _, files in os.walk(base))
    finally:
        for top, dirs, _ in os.walk(base):
            for d in dirs:
                os.chmod(os.path.join(top, d), 0o755)
        shutil.rmtree(base)
        shutil.rmtree(tree)
