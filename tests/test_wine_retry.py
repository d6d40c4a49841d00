"""Runs under wine that end with status 1 and no word at all are wine failing
to start the program, and are made again; any other failure stands.  A
stand-in for wine fails the first runs as wine does, then runs cat."""

import os
import signal

import pytest

from conftest import Sepmask

pytestmark = [pytest.mark.posix, pytest.mark.filterwarnings("ignore:wine ended")]

WINE = """#!/bin/sh
n=$(($(cat "$COUNT" 2>/dev/null || echo 0) + 1))
echo "$n" > "$COUNT"
if [ "$n" -le "$FAILS" ]; then
  case $BEFORE in
  read) head -c 3 > /dev/null ;;
  write) printf partial ;;
  signal) kill -XFSZ $$ ;;
  esac
  exit 1
fi
exec "$@"
"""
DATA = b'a,"b,c"\n' * 600  # more than a pipe's first read

# runs that fail, what they do first, stdin and stdout (bytes, a file or a
# pipe), then the status, the number of runs and the output expected.
CASES = {
    "captured-once": (1, "", "bytes", "captured", 0, 2, DATA),
    "into-a-file-once": (1, "", "bytes", "file", 0, 2, DATA),
    "into-a-file-twice": (2, "", "bytes", "file", 0, 3, DATA),
    "stdin-file-read-first": (1, "read", "file", "file", 0, 2, DATA),
    "always-silent": (9, "", "bytes", "file", 1, 3, b""),
    "always-silent-captured": (9, "", "bytes", "captured", 1, 3, b""),
    "wrote-into-a-file": (1, "write", "bytes", "file", 1, 1, b"partial"),
    "wrote-captured": (1, "write", "bytes", "captured", 1, 1, b"partial"),
    "into-a-pipe": (1, "", "bytes", "pipe", 1, 1, b""),
    "stdin-pipe": (1, "", "pipe", "captured", 1, 1, b""),
    # Killed, as by the file size limit before its first write: no failure
    # to start, however silent.
    "killed-by-a-signal": (1, "signal", "bytes", "file", -signal.SIGXFSZ, 1, b""),
}


@pytest.mark.parametrize("case", CASES)
def test_only_a_silent_failure_to_start_is_run_again(tmp_path, case):
    fails, before, stdin, stdout, status, runs, output = CASES[case]
    wine = tmp_path / "wine"
    wine.write_text(WINE)
    wine.chmod(0o755)
    sm = Sepmask("msvcrt-cat", "msvcrt", "/bin/cat", (str(wine),))
    env = {"COUNT": str(tmp_path / "count"), "FAILS": str(fails), "BEFORE": before}
    kwargs, opened = {}, []
    if stdin == "bytes":
        kwargs["input"] = DATA
    elif stdin == "file":
        (tmp_path / "in").write_bytes(DATA)
        kwargs["stdin"] = open(tmp_path / "in", "rb")
        opened.append(kwargs["stdin"])
    else:
        reader, writer = os.pipe()
        os.write(writer, DATA)
        os.close(writer)
        kwargs["stdin"] = reader
        opened.append(reader)
    if stdout == "file":
        kwargs["stdout"] = open(tmp_path / "out", "wb")
        opened.append(kwargs["stdout"])
    elif stdout == "pipe":
        reader, writer = os.pipe()
        kwargs["stdout"] = writer
    try:
        ran = sm.run(env=env, **kwargs)
    finally:
        for f in opened:
            if isinstance(f, int):
                os.close(f)
            else:
                f.close()
    if stdout == "file":
        got = (tmp_path / "out").read_bytes()
    elif stdout == "pipe":
        os.close(writer)
        with os.fdopen(reader, "rb") as f:
            got = f.read()
    else:
        got = ran.stdout
    assert (ran.status, int((tmp_path / "count").read_text()), got) == (status, runs, output)
