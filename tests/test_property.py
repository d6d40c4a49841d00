"""The program against the model of the quote state machine, on random input."""

import os
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import CHUNK_SIZE, RS, US, model_restore, model_sanitize, option_args

pytestmark = pytest.mark.kernels

# Bytes the rules care about, and some they must leave alone.
INTERESTING = [ord(","), ord('"'), ord("\n"), ord("\t"), 0, US, RS, 0x80, 0xFF, ord("a")]

setting = st.sampled_from([None] + INTERESTING)  # None: leave the default
piece = st.one_of(
    st.sampled_from(INTERESTING).map(lambda b: bytes([b])),
    st.binary(max_size=6),
    # Long runs of one ordinary byte push the interesting ones across block
    # and chunk ends.
    st.integers(1, CHUNK_SIZE * 5 // 4).map(lambda n: b"x" * n),
    st.sampled_from([15, 16, 17, 31, 32, 33, 63, 64, 65, CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1]).map(
        lambda n: b"x" * n),
)
stream = st.lists(piece, max_size=24).map(b"".join)


def effective(delimiter, quotechar, recordsep):
    return (
        ord(",") if delimiter is None else delimiter,
        ord('"') if quotechar is None else quotechar,
        ord("\n") if recordsep is None else recordsep,
    )


def run_split(sm, args, data, cuts, workdir):
    """Run over data, as stdin when there are no cuts, else as files."""
    if not cuts:
        return sm.run(*args, input=data)
    bounds = [0, *sorted(cuts), len(data)]
    names = []
    for i, (start, end) in enumerate(zip(bounds, bounds[1:])):
        name = os.path.join(workdir, f"part{i}")
        with open(name, "wb") as f:
            f.write(data[start:end])
        names.append(name)
    return sm.run(*args, *names)


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    data=stream,
    delimiter=setting,
    quotechar=setting,
    recordsep=setting,
    cut_fractions=st.lists(st.floats(0, 1), max_size=3),
)
def test_sanitize_and_restore_match_the_model(sm, data, delimiter, quotechar, recordsep, cut_fractions):
    args = option_args(delimiter, quotechar, recordsep)
    d, q, r = effective(delimiter, quotechar, recordsep)
    cuts = [int(f * len(data)) for f in cut_fractions]
    with tempfile.TemporaryDirectory() as workdir:
        sanitized = run_split(sm, args, data, cuts, workdir)
        assert (sanitized.stderr, sanitized.status) == (b"", 0)
        assert sanitized.stdout == model_sanitize(data, d, q, r)

        restored = run_split(sm, ["-u", *args], sanitized.stdout, cuts, workdir)
        assert (restored.stderr, restored.status) == (b"", 0)
        assert restored.stdout == model_restore(sanitized.stdout, d, r)
        if US not in data and RS not in data:
            assert restored.stdout == data
