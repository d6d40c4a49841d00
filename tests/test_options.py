"""The command line: options, their order, operands and the usage text."""

import os

import pytest

from conftest import ROOT, USAGE, report, reports, spell

SAMPLE = spell("Q a , b ; c TAB d LF e ' f Q , g ; h LF")

# arguments, what they must be equivalent to (a plain setting list)
EQUIVALENT = [
    (["-s"], []),
    (["-u", "-s"], []),  # the later option wins
    (["-s", "-u"], ["-u"]),
    (["-d;"], ["-d", ";"]),  # attached operand
    (["-d", ";x"], ["-d", ";"]),  # only the first byte counts
    (["-d", "\\n"], ["-d", "\\"]),  # no escape sequences
    (["-t", "-d", ";"], ["-d", ";"]),
    (["-d", ";", "-t"], ["-d", "\t"]),
    (["-d", "-t"], ["-d", "-"]),  # -t taken as the operand of -d
    (["-q", "'x"], ["-q", "'"]),
    (["-q'"], ["-q", "'"]),
    (["-r;"], ["-r", ";"]),
    (["-ud;"], ["-u", "-d", ";"]),  # clustered letters
    (["-tu"], ["-u", "-t"]),
    (["-d", "é"], ["-d", b"\xc3"]),  # a multi-byte character gives its first byte
    (["--", "-"], ["-"]),  # -- ends the options
    (["-d", "--help"], ["-d", "-"]),  # an operand, not a long option
    (["-ud", "--version"], ["-u", "-d", "-"]),
    (["-q", "--help", "-u"], ["-q", "-", "-u"]),
]


@pytest.mark.parametrize("args,same_as", EQUIVALENT, ids=[" ".join(map(str, c[0])) for c in EQUIVALENT])
def test_options_equivalent(sm, tmp_path, args, same_as):
    (tmp_path / "-").write_bytes(SAMPLE)
    for mode_input in (SAMPLE, SAMPLE.replace(b",", b"\x1f").replace(b";", b"\x1e")):
        got = sm.run(*args, input=mode_input, cwd=tmp_path)
        want = sm.run(*same_as, input=mode_input, cwd=tmp_path)
        assert (got.stdout, got.stderr, got.status) == (want.stdout, b"", 0)


def test_option_settings_change_the_output(sm):
    # Guards the equivalence table against options that do nothing at all.
    outputs = {
        args: sm.run(*args, input=SAMPLE).stdout
        for args in [(), ("-u",), ("-d;",), ("-t",), ("-q'",), ("-r;",)]
    }
    assert len(set(outputs.values())) == len(outputs), outputs


def test_lone_hyphen_is_a_file_not_stdin(sm, tmp_path):
    (tmp_path / "-").write_bytes(b'"a,b"\n')
    out = sm.run("-", input=b'"stdin,data"\n', cwd=tmp_path)
    assert (out.stdout, out.status) == (b'"a\x1fb"\n', 0)
    (tmp_path / "empty").mkdir()
    missing = sm.run("-", input=b"x", cwd=tmp_path / "empty")
    assert missing.status == 1 and b"failed to open file -\n" in missing.stderr


@pytest.mark.parametrize("name", ["-u", "--help", "--version"])
def test_double_hyphen_lets_a_file_name_start_with_a_hyphen(sm, tmp_path, name):
    (tmp_path / name).write_bytes(b'"a,b"\x1f\n')
    out = sm.run("--", name, cwd=tmp_path)
    assert (out.stdout, out.stderr, out.status) == (b'"a\x1fb"\x1f\n', b"", 0)


def test_option_after_an_operand_follows_getopt(sm, tmp_path):
    # glibc's getopt permutes, musl's stops at the first operand.
    (tmp_path / "in").write_bytes(b"a\x1fb\n")
    out = sm.run("in", "-u", cwd=tmp_path)
    if sm.libc == "glibc":
        assert (out.stdout, out.stderr, out.status) == (b"a,b\n", b"", 0)
    else:
        assert out.stdout == b"a\x1fb\n" and out.status == 1
        assert out.stderr.endswith(b") failed to open file -u\n")


@pytest.mark.parametrize(
    "args,letter",
    [
        (["-x"], b"x"),
        (["-d"], b"d"),
        (["-q"], b"q"),
        (["-r"], b"r"),
        (["-u", "-?"], b"?"),
        (["-s", "-x", "file"], b"x"),
        (["-tx"], b"x"),
        # Only the two long options are known, and only whole.
        (["--foo"], b"-"),
        (["--hel"], b"-"),
        (["--help=x"], b"-"),
        (["--versions"], b"-"),
        (["-x", "--help"], b"x"),  # a bad option before it is reported
    ],
)
def test_bad_option_prints_diagnostic_and_usage_reads_nothing(sm, tmp_path, args, letter):
    stdin_file = tmp_path / "stdin"
    stdin_file.write_bytes(b"a,b\n" * 1000)
    with open(stdin_file, "rb") as stdin:
        out = sm.run(*args, stdin=stdin, cwd=tmp_path)
        # The descriptor is shared with the child, so any read would move it.
        assert os.lseek(stdin.fileno(), 0, os.SEEK_CUR) == 0
    first, rest = out.stderr.split(b"\n", 1)
    assert first.startswith(b"sepmask: ") and letter in first[len(b"sepmask: "):], first
    assert (out.stdout, rest, out.status) == (b"", USAGE, 1)


VERSION = (ROOT / "VERSION").read_text().strip()
HELP = USAGE + b"\t-s\tdefault true\tsanitize mode, undone by -u. More in man sepmask\n"
VERSION_LINE = f"sepmask {VERSION}\n".encode()

# arguments, what standard output must be
LONG_OPTIONS = [
    (["--help"], HELP),
    (["--version"], VERSION_LINE),
    (["-u", "-d;", "--version"], VERSION_LINE),  # after other options
    (["-d", ";", "--help"], HELP),  # after an operand of an option
    (["-r", "x", "-t", "--help", "-x", "missing"], HELP),  # what follows is not read
    (["--version", "--help"], VERSION_LINE),  # the first counts
]


def answer(sm, out):
    """The output of --help as on a POSIX system: the usage line names the
    program by argv[0], which Windows gives as its path."""
    return out.stdout.replace(sm.windows_path.encode(), b"sepmask") if sm.under_wine else out.stdout


@pytest.mark.parametrize("args,shown", LONG_OPTIONS, ids=[" ".join(c[0]) for c in LONG_OPTIONS])
def test_help_and_version_answer_on_stdout_and_read_nothing(sm, tmp_path, args, shown):
    stdin_file = tmp_path / "stdin"
    stdin_file.write_bytes(b"a,b\n" * 1000)
    with open(stdin_file, "rb") as stdin:
        out = sm.run(*args, stdin=stdin, cwd=tmp_path, env={"SEPMASK_KERNEL": "bogus"})
        assert os.lseek(stdin.fileno(), 0, os.SEEK_CUR) == 0
    assert (answer(sm, out), out.stderr, out.status) == (shown, b"", 0)


def test_help_after_an_operand_follows_getopt(sm, tmp_path):
    # Where getopt takes options after an operand, so do these two; where it
    # does not (musl, Windows, glibc with POSIXLY_CORRECT), --help is a file.
    (tmp_path / "in").write_bytes(b'"a,')
    (tmp_path / "--help").write_bytes(b'b"\n')
    as_files = (b'"a\x1fb"\n', b"", 0)
    out = sm.run("in", "--help", cwd=tmp_path)
    want = (HELP, b"", 0) if sm.libc == "glibc" else as_files
    assert (answer(sm, out), out.stderr, out.status) == want
    if sm.libc == "glibc":
        out = sm.run("in", "--help", cwd=tmp_path, env={"POSIXLY_CORRECT": "1"})
        assert (out.stdout, out.stderr, out.status) == as_files


@pytest.mark.parametrize("value", ["bogus", "AVX2", "NEON", "sse2 ", "avx", "scalar,sse2"])
def test_unknown_kernel_setting_is_reported_before_any_input_is_read(sm, tmp_path, value):
    # Only exact level names count: a near miss must not quietly run the best.
    (tmp_path / "in").write_bytes(b'"a,b"\n')
    for args, stdin_name in (([], "in"), (["in"], "stdin")):
        with open(tmp_path / stdin_name, "wb+") as stdin:
            stdin.write(b'"x,y"\n' * 1000)
            stdin.seek(0)
            out = sm.run(*args, stdin=stdin, cwd=tmp_path, env={"SEPMASK_KERNEL": value})
            assert os.lseek(stdin.fileno(), 0, os.SEEK_CUR) == 0
        message = f"unknown SEPMASK_KERNEL value '{value}'"
        assert (out.stdout, reports(out.stderr), out.status) == (b"", report("None", message), 1)
