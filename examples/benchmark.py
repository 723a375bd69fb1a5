"""kestrune_cuda.topk and torch.topk side by side, on the same inputs in one run.

Both sides return the values and int64 indices of the k largest elements of every row, in no particular order
(torch.topk with sorted=False). On a GPU (the real build) every call is timed with CUDA events after a warm-up, with
the L2 cache flushed before it, and the median is reported; the bandwidth column is the input read once over that
time, as a fraction of the device's peak. On the emulated build the same harness runs a few small shapes against
torch.topk on the CPU: it proves the harness, not the speed.

A row is "yes" when, after its first call and after its last timed call, kestrune's indices lie inside their row and
are distinct, point at its values, and those values are torch.topk's; otherwise "NO", with the wrong call and the
reason on the next line. Before the first call and each timed call (untimed) the outputs are reset to what no top-k
holds (index -1, value NaN), so a call that writes nothing is a NO, not a pass on an earlier call's results. A
request the module refuses gets its message on its row. A sticky CUDA error ends the table, naming the shape. The
exit status is 1 after any of these.
"""
import argparse
import itertools

import torch

import kestrune_cuda
from topk_demo import EMULATED, make_timer, padded, synchronize

BATCHES = (1, 8, 64, 256, 1024)
ROW_LENGTHS = (32000, 128256, 262144, 1048576)
TOPKS = (1, 50, 256, 1024, 4096)
EMULATED_SHAPES = tuple(itertools.product((1, 8), (32000, 128256), (50, 1024)))
DTYPES = {"bfloat16": torch.bfloat16, "float32": torch.float32}
MAX_TOPK = 4096
MAX_ROW_LENGTH = 2 ** 23 - 1
DOUBLE_DATA_RATE = 2
# What the outputs hold before a checked call: -1 is outside every row, and NaN equals no element.
UNWRITTEN_INDEX, UNWRITTEN_VALUE = -1, float("nan")

EMULATED_NOTICE = ("EMULATED BUILD: kestrune_cuda runs on the CPU stand-in for the GPU, torch.topk on the CPU.\n"
                   "These times say nothing about GPU speed; they show only that the harness works.")


def valid(batch, row_length, k):
    return 1 <= k <= min(row_length, MAX_TOPK) and row_length <= MAX_ROW_LENGTH and batch >= 1


def table_shapes():
    return [shape for shape in itertools.product(BATCHES, ROW_LENGTHS, TOPKS) if valid(*shape)]


def device_description():
    """What the table runs on, and its peak memory bandwidth in bytes per second (None on the emulated device)."""
    if EMULATED:
        return "the emulated device", None
    properties = torch.cuda.get_device_properties(torch.cuda.current_device())
    # memory_clock_rate in kHz, memory_bus_width in bits.
    peak = DOUBLE_DATA_RATE * properties.memory_clock_rate * 1e3 * properties.memory_bus_width / 8
    return (f"{properties.name}, {properties.multi_processor_count} multiprocessors, peak memory bandwidth "
            f"{peak / 1e12:.2f} TB/s ({properties.memory_clock_rate / 1e3:.0f} MHz memory clock x "
            f"{properties.memory_bus_width}-bit bus, double data rate)"), peak


def sticky_error():
    """The error the device's context keeps returning, if any: once there is one, every later CUDA call fails."""
    if EMULATED:
        import kestrune_emu
        return kestrune_emu.sticky_fault_report()
    try:
        torch.cuda.synchronize()
    except RuntimeError as error:
        return str(error)
    return None


def random_rows(batch, row_length, dtype, device):
    input_alignment, _ = kestrune_cuda.get_alignment_requirement()
    rows = padded(batch, row_length, dtype, input_alignment, device)
    generator = torch.Generator(device=device).manual_seed(batch * row_length)
    rows.copy_(torch.randn(batch, row_length, generator=generator, device=device))
    return rows


def first_true(flags):
    """The first row whose flag is set, or None; one host round trip for all rows."""
    found = flags.nonzero()
    return int(found[0, 0]) if found.numel() else None


class Refused(RuntimeError):
    """kestrune_cuda.topk raised instead of launching; its message says why."""


class Request:
    """One shape: the input, kestrune_cuda's padded outputs, and both calls."""

    def __init__(self, rows, k):
        _, output_alignment = kestrune_cuda.get_alignment_requirement()
        self.rows, self.k = rows, k
        self.value = padded(rows.shape[0], k, rows.dtype, output_alignment, rows.device)
        self.index = padded(rows.shape[0], k, torch.int64, output_alignment, rows.device)

    def kestrune(self):
        kestrune_cuda.topk(self.rows, self.k, None, None, False, False, self.value, self.index, None, -1, 0.0, True,
                           False)

    def torch(self):
        return torch.topk(self.rows, self.k, dim=1, sorted=False)

    def reset(self):
        self.index.fill_(UNWRITTEN_INDEX)
        self.value.fill_(UNWRITTEN_VALUE)

    def first_call(self):
        self.reset()
        try:
            self.kestrune()
        except RuntimeError as error:
            raise Refused(str(error)) from error
        synchronize()

    def mismatch(self):
        """Why kestrune's outputs are not a top-k of the rows, or None. The indices are checked first: on a GPU a
        gather through an index outside the row is a device-side assert, which ends the process's CUDA context."""
        return self.index_mismatch() or self.value_mismatch()

    def index_mismatch(self):
        length = self.rows.shape[1]
        outside = (self.index < 0) | (self.index >= length)
        if (row := first_true(outside.any(dim=1))) is not None:
            index = int(self.index[row][outside[row]][0])
            unwritten = " (what the outputs held before the call)" if index == UNWRITTEN_INDEX else ""
            return f"row {row}: index {index} is outside the row [0, {length}){unwritten}"
        ordered = self.index.sort(dim=1).values
        repeated = ordered[:, 1:] == ordered[:, :-1]
        if (row := first_true(repeated.any(dim=1))) is not None:
            return f"row {row}: index {int(ordered[row, 1:][repeated[row]][0])} appears more than once"
        return None

    def value_mismatch(self):
        pointed_at = self.rows.gather(1, self.index)
        misplaced = pointed_at != self.value
        if (row := first_true(misplaced.any(dim=1))) is not None:
            column = int(misplaced[row].nonzero()[0, 0])
            return (f"row {row}: value {self.value[row, column].item()} at column {column} is not that of its index "
                    f"{int(self.index[row, column])}, {pointed_at[row, column].item()}")
        ours = self.value.float().sort(dim=1).values
        theirs = self.torch().values.float().sort(dim=1).values
        different = ours != theirs
        if (row := first_true(different.any(dim=1))) is not None:
            rank = int(different[row].nonzero()[0, 0])
            return (f"row {row}: the values are not torch.topk's: in ascending order, number {rank} is "
                    f"{ours[row, rank].item()}, torch.topk's {theirs[row, rank].item()}")
        return None


def percent_of_peak(bytes_read, microseconds, peak_bytes_per_second):
    if peak_bytes_per_second is None:
        return "-"
    return f"{100 * bytes_read / (microseconds * 1e-6) / peak_bytes_per_second:.1f}%"


SHAPE_COLUMNS, SHAPE_WIDTHS = ("dtype", "batch", "length", "k"), (8, 5, 7, 4)
RESULT_COLUMNS = ("kestrune us", "torch us", "ratio", "kestrune peak", "torch peak", "same")
RESULT_WIDTHS = (12, 12, 6, 13, 10, 4)
SEPARATOR = "  "


def line(fields, widths):
    return SEPARATOR.join(f"{field:>{width}}" for field, width in zip(fields, widths))


def named(call, mismatch):
    return mismatch and f"{call}: {mismatch}"


def measure(request, timer, peak_bytes_per_second, warmup, repeats):
    """The row's fields after its shape, and which call's outputs are wrong and why (None when they are right).
    Back-to-back calls can go wrong where a lone one does not (a race), so the last timed call is checked too."""
    request.first_call()
    failure = named("first call", request.mismatch())
    ours = timer.microseconds(request.kestrune, warmup, repeats, reset=request.reset)
    failure = failure or named("last timed call", request.mismatch())
    theirs = timer.microseconds(request.torch, warmup, repeats)
    bytes_read = request.rows.numel() * request.rows.element_size()
    return (f"{ours:.1f}", f"{theirs:.1f}", f"{ours / theirs:.2f}",
            percent_of_peak(bytes_read, ours, peak_bytes_per_second),
            percent_of_peak(bytes_read, theirs, peak_bytes_per_second), "NO" if failure else "yes"), failure


def table(shapes, dtype_names, timer, peak_bytes_per_second, warmup, repeats):
    """One row per shape; 0 when every row is "yes", 1 after a "NO", a refusal or a sticky error (which ends it)."""
    device = torch.device("cpu") if EMULATED else torch.device("cuda")
    status = 0
    for dtype_name in dtype_names:
        for (batch, row_length), ks in itertools.groupby(sorted(shapes), key=lambda shape: shape[:2]):
            rows = random_rows(batch, row_length, DTYPES[dtype_name], device)
            for _, _, k in ks:
                # Out before the call: a call that never returns leaves its shape in the record.
                print(line((dtype_name, batch, row_length, k), SHAPE_WIDTHS), end=SEPARATOR, flush=True)
                try:
                    fields, failure = measure(Request(rows, k), timer, peak_bytes_per_second, warmup, repeats)
                except RuntimeError as error:
                    if (sticky := sticky_error()) is not None:
                        print("ENDED")
                        print(f"table ended at {dtype_name} batch {batch} length {row_length} k {k}: a sticky CUDA "
                              f"error left the device's context unusable: {sticky}", flush=True)
                        return 1
                    if not isinstance(error, Refused):
                        raise
                    fields, failure = (f"refused: {error}",), None
                    status = 1
                print(line(fields, RESULT_WIDTHS), flush=True)
                if failure is not None:
                    print(f"    {failure}", flush=True)
                    status = 1
            del rows
    return status


def run(shapes, dtype_names, warmup, repeats):
    timer = make_timer()
    description, peak_bytes_per_second = device_description()
    if EMULATED:
        print(EMULATED_NOTICE)
    print(f"kestrune_cuda.topk and torch.topk(sorted=False) on {description}; median of {repeats} calls "
          f"after {warmup} ({timer.label}); ratio = kestrune time / torch time; peak = input bytes read once / time / "
          f"peak bandwidth")
    print(line(SHAPE_COLUMNS, SHAPE_WIDTHS) + SEPARATOR + line(RESULT_COLUMNS, RESULT_WIDTHS), flush=True)
    status = table(shapes, dtype_names, timer, peak_bytes_per_second, warmup, repeats)
    if EMULATED:
        print(EMULATED_NOTICE)
    return status


def shape(text):
    batch, row_length, k = (int(part) for part in text.split(","))
    if not valid(batch, row_length, k):
        raise argparse.ArgumentTypeError(f"not a valid request: batch {batch}, row length {row_length}, k {k}")
    return batch, row_length, k


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shape", type=shape, action="append", metavar="BATCH,LENGTH,K",
                        help="instead of the table of shapes (repeatable)")
    parser.add_argument("--dtype", choices=DTYPES, action="append", help="default: both")
    parser.add_argument("--warmup", type=int, default=1 if EMULATED else 5)
    parser.add_argument("--repeats", type=int, default=3 if EMULATED else 25)
    args = parser.parse_args()
    shapes = args.shape or (EMULATED_SHAPES if EMULATED else table_shapes())
    return run(shapes, args.dtype or list(DTYPES), args.warmup, args.repeats)


if __name__ == "__main__":
    raise SystemExit(main())
