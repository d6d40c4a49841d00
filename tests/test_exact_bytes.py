"""Every byte comes back, including those a text-mode stream would change
(Windows ends the input at 0x1A and turns CRLF into LF reading and LF into
CRLF writing): through stdin from a file, a pipe and file operands, in both
modes.  On Windows, wildcards in the operands are the program's to expand."""

import pytest

from conftest import CHUNK_SIZE, model_restore, model_sanitize

# 0x1A, lone CR, CRLF, LF and NUL, in quotes and out, each also next to a
# chunk boundary: the whole runs over two chunks and part of a third.
PIECE = b'a\x1ab,"c,\r\nd\x1a"\r\n\0,"\r",e\r\rf\n"\x00\n\x1a",\r\n'
DATA = PIECE * (2 * CHUNK_SIZE // len(PIECE) + 25)
SETTINGS = (ord(","), ord('"'), ord("\n"))
SANITIZED = model_sanitize(DATA, *SETTINGS)

# arguments, input, expected output
MODES = {
    "sanitize": ([], DATA, SANITIZED),
    "restore": (["-u"], SANITIZED, model_restore(SANITIZED, ord(","), ord("\n"))),
}


def test_the_data_holds_what_text_mode_changes():
    # Guards the cases below against data that would pass anyway.
    assert SANITIZED != DATA and MODES["restore"][2] == DATA
    for chunk in range(0, len(DATA), CHUNK_SIZE):
        assert b"\x1a" in DATA[chunk : chunk + CHUNK_SIZE] and b"\r\n" in DATA[chunk : chunk + CHUNK_SIZE]


@pytest.mark.parametrize("mode", MODES, ids=MODES.keys())
@pytest.mark.parametrize("source", ["stdin file", "pipe", "operands"])
def test_every_byte_comes_back(sm, tmp_path, mode, source):
    args, given, expected = MODES[mode]
    if source == "pipe":
        out = sm.run(*args, input=given)
    elif source == "stdin file":
        (tmp_path / "input").write_bytes(given)
        with open(tmp_path / "input", "rb") as stdin:
            out = sm.run(*args, stdin=stdin)
    else:
        # Cut inside a CRLF, so that the two halves arrive from two files.
        cut = given.index(b"\r\n", 5000) + 1
        (tmp_path / "first").write_bytes(given[:cut])
        (tmp_path / "second").write_bytes(given[cut:])
        out = sm.run(*args, "first", "second", cwd=tmp_path)
    assert (out.stderr, out.status) == (b"", 0)
    assert out.stdout == expected


def test_output_into_a_file_is_exact(sm, tmp_path):
    with open(tmp_path / "output", "wb") as stdout:
        out = sm.run(input=DATA, stdout=stdout)
    assert (out.stderr, out.status) == (b"", 0)
    assert (tmp_path / "output").read_bytes() == SANITIZED


def test_windows_expands_wildcards_in_operands(sm, tmp_path):
    if not sm.under_wine:
        pytest.skip("elsewhere the shell expands them")
    for name, body in (("one.csv", b'"a,b"\n'), ("two.csv", b'"c,d"\n'), ("three.txt", b'"e,f"\n')):
        (tmp_path / name).write_bytes(body)
    out = sm.run("*.csv", cwd=tmp_path)
    assert (out.stderr, out.status) == (b"", 0)
    assert sorted(out.stdout.splitlines()) == [b'"a\x1fb"', b'"c\x1fd"']
