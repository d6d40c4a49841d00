"""What the tool is for: quoted CSV through real line and field tools."""

import shlex
import subprocess

import pytest

from conftest import ROOT

# The pipelines are shell command lines.
pytestmark = pytest.mark.posix

SAMPLE = ROOT / "examples" / "sample.csv"


# shell pipeline between sanitize and restore, expected output on the sample
PIPELINES = [
    (
        "cut -d, -f2,3",
        b'name,comment\n"Smith, Anna","said ""hello, world"""\nBob,"two\nlines"\n'
        b'"Lee, J.",\n"O""Brien","a, b, c"\n',
    ),
    (
        "tail -n +2 | sort -t, -k4,4 -n",
        b'4,"O""Brien","a, b, c",3.25\n2,Bob,"two\nlines",7\n'
        b'1,"Smith, Anna","said ""hello, world""",12.50\n3,"Lee, J.",,100\n',
    ),
    ("grep lines", b'2,Bob,"two\nlines",7\n'),
    ("awk -F, '$3 == \"\"'", b'3,"Lee, J.",,100\n'),
    ("wc -l", b"5\n"),  # a header and four records, one line each
]


@pytest.mark.parametrize("between,expected", PIPELINES, ids=[p[0] for p in PIPELINES])
def test_pipeline_on_the_sample(sm, between, expected):
    command = f'{shlex.join(sm.command)} "$SAMPLE" | {between} | {shlex.join(sm.command)} -u'
    env = {"SAMPLE": str(SAMPLE), "PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    out = subprocess.run(["sh", "-c", command], env=env, capture_output=True, timeout=60)
    assert (out.stdout, out.stderr, out.returncode) == (expected, b"", 0)


def readme_session(heading, text=None):
    """The commands of a README section's console blocks, each with the
    output shown under it."""
    text = text or (ROOT / "README.md").read_text()
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    steps = []
    for block in section.split("```console\n")[1:]:
        for line in block.split("\n```", 1)[0].splitlines():
            if line.startswith("$ "):
                steps.append([line[2:], ""])
            else:
                steps[-1][1] += line + "\n"
    return steps


UNBALANCED = ROOT / "examples" / "unbalanced.csv"


def sepmask_on_path(sm, tmp_path):
    """An environment where the documents' plain `sepmask` is the binary
    under test, which may have to run under an emulator."""
    (tmp_path / "bin").mkdir()
    wrapper = tmp_path / "bin" / "sepmask"
    wrapper.write_text(f'#!/bin/sh\nexec {shlex.join(sm.command)} "$@"\n')
    wrapper.chmod(0o755)
    return {"PATH": f"{tmp_path / 'bin'}:/usr/bin:/bin", "LC_ALL": "C"}


def run_readme_session(heading, where, env, text=None):
    """Each command of a README section, in where, gives the output the
    section shows under it; README is the tree's, or the text given."""
    steps = readme_session(heading, text)
    assert steps, f"no commands found in the section {heading!r}"
    for command, shown in steps:
        out = subprocess.run(["sh", "-c", command], cwd=where, env=env, capture_output=True, timeout=60)
        assert (command, out.stdout.decode(), out.stderr, out.returncode) == (command, shown, b"", 0)


def test_readme_example_shows_its_real_output(sm, tmp_path):
    run_readme_session("What it looks like", tmp_path, sepmask_on_path(sm, tmp_path))


def man_examples():
    """The man page's EXAMPLES: each description, and its command lines
    (.EX to .EE) with the roff escapes undone.  Read from the source, as
    each groff release indents a rendered example its own way."""
    source = (ROOT / "sepmask.1").read_text()
    section = source.split("\n.SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0]
    examples, words, command = [], [], None
    for line in section.splitlines():
        if line == ".EX":
            command = ""
        elif line == ".EE":
            examples.append([" ".join(words), command])
            words, command = [], None
        elif command is not None:
            command += line.replace("\\(aq", "'").replace("\\-", "-").replace("\\e", "\\") + "\n"
        elif not line.startswith("."):
            words.append(line)
    return examples


def test_man_page_sort_example_keeps_the_header_first(sm, tmp_path):
    # The sample's records, last first: sorted by the first field they
    # come back in the sample's order, under its header.
    header, *rest = SAMPLE.read_bytes().split(b"\n", 1)
    records = rest[0].replace(b"two\nlines", b"two\x00lines").splitlines()
    reversed_rows = b"".join(r + b"\n" for r in reversed(records)).replace(b"\x00", b"\n")
    (tmp_path / "data.csv").write_bytes(header + b"\n" + reversed_rows)
    env = sepmask_on_path(sm, tmp_path)
    [(_, command)] = [e for e in man_examples() if e[0].startswith("Sort records")]
    out = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=env, capture_output=True, timeout=60)
    assert (out.stdout, out.stderr, out.returncode) == (SAMPLE.read_bytes(), b"", 0), command


def test_unbalanced_quotes_show_as_the_readme_says(sm, tmp_path):
    # The example's own file, a header and 1000 records, run where it ships.
    given = UNBALANCED.read_bytes()
    assert given.count(b"\n") == 1001 and given.count(b'"the 6" screws"') == 1
    env = sepmask_on_path(sm, tmp_path)
    run_readme_session("When quotes do not balance", UNBALANCED.parent, env)
    # Only the cutting goes wrong: the bytes still come back whole.
    out = subprocess.run(["sh", "-c", f"sepmask {shlex.quote(str(UNBALANCED))} | sepmask -u"], env=env,
                         capture_output=True, timeout=60)
    assert out.stdout == given

    # With the quote doubled, a record is a line again and none is found.
    (tmp_path / UNBALANCED.name).write_bytes(given.replace(b'"the 6" screws"', b'"the 6"" screws"'))
    for command, _ in readme_session("When quotes do not balance"):
        out = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=env, capture_output=True, timeout=60)
        if "wc -l" in command:
            assert out.stdout == b"1001\n", command
        else:
            assert out.stdout == b"", command
