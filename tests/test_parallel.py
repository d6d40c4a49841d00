"""A sanitized stream cut at its record separators, worked on in pieces.

Every record separator left in a sanitized stream stands outside quotes, and
restore keeps no state, so GNU parallel (or any engine that splits text at
newlines) can run a pipeline on each piece and restore it on its own."""

import random
import shlex
import subprocess

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import model_restore, model_sanitize, option_args

# GNU parallel starts the binary hundreds of times a test, minutes under an
# emulator.
pytestmark = pytest.mark.native


def field(rng):
    word = "".join(rng.choices("abcdefghij ", k=rng.randint(0, 12)))
    kind = rng.randrange(6)
    if kind == 0:
        return f'"{word},{word}"'
    if kind == 1:
        return f'"{word}\n{word},\n"'
    if kind == 2:
        return f'"say ""{word}"", then"'
    if kind == 3:
        return '""'
    return word if kind == 4 else str(rng.randrange(10**6))


@pytest.fixture(scope="module")
def csv(tmp_path_factory):
    """About 4 MB of records whose quoted fields hold commas, newlines and doubled quotes."""
    rng = random.Random(10)
    rows = (",".join(field(rng) for _ in range(6)) for _ in range(80000))
    path = tmp_path_factory.mktemp("parallel") / "data.csv"
    path.write_bytes(("\n".join(rows) + "\n").encode())
    return path


def sh(command, **env):
    out = subprocess.run(["sh", "-c", command], capture_output=True, timeout=300,
                         env={"PATH": "/usr/bin:/bin", "LC_ALL": "C", **env})
    assert (out.stderr, out.returncode) == (b"", 0), command
    return out.stdout


# The work per piece, and how the pieces' outputs are put together.
WORK = {
    "cut": ("cut -d, -f3", ""),
    "sort": ("sort -t, -k2,2", "| {sm} | sort -t, -k2,2 | {sm} -u"),  # each piece sorted, then all re-sorted
}


@pytest.mark.parametrize("block", ["16k", "256k", "1M"])
@pytest.mark.parametrize("work", WORK)
def test_pipepart_blocks_give_the_sequential_bytes(sm, csv, tmp_path, work, block):
    smc = shlex.join(sm.command)
    between, after = WORK[work]
    sanitized = tmp_path / "data.san"
    sanitized.write_bytes(sh(f"{smc} {shlex.quote(str(csv))}"))
    sequential = sh(f"{smc} < {shlex.quote(str(csv))} | {between} | {smc} -u")
    # parallel keeps its state under HOME; --will-cite silences its notice.
    blocks = sh(f"parallel --will-cite --pipepart -a {shlex.quote(str(sanitized))} --block {block} -k "
                + shlex.quote(f"{between} | {smc} -u") + " " + after.format(sm=smc), HOME=str(tmp_path))
    assert blocks == sequential
    # The quoted separators are there to be kept: cut or sort alone tears them.
    assert sequential != sh(f"{between} < {shlex.quote(str(csv))}")


def test_pipepart_sorted_blocks_merge_into_the_sequential_sort(sm, csv, tmp_path):
    smc = shlex.join(sm.command)
    sanitized = tmp_path / "data.san"
    sanitized.write_bytes(sh(f"{smc} {shlex.quote(str(csv))}"))
    sequential = sh(f"{smc} < {shlex.quote(str(csv))} | sort -t, -k2,2 | {smc} -u")
    # Each block sorted into a file of its own, and the files merged.
    merged = sh(f"sort -m -t, -k2,2 $(parallel --will-cite --pipepart -a {shlex.quote(str(sanitized))} --block 256k"
                f" --files --tmpdir {shlex.quote(str(tmp_path))} 'sort -t, -k2,2') | {smc} -u", HOME=str(tmp_path))
    assert merged == sequential


cell = st.sampled_from([b"a", b",", b"\n", b'"', b'""', b";", b"|", b"x" * 70, b"\x1f"])
settings_used = st.sampled_from([(None, None, None), (ord(";"), ord("'"), ord("|"))])


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.lists(cell, max_size=60).map(b"".join), chosen=settings_used, picks=st.lists(st.floats(0, 1), max_size=4))
def test_any_split_at_record_separators_restores_piece_by_piece(sm, data, chosen, picks):
    d, q, r = (default if value is None else value for value, default in zip(chosen, b',"\n'))
    args = option_args(*chosen)
    sanitized = model_sanitize(data, d, q, r)
    assert sm.run(*args, input=data).stdout == sanitized
    ends = [i + 1 for i, b in enumerate(sanitized) if b == r]
    cuts = sorted({ends[min(int(p * len(ends)), len(ends) - 1)] for p in picks if ends} | {0, len(data)})
    for start, end in zip(cuts, cuts[1:]):
        piece = sanitized[start:end]
        # Each piece restores to its own part of the input and, sanitized
        # afresh, is the piece again: it starts outside quotes.
        assert sm.run("-u", *args, input=piece).stdout == model_restore(data[start:end], d, r)
        assert sm.run(*args, input=data[start:end]).stdout == piece, (start, end)
