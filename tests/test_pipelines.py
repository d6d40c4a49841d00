"""What the tool is for: quoted CSV through real line and field tools."""

import shlex
import subprocess

import pytest

from conftest import ROOT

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
