"""The documents as the downloads ship them: every link and every command
works from where the download puts the page.  `--shipped=KIND:DIR` names an
unpacked tarball or zip, or a package's documents (make release and make
deb-check name theirs); without it, the pages that ci/shipped-docs.sh makes
are laid out here as each download lays them out."""

import gzip
import os
import re
import shlex
import shutil
import subprocess

import pytest

from conftest import ROOT, report, reports
from test_pipelines import run_readme_session, sepmask_on_path

# What each download holds beside its documents.
LAYOUTS = {
    "tar": ["LICENSE", "bin/sepmask", "share/man/man1/sepmask.1"],
    "zip": ["LICENSE", "sepmask.exe", "sepmask.txt", "sample.csv"],
    "deb": ["copyright", "changelog.Debian.gz", "examples/sample.csv"],
}
DOCS = ["README.md", "SCALE-OUT.md", "NEWS.md"]


def pytest_generate_tests(metafunc):
    if "shipped" in metafunc.fixturenames:
        given = [tuple(s.split(":", 1)) for s in metafunc.config.getoption("--shipped")]
        kinds = given or [(kind, None) for kind in LAYOUTS]
        metafunc.parametrize("shipped", kinds, ids=[kind for kind, _ in kinds], indirect=True)


@pytest.fixture
def shipped(request, tmp_path_factory):
    kind, where = request.param
    if where is None:
        where = tmp_path_factory.mktemp(kind)
        subprocess.run([ROOT / "ci" / "shipped-docs.sh", kind, where], check=True)
        for name in LAYOUTS[kind]:
            (where / name).parent.mkdir(parents=True, exist_ok=True)
            (where / name).write_bytes(b"")
        if kind == "deb":  # dh_compress's work
            for name in DOCS:
                (where / f"{name}.gz").write_bytes(gzip.compress((where / name).read_bytes()))
                (where / name).unlink()
    return kind, os.path.abspath(where)


def documents(where):
    """Each shipped document's text, by the name it has there."""
    found = {}
    for name in sorted(os.listdir(where)):
        if name.endswith(".md"):
            found[name] = open(os.path.join(where, name), encoding="utf-8").read()
        elif name.endswith(".md.gz"):
            found[name] = gzip.decompress(open(os.path.join(where, name), "rb").read()).decode()
    return found


def commands(text):
    """The command lines of the shell and console blocks, continuations
    joined."""
    for language, body in re.findall(r"^ *```(\w*)\n(.*?)\n *```", text, re.M | re.S):
        if language == "console":
            yield from (line[2:] for line in body.splitlines() if line.startswith("$ "))
        elif language == "sh":
            yield from (c for c in body.replace("\\\n", " ").splitlines() if c.strip())


def words(command):
    """Each word, and whether it starts a command."""
    lex = shlex.shlex(command, posix=True, punctuation_chars=True)
    lex.whitespace_split = True
    starts = True
    for word in lex:
        yield word, starts
        starts = word in ("|", "||", "&&", ";", "(", "{", "then", "do")


def problems(where):
    docs = documents(where)
    there = os.path.exists(os.path.join(where, "Makefile"))
    found = [] if "README.md" in docs or "README.md.gz" in docs else ["no README"]
    for name, text in docs.items():
        for target in re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", text):
            if "://" not in target and not os.path.exists(os.path.join(where, target)):
                found.append(f"{name}: link to {target}")
        for command in commands(text):
            for word, starts in words(command):
                if starts and word in ("make", "gmake") and not there:
                    found.append(f"{name}: {command!r} needs the sources")
                # A path of the download's own: not one the command makes,
                # nor a command line for another host.
                if "/" in word and not re.match(r"[-/~$'\"]|.*[$*=\s]", word) \
                        and not os.path.exists(os.path.join(where, word)):
                    found.append(f"{name}: {command!r}: no {word}")
    return found


def test_every_link_and_path_is_there(shipped):
    kind, where = shipped
    assert problems(where) == []


@pytest.mark.posix  # a shell pipeline
def test_the_example_gives_the_output_shown(shipped, sm, tmp_path):
    kind, where = shipped
    if kind == "zip":
        pytest.skip("the example's printf and cat -v are a POSIX shell's")
    text = documents(where).get("README.md") or documents(where)["README.md.gz"]
    run_readme_session("What it looks like", tmp_path, sepmask_on_path(sm, tmp_path), text)


@pytest.mark.posix  # the shell's install lines
def test_install_for_one_user_works_from_the_tarball(shipped, tmp_path):
    kind, where = shipped
    if kind != "tar":
        pytest.skip("a tarball's")
    block = documents(where)["README.md"].split("# for yourself alone, without root\n", 1)[1]
    lines = block.split("\n```", 1)[0]
    home = tmp_path / "home"
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin"}
    subprocess.run(["sh", "-ec", lines], cwd=where, env=env, check=True)
    for path in ("bin/sepmask", "share/man/man1/sepmask.1"):
        installed = home / ".local" / path
        assert installed.read_bytes() == open(os.path.join(where, path), "rb").read(), path
    assert os.access(home / ".local/bin/sepmask", os.X_OK)
    if shutil.which("man"):
        # man-db finds share/man beside each PATH directory, no MANPATH needed.
        found = subprocess.run(["man", "-w", "sepmask"], capture_output=True, text=True,
                               env={**env, "PATH": f"{home}/.local/bin:/usr/bin:/bin"})
        assert found.stdout.strip() == str(home / ".local/share/man/man1/sepmask.1")


def doscon_session(text):
    """The commands of the cmd.exe sessions (doscon blocks), each with the
    output shown under it."""
    steps = []
    for body in re.findall(r"^```doscon\n(.*?)\n```", text, re.M | re.S):
        for line in body.splitlines():
            if line.startswith("> "):
                steps.append([line[2:], ""])
            else:
                steps[-1][1] += line + "\n"
    return steps


def under_wine_with_the_zip(kind, sm):
    if kind != "zip":
        pytest.skip("the Windows zip's")
    if not sm.under_wine:
        pytest.skip("its statements hold for the Windows build, under wine")


def test_the_zip_session_gives_the_output_shown(shipped, sm, tmp_path):
    kind, where = shipped
    under_wine_with_the_zip(kind, sm)
    steps = doscon_session(documents(where)["README.md"])
    assert steps
    # A copy of the folder, for what it writes, with the binary under test
    # and the sample (the layout made here has empty stand-ins).
    folder = tmp_path / "folder"
    shutil.copytree(where, folder)
    shutil.copy(sm.path, folder / "sepmask.exe")
    shutil.copy(ROOT / "examples/sample.csv", folder / "sample.csv")
    for command, shown in steps:
        # Reports and output in the one stream, in the order they came; the
        # status is the session's to show (cmd's echo leaves it as it was).
        out = subprocess.run([*sm.emulator, "cmd", "/c", command], cwd=folder, env=sm.env(),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        got = re.sub(rb"sepmask\.cpp:\d+:", b"sepmask.cpp:LINE:", out.stdout).replace(b"\r\n", b"\n")
        assert (command, got.decode()) == (command, shown)
    assert (folder / "back.csv").read_bytes() == (folder / "sample.csv").read_bytes()


def test_what_differs_on_windows_holds(shipped, sm, tmp_path):
    kind, where = shipped
    under_wine_with_the_zip(kind, sm)
    differs = documents(where)["README.md"].split("\n## What differs on Windows\n", 1)[1]
    text = " ".join(differs.split())
    # The command line comes in the ANSI code page (wine's is the locale's,
    # CP1252 in the release's check): é is the one byte 0xE9.
    assert "`-d é` gives 0xE9" in text
    out = sm.run("-d", "é", input='"aé b,c"\n'.encode("cp1252") + b'"\xc3\xa9"\n')
    assert (out.stdout, out.stderr, out.status) == (b'"a\x1f b,c"\n"\xc3\xa9"\n', b"", 0)
    # No SIGPIPE: the write into a pipe whose reader has gone fails.
    assert "`Failed to write 4096 bytes`" in text and "status 1" in text
    reader, writer = os.pipe()
    os.close(reader)
    try:
        out = sm.run(input=b"a,b\n" * 4096, stdout=writer)
    finally:
        os.close(writer)
    assert re.fullmatch(rb"\[ERROR\] \(sepmask\.cpp:N: errno: [^)]+\) Failed to write 4096 bytes\n\n"
                        rb"\[ERROR\] \(sepmask\.cpp:N: errno: None\) failed to copy from stdin\n",
                        reports(out.stderr)), out.stderr
    assert out.status == 1
    # A directory fails to open.
    assert '("Permission denied"' in text
    (tmp_path / "folder").mkdir()
    out = sm.run("folder", cwd=tmp_path)
    assert (reports(out.stderr), out.status) == (report("Permission denied", "failed to open file folder"), 1)
