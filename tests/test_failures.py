"""Every failure is reported, stops the run and gives exit status 1."""

import os

import pytest

from conftest import report, reports

CHUNKS = b'a,"b,c"\n' * 2000  # 16000 bytes: several 4096-byte chunks


def run_into(sm, path, *args, **kwargs):
    with open(path, "wb") as out:
        return sm.run(*args, stdout=out, **kwargs)


@pytest.mark.parametrize("source", ["stdin", "file"])
def test_write_failure_on_several_chunks(sm, tmp_path, source):
    (tmp_path / "in").write_bytes(CHUNKS)
    if source == "stdin":
        out = run_into(sm, "/dev/full", input=CHUNKS)
        driver = report("None", "failed to copy from stdin")
    else:
        out = run_into(sm, "/dev/full", "in", cwd=tmp_path)
        driver = report("None", "failed to copy from file in")
    expected = report(sm.errno_text("ENOSPC"), "Failed to write 4096 bytes\n") + driver
    assert (reports(out.stderr), out.status) == (expected, 1)


@pytest.mark.parametrize(
    "given",
    [b"a,b", b'"a\nb"\n'],
    ids=["no-newline", "newlines"],
)
def test_write_failure_on_small_output(sm, given):
    # glibc holds a small output until the final flush; musl's stdout starts
    # line-buffered, so a newline sends it out at once and fails there.
    out = run_into(sm, "/dev/full", input=given)
    enospc = sm.errno_text("ENOSPC")
    if sm.libc == "musl" and b"\n" in given:
        expected = report(enospc, f"Failed to write {len(given)} bytes\n") + report(
            "None", "failed to copy from stdin"
        )
    else:
        expected = report(enospc, "failed to flush stdout")
    assert (reports(out.stderr), out.status) == (expected, 1)


def test_empty_input_into_full_device_succeeds(sm):
    out = run_into(sm, "/dev/full", input=b"")
    assert (out.stderr, out.status) == (b"", 0)


def test_directory_operand_is_a_read_failure(sm, tmp_path):
    (tmp_path / "one").write_bytes(b'"a,b"\n')
    (tmp_path / "dir").mkdir()
    # 'never' does not exist: trying it would add a report of its own.
    out = sm.run("one", "dir", "never", cwd=tmp_path)
    assert out.stdout == b'"a\x1fb"\n'
    assert reports(out.stderr) == report(
        sm.errno_text("EISDIR"), "Failed to read input"
    ) + report("None", "failed to copy from file dir")
    assert out.status == 1


def test_directory_as_stdin_is_a_read_failure(sm, tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        out = sm.run(stdin=fd)
    finally:
        os.close(fd)
    assert reports(out.stderr) == report(
        sm.errno_text("EISDIR"), "Failed to read input"
    ) + report("None", "failed to copy from stdin")
    assert (out.stdout, out.status) == (b"", 1)


def test_unreadable_file_reports_the_system_reason(sm):
    # /proc/self/mem opens, then fails with EIO at offset 0.
    out = sm.run("/proc/self/mem")
    assert reports(out.stderr) == report(
        sm.errno_text("EIO"), "Failed to read input"
    ) + report("None", "failed to copy from file /proc/self/mem")
    assert (out.stdout, out.status) == (b"", 1)


@pytest.mark.parametrize("position", ["first", "middle", "last"])
def test_missing_file_stops_the_run(sm, tmp_path, position):
    (tmp_path / "a").write_bytes(b'"x\ny"\n')
    (tmp_path / "b").write_bytes(b"b,c\n")
    names = {"first": ["gone", "a", "never"], "middle": ["a", "gone", "never"],
             "last": ["a", "b", "gone"]}[position]
    out = sm.run(*names, cwd=tmp_path)
    before = names[: names.index("gone")]
    assert out.stdout == b"".join(
        {"a": b'"x\x1ey"\n', "b": b"b,c\n"}[n] for n in before
    )
    assert reports(out.stderr) == report(sm.errno_text("ENOENT"), "failed to open file gone")
    assert out.status == 1


def test_file_names_are_shown_verbatim(sm, tmp_path):
    for name in [b"%s%n%d", b"with space", b"line\nbreak", b"\xff\xfe-not-utf8"]:
        out = sm.run(name, cwd=tmp_path)
        assert reports(out.stderr) == report(
            sm.errno_text("ENOENT"), b"failed to open file " + name
        ), name
        assert out.status == 1



def _end_of_mapping_before_a_gap():
    """An address in this process with mapped memory just before it and none
    at it: reading /proc/self/mem across it gives bytes, then EIO."""
    with open("/proc/self/maps") as maps:
        spans = [tuple(int(x, 16) for x in line.split()[0].split("-")) for line in maps]
    for (start, end), (next_start, _) in zip(spans, spans[1:]):
        if next_start > end and end - start >= 4096:
            return end
    raise AssertionError("no gap in this process's mappings")


def test_bytes_read_before_a_read_error_are_written(sm, tmp_path):
    # The child inherits a descriptor on this process's memory, placed 100
    # bytes before a gap: its first read gets those bytes, the next fails.
    fd = os.open("/proc/self/mem", os.O_RDONLY)
    try:
        end = _end_of_mapping_before_a_gap()
        os.lseek(fd, end - 100, os.SEEK_SET)
        expected = os.pread(fd, 100, end - 100)
        out = run_into(sm, tmp_path / "out", "-u", stdin=fd)
    finally:
        os.close(fd)
    assert reports(out.stderr) == report(
        sm.errno_text("EIO"), "Failed to read input"
    ) + report("None", "failed to copy from stdin")
    assert out.status == 1
    restored = expected.replace(b"\x1f", b",").replace(b"\x1e", b"\n")
    assert (tmp_path / "out").read_bytes() == restored
