"""The benchmark's record of a GPU run is all that comes back from it: a wrong selection is a NO with its reason and
never an error of the harness, whichever call made it, a refused request is reported on its row, a sticky error ends
the table naming the shape, and each shape is out before its call."""
import contextlib
import io
import pathlib
import sys
import time

import pytest
import torch

import kestrune_cuda
from conftest import NOT_BUILT
from topk_testing import NAN_MARKER_INDEX

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import benchmark  # noqa: E402  (after its directory is on the path)
import topk_demo  # noqa: E402

DTYPE = "bfloat16"
BATCH, LENGTH, K = 2, 32000, 256


def run_table(shapes, warmup=0, repeats=1):
    """The benchmark over `shapes` in DTYPE: its exit status and its rows by shape (batch, length, k), each the text
    after the shape and the line after it."""
    with contextlib.redirect_stdout(io.StringIO()) as stdout:
        status = benchmark.run(shapes, [DTYPE], warmup, repeats)
    if match := NOT_BUILT.search(stdout.getvalue()):
        pytest.skip(match.group(0))
    lines = stdout.getvalue().splitlines()
    rows = {tuple(map(int, fields[1:4])): (" ".join(fields[4:]), following)
            for text, following in zip(lines, lines[1:] + [""]) if (fields := text.split())[:1] == [DTYPE]}
    return status, rows


def fabricated_topk(spoil):
    """kestrune_cuda.topk's stand-in: torch.topk's selection on the CPU in no particular order, as kestrune's is,
    spoilt by spoil(index, value, rows)."""
    def topk(input, k, begin, end, sorted_value, sorted_index, output_value, output_index, *rest):
        rows = input.cpu()
        value, index = torch.topk(rows, k, dim=1)
        shuffle = torch.randperm(k, generator=torch.Generator().manual_seed(k))
        value, index = value[:, shuffle], index[:, shuffle]
        spoil(index, value, rows)
        output_index.copy_(index)
        output_value.copy_(value)
    return topk


def set_index(row, column, index):
    def spoil(selected, value, rows):
        selected[row, column] = index
    return spoil


def write_a_tied_index_over_another(selected, value, rows):
    """Row 1 then holds one column twice, and still the values of a top-k."""
    first, second = (value[1].unsqueeze(0) == value[1].unsqueeze(1)).triu(1).nonzero()[0]
    selected[1, second] = selected[1, first]


def swap_the_largest_and_smallest_value(selected, value, rows):
    columns = torch.stack([value[0].argmax(), value[0].argmin()])
    value[0, columns] = value[0, columns.flip(0)]


def select_the_smallest(selected, value, rows):
    selected[0, 0] = rows[0].argmin()
    value[0, 0] = rows[0].min()


INDEX_CASES = [
    pytest.param(lambda selected, value, rows: None, None, id="right"),
    pytest.param(write_a_tied_index_over_another, ("row 1", "more than once"), id="tied-duplicate"),
    pytest.param(set_index(1, 0, NAN_MARKER_INDEX), ("row 1", f"{NAN_MARKER_INDEX} is outside"), id="nan-marker"),
    pytest.param(set_index(0, 5, LENGTH), ("row 0", f"{LENGTH} is outside"), id="row-length"),
    pytest.param(set_index(1, K - 1, -1), ("row 1", "-1 is outside"), id="negative"),
    pytest.param(swap_the_largest_and_smallest_value, ("row 0", "is not that of its index"), id="value-elsewhere"),
    pytest.param(select_the_smallest, ("row 0", "not torch.topk's"), id="not-the-largest"),
]


RIGHT = fabricated_topk(lambda selected, value, rows: None)


def write_nothing(*arguments):
    pass


def write_the_indices_only(input, k, begin, end, sorted_value, sorted_index, output_value, output_index, *rest):
    RIGHT(input, k, begin, end, sorted_value, sorted_index, torch.empty_like(output_value), output_index, *rest)


def by_call(*topks):
    """kestrune_cuda.topk's stand-in whose n-th call is topks[n]'s."""
    remaining = iter(topks)

    def topk(*arguments):
        next(remaining)(*arguments)
    return topk


# Two timed calls after a warm-up: the last one's outputs would otherwise be those of the call before it.
WARMUP, REPEATS = 1, 2
WRONG_INDEX = fabricated_topk(set_index(1, 0, LENGTH))
UNWRITTEN = f"-1 is outside the row [0, {LENGTH}) (what the outputs held before the call)"


def calls(first=RIGHT, last=RIGHT):
    """The run's calls, in order: the first, the warm-up and the timed ones."""
    return (first,) + (RIGHT,) * (WARMUP + REPEATS - 1) + (last,)


CALL_CASES = [
    pytest.param(calls(first=WRONG_INDEX), ("first call: row 1", f"{LENGTH} is outside"), id="only-the-first-wrong"),
    pytest.param(calls(first=write_nothing), ("first call: row 0", UNWRITTEN), id="first-writes-nothing"),
    pytest.param(calls(last=WRONG_INDEX), ("last timed call: row 1", f"{LENGTH} is outside"), id="last-timed-wrong"),
    pytest.param(calls(last=write_nothing), ("last timed call: row 0", UNWRITTEN), id="last-timed-writes-nothing"),
    pytest.param(calls(last=write_the_indices_only),
                 ("last timed call: row 0", "value nan at column 0 is not that of its index"),
                 id="last-timed-writes-no-values"),
]


def assert_verdict(status, row, following, reason):
    """A "yes" without a reason line for reason None, otherwise a "NO" whose reason starts with reason[0] and holds
    reason[1]."""
    if reason is None:
        assert (status, row.split()[-1]) == (0, "yes") and not following.startswith(" "), following  # no reason
    else:
        assert (status, row.split()[-1]) == (1, "NO")
        assert following.strip().startswith(f"{reason[0]}:") and reason[1] in following, following


@pytest.mark.device
@pytest.mark.parametrize("spoil, reason", INDEX_CASES)
def test_a_wrong_selection_is_a_no_with_its_reason(monkeypatch, spoil, reason):
    monkeypatch.setattr(kestrune_cuda, "topk", fabricated_topk(spoil))
    status, rows = run_table([(BATCH, LENGTH, K)])
    assert_verdict(status, *rows[BATCH, LENGTH, K], reason and (f"first call: {reason[0]}", reason[1]))


@pytest.mark.device
@pytest.mark.parametrize("topks, reason", CALL_CASES)
def test_a_wrong_call_is_named_in_the_reason(monkeypatch, topks, reason):
    """Each call makes its own outputs: it cannot pass on what an earlier call wrote."""
    monkeypatch.setattr(kestrune_cuda, "topk", by_call(*topks))
    status, rows = run_table([(BATCH, LENGTH, K)], WARMUP, REPEATS)
    assert_verdict(status, *rows[BATCH, LENGTH, K], reason)


@pytest.mark.emulator
def test_the_reset_before_each_timed_call_is_not_timed():
    reset_seconds = 0.05
    microseconds = topk_demo.EmulatedTimer().microseconds(lambda: None, 0, 3, reset=lambda: time.sleep(reset_seconds))
    assert microseconds < reset_seconds * 1e6 / 2


@pytest.mark.device
def test_a_refused_request_is_reported_on_its_row_and_the_next_shape_runs(device):
    refused, next_shape = (1, LENGTH, 0), (1, LENGTH, K)
    with pytest.raises(RuntimeError) as refusal:
        benchmark.Request(benchmark.random_rows(*refused[:2], torch.bfloat16, device), refused[2]).kestrune()
    status, rows = run_table([refused, next_shape])
    assert status == 1
    assert rows[refused][0] == f"refused: {refusal.value}"
    assert rows[next_shape][0].split()[-1] == "yes"


@pytest.mark.device
@pytest.mark.traps
def test_a_sticky_error_ends_the_table_naming_its_shape(monkeypatch):
    real_topk = kestrune_cuda.topk

    def trapping(input, *arguments):
        input[0, 0] = float("nan")
        real_topk(input, *arguments[:-1], True)  # abort_when_nan_found: the kernel traps

    monkeypatch.setattr(kestrune_cuda, "topk", trapping)
    status, rows = run_table([(1, LENGTH, K), (BATCH, LENGTH, K)])
    row, following = rows[1, LENGTH, K]
    assert status == 1
    assert row == "ENDED"
    assert following.startswith(f"table ended at {DTYPE} batch 1 length {LENGTH} k {K}: a sticky CUDA error")
    assert (BATCH, LENGTH, K) not in rows


@pytest.mark.device
def test_each_shape_is_flushed_before_its_call(monkeypatch):
    # Block-buffered like a redirected stdout: what reached `flushed` is what a killed process leaves in the file.
    flushed = io.BytesIO()
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(flushed, write_through=False))
    out_at_the_call = []

    def recording(*arguments):
        out_at_the_call.append(flushed.getvalue().decode().splitlines()[-1].split())
        raise RuntimeError("refused")

    monkeypatch.setattr(kestrune_cuda, "topk", recording)
    benchmark.run([(1, LENGTH, K)], [DTYPE], 0, 1)
    assert out_at_the_call == [[DTYPE, "1", str(LENGTH), str(K)]]
