"""What sanitize writes and restore gives back, for inputs and settings."""

import re
import resource

import pytest

from conftest import CHUNK_SIZE, ROOT, model_sanitize, spell

# input, sanitized output (default settings)
SANITIZE = [
    ("a , Q b , c Q , d LF", "a , Q b US c Q , d LF"),  # only the quoted comma
    ("Q x Q Q y , z Q LF", "Q x Q Q y US z Q LF"),  # doubled quote keeps it open
    ("Q a LF b Q , c LF", "Q a RS b Q , c LF"),  # quoted record separator
    ("Q a , b LF c , d LF", "Q a US b RS c US d RS"),  # unterminated to the end
    ("a b Q c , d Q e , f LF", "a b Q c US d Q e , f LF"),  # quote mid-field
    ("Q Q , Q Q Q , Q", "Q Q , Q Q Q US Q"),  # empty field, then doubled quotes
    ("Q a Q , Q b Q LF", "Q a Q , Q b Q LF"),  # separators right after closing
    ("", ""),
]


@pytest.mark.parametrize("given,expected", SANITIZE, ids=[c[0] or "empty" for c in SANITIZE])
def test_sanitize_and_restore_back(sm, given, expected):
    given, expected = spell(given), spell(expected)
    out = sm.run(input=given)
    assert (out.stdout, out.stderr, out.status) == (expected, b"", 0)
    back = sm.run("-u", input=expected)
    assert (back.stdout, back.stderr, back.status) == (given, b"", 0)


def test_restore_ignores_quotes_and_existing_control_bytes(sm):
    # Every US and RS turns back, quoted or not, and nothing else changes.
    given = bytes(range(256)) + spell('Q US Q US RS , LF')
    expected = given.replace(b"\x1f", b",").replace(b"\x1e", b"\n")
    assert sm.run("-u", input=given).stdout == expected


def test_sanitize_passes_existing_control_bytes_and_every_other_byte(sm):
    plain = bytes(b for b in range(256) if b not in b'",\n')
    given = plain + b'"' + plain + b'"'
    out = sm.run(input=given)
    assert (out.stdout, out.status) == (given, 0)
    # US and RS already in the input do not survive the round trip.
    assert sm.run("-u", input=out.stdout).stdout == given.replace(b"\x1f", b",").replace(
        b"\x1e", b"\n"
    )


# arguments, input, sanitized output: settings, and which byte wins when
# two settings are equal
SETTINGS = [
    (["-d", ";"], "a ; Q b ; c , d Q ; e", "a ; Q b US c , d Q ; e"),
    (["-t"], "a TAB Q b TAB c , d Q", "a TAB Q b US c , d Q"),
    (["-q", "'"], "' a , \" b ' , c", "' a US \" b ' , c"),
    (["-q", "'"], "' a LF b ' LF", "' a RS b ' LF"),  # -q leaves the record separator
    (["-r", ";"], "Q a ; b LF c Q ; d", "Q a RS b LF c Q ; d"),
    (["-d", '"'], "a Q b , c Q d", "a Q b , c Q d"),  # quote beats delimiter
    (["-r", '"'], "a Q b , c Q d", "a Q b US c Q d"),  # quote beats record sep
    (["-d", "\n"], "Q a LF b Q LF", "Q a US b Q LF"),  # delimiter beats record sep
    (["-d", "|", "-r", "|"], "Q a | b Q |", "Q a US b Q |"),
    (["-d", ""], "NUL Q a NUL , b Q NUL", "NUL Q a US , b Q NUL"),  # NUL delimiter
    (["-q", ""], "a NUL b , c NUL , d", "a NUL b US c NUL , d"),  # NUL quote
    (["-d", "\x1f"], "Q a US b , c Q", "Q a US b , c Q"),  # delimiter is US itself
    # Separators that are the other mask byte: restore must turn each byte
    # once, so that US comes back as RS and stays it, or RS as US.
    (["-d", "\x1e"], "Q a RS b LF c Q , d LF", "Q a US b RS c Q , d LF"),
    (["-r", "\x1f"], "Q a US b , c Q , d", "Q a RS b US c Q , d"),
    (["-d", "\x1e", "-r", "\x1f"], "Q a RS b US c Q , d", "Q a US b RS c Q , d"),
]


@pytest.mark.parametrize("args,given,expected", SETTINGS, ids=[" ".join(map(repr, c[0])) for c in SETTINGS])
def test_settings_sanitize_and_restore_back(sm, args, given, expected):
    given, expected = spell(given), spell(expected)
    out = sm.run(*args, input=given)
    assert (out.stdout, out.stderr, out.status) == (expected, b"", 0)
    assert sm.run("-u", *args, input=expected).stdout == given


def test_restore_with_nul_delimiter_turns_every_us_to_nul(sm):
    assert sm.run("-u", "-d", "", input=spell("a US b RS c")).stdout == spell("a NUL b LF c")


def test_high_setting_bytes(sm):
    # Bytes above 0x7F are ordinary: no sign or encoding surprises.
    given = b"\xfe\xe9\xff\xe9\xfe\xe9\n"
    out = sm.run("-d", b"\xe9", "-q", b"\xfe", "-r", b"\xff", input=given)
    assert out.stdout == b"\xfe\x1f\x1e\x1f\xfe\xe9\n"
    assert sm.run("-u", "-d", b"\xe9", "-r", b"\xff", input=out.stdout).stdout == given


def test_quote_state_runs_on_across_files(sm, tmp_path):
    cases = [
        # first file, second file, sanitized concatenation
        ("Q a , b", "c , d Q , e LF", "Q a US b c US d Q , e LF"),  # ends inside
        ("Q a Q", ", b LF", "Q a Q , b LF"),  # the closing quote was the last byte
    ]
    for first, second, expected in cases:
        (tmp_path / "one").write_bytes(spell(first))
        (tmp_path / "two").write_bytes(spell(second))
        out = sm.run("one", "two", cwd=tmp_path)
        assert (out.stdout, out.status) == (spell(expected), 0), (first, second)


def test_after_quote_at_end_of_file_acts_as_fresh_start(sm, tmp_path):
    (tmp_path / "one").write_bytes(spell("Q a , b Q"))
    second = spell("Q c , d Q , e LF")
    (tmp_path / "two").write_bytes(second)
    joined = sm.run("one", "two", cwd=tmp_path).stdout
    alone = sm.run("two", cwd=tmp_path).stdout
    assert joined == spell("Q a US b Q") + alone


def test_many_files_with_few_descriptors(sm, tmp_path):
    # Each file is closed before the next opens, so 16 descriptors are plenty.
    names = [f"f{i}" for i in range(64)]
    for name in names:
        (tmp_path / name).write_bytes(f'"{name},\n'.encode())

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))

    out = sm.run(*names, cwd=tmp_path, preexec_fn=limit)
    # Quotes alternate file by file: every other file is inside one.
    expected = b"".join(
        f'"{n}\x1f\x1e'.encode() if i % 2 == 0 else f'"{n},\n'.encode()
        for i, n in enumerate(names)
    )
    assert (out.stdout, out.stderr, out.status) == (expected, b"", 0)


def _row_sized(n):
    """n bytes of CSV whose quoted fields fall on every chunk boundary."""
    unit = b'a,"b,c\nd",e\n'
    return (unit * (n // len(unit) + 1))[:n]


@pytest.mark.parametrize("size", [1, CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1,
                                  2 * CHUNK_SIZE - 1, 2 * CHUNK_SIZE, 2 * CHUNK_SIZE + 1, 100000])
def test_chunk_sizes_from_file_and_stdin(sm, tmp_path, size):
    data = _row_sized(size)
    (tmp_path / "in").write_bytes(data)
    from_file = sm.run("in", cwd=tmp_path)
    from_stdin = sm.run(input=data)
    assert from_file.stdout == from_stdin.stdout == model_sanitize(data, ord(","), ord('"'), ord("\n"))
    assert (from_file.status, from_stdin.status) == (0, 0)
    assert sm.run("-u", input=from_file.stdout).stdout == data


def test_quoted_field_across_the_chunk_boundary(sm):
    # Quote opens before the first chunk ends and closes after it;
    # separators on both sides.
    data = b"x" * (CHUNK_SIZE - 6) + b'"a,b\nc,d\ne"f,g\n'
    expected = b"x" * (CHUNK_SIZE - 6) + b'"a\x1fb\x1ec\x1fd\x1ee"f,g\n'
    assert sm.run(input=data).stdout == expected
    assert sm.run("-u", input=expected).stdout == data


def test_documents_promise_the_chunk_the_source_reads():
    # The edges above come from the source; users are promised the chunk in
    # README and the man page, and how a trickling stream comes out is that
    # promise.
    for name in "README.md", "sepmask.1":
        text = " ".join((ROOT / name).read_text().split())
        said = re.findall(r"blocks of (\d+) bytes|until (\d+) bytes|(\d+)-byte chunk", text)
        assert said and {n for found in said for n in found if n} == {str(CHUNK_SIZE)}, (name, said)
