"""Whole-block kernels against the model where blocks, chunks and files meet.

Every kernel works on 64-byte blocks of a 4096-byte chunk and leaves the rest
to the per-byte path, so faults hide at those edges: lengths and split points
sit around 16, 32 and 64 (vector and block widths) and 4096 (the chunk).
"""

import random
import re
import subprocess
import time

import pytest

from conftest import CHUNK_SIZE, RS, US, model_restore, model_sanitize, option_args
from kernel_table import (ALL_LEVELS, BY_NAME, EM_386, EM_X86_64, EVERYWHERE, FAMILIES, MAN_LIST, PROMISED, ROOT,
                          SOURCE, TABLE, best_level, documented_levels, elf_machine, levels_of, read_table)

pytestmark = pytest.mark.kernels

EDGES = [16, 32, 64, 128, CHUNK_SIZE, CHUNK_SIZE + 64, 2 * CHUNK_SIZE]
LENGTHS = sorted({n + d for n in EDGES for d in (-1, 0, 1)})

# delimiter, quotechar, recordsep: every way two or three settings can be
# equal, and bytes that are easy to get wrong in a vector compare.
SETTINGS = [
    (ord(","), ord('"'), ord("\n")),
    (ord('"'), ord('"'), ord("\n")),  # quote beats delimiter
    (ord(","), ord('"'), ord('"')),  # quote beats record separator
    (ord("\n"), ord('"'), ord("\n")),  # delimiter beats record separator
    # The same with an odd byte: masking it with both its translations ORed
    # together gives US for an even byte, but RS for an odd one.
    (ord(";"), ord('"'), ord(";")),
    (ord("|"), ord("|"), ord("|")),  # all three the same byte
    (0, 0xFF, 0x80),  # NUL, and bytes with the sign bit set
    (US, RS, ord("\n")),  # settings that are the mask bytes themselves
    (ord(","), ord('"'), RS),
    # A separator that is the other mask byte: a byte restored twice comes
    # out as the wrong one only here.
    (RS, ord('"'), ord("\n")),
    (ord(","), ord('"'), US),
    (RS, ord('"'), US),
]
SETTING_IDS = ["default", "q=d", "q=r", "d=r", "d=r-odd", "q=d=r", "nul-high", "us-rs", "r=RS", "d=RS", "r=US", "d=RS-r=US"]


def dense(settings, n, seed):
    """n bytes thick with the setting bytes, so quote state flips often."""
    rng = random.Random(seed)
    alphabet = [*settings, US, RS, ord("a"), 0x00, 0xFF]
    weights = [3, 3, 3, 1, 1, 4, 1, 1]
    return bytes(rng.choices(alphabet, weights, k=n))


def check_run(sm, settings, pieces, tmp_path):
    """Sanitize the pieces as consecutive files, then restore the result."""
    d, q, r = settings
    args = option_args(d, q, r)
    names = []
    for i, piece in enumerate(pieces):
        (tmp_path / f"part{i}").write_bytes(piece)
        names.append(f"part{i}")
    data = b"".join(pieces)
    sanitized = sm.run(*args, *names, cwd=tmp_path)
    expected = model_sanitize(data, d, q, r)
    assert (sanitized.stderr, sanitized.status) == (b"", 0)
    assert sanitized.stdout == expected, first_difference(sanitized.stdout, expected)
    (tmp_path / "sanitized").write_bytes(expected)
    restored = sm.run("-u", *args, "sanitized", cwd=tmp_path)
    assert (restored.stdout, restored.status) == (model_restore(expected, d, r), 0)


def first_difference(got, expected):
    at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
    return f"first difference at byte {at} of {len(expected)}: got {got[at:at + 8]!r}, expected {expected[at:at + 8]!r}"


@pytest.mark.parametrize("settings", SETTINGS, ids=SETTING_IDS)
def test_lengths_around_block_and_chunk_edges(sm, tmp_path, settings):
    for n in LENGTHS:
        check_run(sm, settings, [dense(settings, n, n)], tmp_path)


@pytest.mark.parametrize("settings", SETTINGS, ids=SETTING_IDS)
def test_file_boundaries_shift_the_blocks(sm, tmp_path, settings):
    # The second file's blocks start wherever the first file ended, and the
    # quote state crosses from the per-byte tail into a kernel and back.
    for split in [1, 15, 17, 33, 63, 65, CHUNK_SIZE - 1, CHUNK_SIZE + 1]:
        first = dense(settings, split, split)
        check_run(sm, settings, [first, dense(settings, CHUNK_SIZE + 100, -split)], tmp_path)


@pytest.mark.sample
@pytest.mark.parametrize("start", sorted({e + d for e in (16, 32, 64, CHUNK_SIZE) for d in range(-3, 2)}))
def test_quoted_field_on_each_edge(sm, tmp_path, start):
    # Opens just before an edge, holds both separators on either side of it,
    # and the doubled quote or the closing quote lands on the edge itself.
    data = b"x" * start + b'",\n"",\n","\n' * 3
    check_run(sm, SETTINGS[0], [data], tmp_path)


@pytest.mark.sample
def test_long_quoted_and_unquoted_runs(sm, tmp_path):
    # A field open across whole chunks, then a closed stretch as long.
    body = b"a,b\n" * 3000
    data = b'"' + body + b'"' + body + b'"' + body
    check_run(sm, SETTINGS[0], [data], tmp_path)


# Restore into the other mask byte, one mask byte just inside or past the
# end of the whole blocks: a kernel that restores a byte the per-byte path
# restores again (reporting fewer bytes done than it did, or running past
# its last block) or that compares a byte it has already rewritten turns US
# into RS and then into a newline, or RS into US and then into a comma.
ONE_MASK_AT = sorted({0, 15, 16, 31, 32, 63, 64, 65, 79, 80, 95, 96, 127,
                      *(CHUNK_SIZE + d for d in (-1, 0, 1, 15, 31, 63))})


@pytest.mark.sample
@pytest.mark.parametrize("args,mask,becomes", [(["-d", "\x1e"], US, RS), (["-r", "\x1f"], RS, US)],
                         ids=["d=RS", "r=US"])
def test_restore_turns_each_byte_once(sm, tmp_path, args, mask, becomes):
    for at in ONE_MASK_AT:
        # 64 x, US, y with -u -d RS is one such run.
        for tail in (b"y", b"y" * 64):
            given = b"x" * at + bytes([mask]) + tail
            (tmp_path / "in").write_bytes(given)
            out = sm.run("-u", *args, "in", cwd=tmp_path)
            expected = b"x" * at + bytes([becomes]) + tail
            assert (out.stdout, out.stderr, out.status) == (expected, b"", 0), (at, len(given))


def test_table_keeps_the_documented_levels_best_first():
    # What users are promised: rows swapped would give everyone a slower
    # kernel unseen, a row renamed would turn a documented setting into an
    # error.  The portable rows come last, or a walk down the table would
    # stop at them above a family's.
    assert documented_levels(ROOT / "sepmask.1", MAN_LIST) == PROMISED
    rows = {}
    for level in TABLE:
        rows.setdefault(level.family, []).append(level.name)
    assert rows == {family: names[::-1] for family, names in PROMISED.items()}
    assert [level.name for level in TABLE[-len(PROMISED[""]):]] == PROMISED[""][::-1]


def test_only_the_baselines_and_portable_rows_run_without_asking():
    # Which rows need no question of the processor is fixed, not the
    # table's to say: an sse2 row that asked for AVX2 would give the oldest
    # x86-64 processors the scalar kernel, and tests that took the table's
    # word would expect it there.  The level every processor of a family
    # runs is its slowest.
    assert {name: family.baseline for name, family in FAMILIES.items()} == {f: PROMISED[f][0] for f in FAMILIES}
    assert {level.name for level in TABLE if level.everywhere} == EVERYWHERE


# A row of the kernel table written otherwise than the two forms the tests
# read, each in place of the row it stands for.
UNREADABLE_ROWS = {
    "trailing comma in braces": ('{"scalar", runs_everywhere, sanitize_scalar, restore_scalar}',
                                 '{"scalar", runs_everywhere, sanitize_scalar, restore_scalar, }'),
    "trailing comma in a family's row": ('X86_64_ROW("avx2", has_avx2, sanitize_avx2, restore_avx2)',
                                         'X86_64_ROW("avx2", has_avx2, sanitize_avx2, restore_avx2, )'),
    "designated": ('{"reference", runs_everywhere, no_blocks, no_blocks}',
                   '{.name = "reference", .runs_here = runs_everywhere, .sanitize = no_blocks, '
                   '.restore = no_blocks}'),
}


@pytest.mark.parametrize("row,written", UNREADABLE_ROWS.values(), ids=UNREADABLE_ROWS.keys())
def test_a_row_not_understood_fails_loudly(tmp_path, row, written):
    # Dropped instead, its level would leave every test unseen.
    source = SOURCE.read_text()
    assert source.count(row) == 1, row
    (tmp_path / "sepmask.cpp").write_text(source.replace(row, written))
    with pytest.raises(ValueError, match="not understood"):
        read_table(tmp_path / "sepmask.cpp")


@pytest.mark.sample
def test_each_documented_level_is_a_setting(sm, tmp_path):
    # Another family's level included: one setting serves a mixed fleet.
    # Stripped binaries too, which the debugger test below cannot stop in.
    data = b'"a,b\n",c\n' * 1000
    (tmp_path / "in").write_bytes(data)
    for level in [sm.kernel] if sm.kernel else ALL_LEVELS:
        out = sm.run("in", cwd=tmp_path, env={"SEPMASK_KERNEL": level})
        assert (out.stdout, out.stderr, out.status) == (model_sanitize(data, *b',"\n'), b"", 0), level


@pytest.mark.sample
@pytest.mark.parametrize("mode,kernel", [([], "sanitize"), (["-u"], "restore")])
def test_each_kernel_setting_runs_the_kernel_it_names(sm, tmp_path, mode, kernel):
    # Otherwise a level could quietly test the same kernel as another.  A
    # level above the processor's best gives its best, and so does another
    # architecture's level; unset or empty, the best, by README's order of
    # the levels, whatever the table's.  A binary already run at a level is
    # asked about that level only.
    if not has_symbols(sm.path):
        pytest.skip("stripped (a release or packaged binary): no kernel symbols to stop at")
    best, levels = best_level(sm), levels_of(sm)
    settings = [sm.kernel] if sm.kernel else [None, "", *ALL_LEVELS]
    (tmp_path / "in").write_bytes(b'"a,b\n",c\n' * 100)
    for setting in settings:
        env = {k: v for k, v in sm.env().items() if k != "SEPMASK_KERNEL"}
        if setting is not None:
            env["SEPMASK_KERNEL"] = setting
        expected = levels[min(levels.index(setting), levels.index(best))] if setting in levels else best
        assert kernel_run(sm, tmp_path, mode, kernel, env, levels) == expected, (setting, best)


def has_symbols(path):
    sections = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True)
    return sections.returncode == 0 and " .symtab " in sections.stdout


def kernel_run(sm, tmp_path, mode, kernel, env, levels):
    """The level of the first kernel a run enters, as a debugger sees it."""
    # LeakSanitizer cannot run its check at exit under a tracer.
    env = {**env, "ASAN_OPTIONS": "detect_leaks=0"}
    # The kernel of each level but the reference, which is the translator's
    # alone, by the name the kernel table gives it.
    functions = {getattr(BY_NAME[level], kernel): level for level in levels[1:] if level in BY_NAME}
    breaks = [f"-ex=break *{function}" for function in functions]
    # The symbol table names the function stopped in, whatever the compiler
    # inlined into it; a run that never stops has no registers to look at.
    gdb, start, qemu = "gdb", [f"-ex=run {' '.join(mode)} in > /dev/null"], None
    if sm.emulator:
        # The emulated process is reached through qemu's gdbstub instead.
        stub = tmp_path / "gdbstub"
        stub.unlink(missing_ok=True)
        qemu = subprocess.Popen([*sm.emulator, "-g", str(stub), sm.path, *mode, "in"], cwd=tmp_path, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: stub.exists() or qemu.poll() is not None)
        start = [f"-ex=target remote {stub}", "-ex=continue"]
        if elf_machine(sm.path) not in (EM_386, EM_X86_64):
            gdb = "gdb-multiarch"
    try:
        ran = subprocess.run(
            [gdb, "-nx", "-batch", "-ex=set breakpoint pending off", *breaks, *start,
             "-ex=echo STOPPED IN: ", "-ex=info symbol $pc", sm.path],
            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60,
        )
    finally:
        if qemu:
            qemu.kill()
            qemu.wait()
    # A mangled name gives the length of the function's own.
    hit = re.search(r"STOPPED IN:\s*(?:_ZL(\d+))?(\w+)", ran.stdout)
    stopped = hit and (hit.group(2)[: int(hit.group(1))] if hit.group(1) else hit.group(2))
    assert stopped in functions or "exited normally" in ran.stdout, ran.stdout + ran.stderr
    return functions[stopped] if stopped in functions else "reference"


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)
