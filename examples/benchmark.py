"""kestrune_cuda.topk and torch.topk side by side, on the same inputs in one run.

Both sides return the values and int64 indices of the k largest elements of every row, in no particular order
(torch.topk with sorted=False). On a GPU (the real build) every call is timed with CUDA events after a warm-up, with
the L2 cache flushed before it, and the median is reported; the bandwidth column is the input read once over that
time, as a fraction of the device's peak. On the emulated build the same harness runs a few small shapes against
torch.topk on the CPU: it proves the harness, not the speed.
"""
import argparse
import itertools
import statistics
import time

import torch

import kestrune_cuda
from topk_demo import EMULATED, padded

BATCHES = (1, 8, 64, 256, 1024)
ROW_LENGTHS = (32000, 128256, 262144, 1048576)
TOPKS = (1, 50, 256, 1024, 4096)
EMULATED_SHAPES = tuple(itertools.product((1, 8), (32000, 128256), (50, 1024)))
DTYPES = {"bfloat16": torch.bfloat16, "float32": torch.float32}
MAX_TOPK = 4096
MAX_ROW_LENGTH = 2 ** 23 - 1
DOUBLE_DATA_RATE = 2

EMULATED_NOTICE = ("EMULATED BUILD: kestrune_cuda runs on the CPU stand-in for the GPU, torch.topk on the CPU.\n"
                   "These times say nothing about GPU speed; they show only that the harness works.")


def valid(batch, row_length, k):
    return 1 <= k <= min(row_length, MAX_TOPK) and row_length <= MAX_ROW_LENGTH and batch >= 1


def table_shapes():
    return [shape for shape in itertools.product(BATCHES, ROW_LENGTHS, TOPKS) if valid(*shape)]


class GpuTimer:
    """Median µs per call from CUDA events, each call starting with a cold L2 cache."""

    def __init__(self):
        properties = torch.cuda.get_device_properties(torch.cuda.current_device())
        self.flush = torch.empty(2 * properties.L2_cache_size, dtype=torch.uint8, device="cuda")
        # memory_clock_rate in kHz, memory_bus_width in bits.
        self.peak_bytes_per_second = (DOUBLE_DATA_RATE * properties.memory_clock_rate * 1e3
                                      * properties.memory_bus_width / 8)
        self.description = (f"{properties.name}, {properties.multi_processor_count} multiprocessors, peak memory "
                            f"bandwidth {self.peak_bytes_per_second / 1e12:.2f} TB/s "
                            f"({properties.memory_clock_rate / 1e3:.0f} MHz memory clock x "
                            f"{properties.memory_bus_width}-bit bus, double data rate)")

    def microseconds(self, call, warmup, repeats):
        for _ in range(warmup):
            call()
        events = [(torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True))
                  for _ in range(repeats)]
        for start, end in events:
            self.flush.zero_()
            start.record()
            call()
            end.record()
        torch.cuda.synchronize()
        return statistics.median(start.elapsed_time(end) * 1e3 for start, end in events)


class EmulatedTimer:
    """Median wall-clock µs per call, up to the end of the emulated device's work."""

    peak_bytes_per_second = None
    description = "the emulated device"

    def __init__(self):
        import kestrune_emu
        self.synchronize = kestrune_emu.synchronize

    def microseconds(self, call, warmup, repeats):
        for _ in range(warmup):
            call()
            self.synchronize()
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            call()
            self.synchronize()
            times.append((time.perf_counter() - start) * 1e6)
        return statistics.median(times)


def random_rows(batch, row_length, dtype, device):
    input_alignment, _ = kestrune_cuda.get_alignment_requirement()
    rows = padded(batch, row_length, dtype, input_alignment, device)
    generator = torch.Generator(device=device).manual_seed(batch * row_length)
    rows.copy_(torch.randn(batch, row_length, generator=generator, device=device))
    return rows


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

    def same_values(self, synchronize):
        self.kestrune()
        synchronize()
        expected = self.torch().values.float().sort(dim=1).values
        index_points_at_value = torch.equal(self.rows.gather(1, self.index), self.value)
        return index_points_at_value and torch.equal(self.value.float().sort(dim=1).values, expected)


def percent_of_peak(bytes_read, microseconds, peak_bytes_per_second):
    if peak_bytes_per_second is None:
        return "-"
    return f"{100 * bytes_read / (microseconds * 1e-6) / peak_bytes_per_second:.1f}%"


COLUMNS = ("dtype", "batch", "length", "k", "kestrune us", "torch us", "ratio", "kestrune peak", "torch peak",
           "same")
WIDTHS = (8, 5, 7, 4, 12, 12, 6, 13, 10, 4)


def line(fields):
    return "  ".join(f"{field:>{width}}" for field, width in zip(fields, WIDTHS))


def run(shapes, dtype_names, warmup, repeats):
    timer = EmulatedTimer() if EMULATED else GpuTimer()
    synchronize = timer.synchronize if EMULATED else torch.cuda.synchronize
    device = torch.device("cpu") if EMULATED else torch.device("cuda")
    if EMULATED:
        print(EMULATED_NOTICE)
    print(f"kestrune_cuda.topk and torch.topk(sorted=False) on {timer.description}; median of {repeats} calls "
          f"after {warmup}; ratio = kestrune time / torch time; peak = input bytes read once / time / peak "
          f"bandwidth")
    print(line(COLUMNS))
    all_same = True
    for dtype_name in dtype_names:
        for (batch, row_length), ks in itertools.groupby(sorted(shapes), key=lambda shape: shape[:2]):
            rows = random_rows(batch, row_length, DTYPES[dtype_name], device)
            bytes_read = rows.numel() * rows.element_size()
            for _, _, k in ks:
                request = Request(rows, k)
                same = request.same_values(synchronize)
                all_same &= same
                ours = timer.microseconds(request.kestrune, warmup, repeats)
                theirs = timer.microseconds(request.torch, warmup, repeats)
                print(line((dtype_name, batch, row_length, k, f"{ours:.1f}", f"{theirs:.1f}", f"{ours / theirs:.2f}",
                            percent_of_peak(bytes_read, ours, timer.peak_bytes_per_second),
                            percent_of_peak(bytes_read, theirs, timer.peak_bytes_per_second),
                            "yes" if same else "NO")), flush=True)
            del rows
    if EMULATED:
        print(EMULATED_NOTICE)
    return 0 if all_same else 1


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
