"""Top-k over a batch of language-model logits with kestrune_cuda, checked against torch.topk on the CPU.

Runs on a Blackwell GPU with the real build, otherwise on the emulated device (host tensors stand for device ones).
"""
import os
import statistics
import time

import torch

import kestrune_cuda

BATCH, VOCAB, K = 8, 32000, 50
WARM_CALLS = 10
EMULATED = os.environ.get("KESTRUNE_BUILD", "emulated") == "emulated"


def synchronize():
    if EMULATED:
        import kestrune_emu
        kestrune_emu.synchronize()
    else:
        torch.cuda.synchronize()


class GpuTimer:
    """Median µs per call from CUDA events, each call starting with a cold L2 cache."""

    label = "CUDA events, L2 flushed before each call"

    def __init__(self):
        l2_bytes = torch.cuda.get_device_properties(torch.cuda.current_device()).L2_cache_size
        self.flush = torch.zeros(2 * l2_bytes // 4, dtype=torch.int32, device="cuda")

    def microseconds(self, call, warmup, repeats, reset=lambda: None):
        """reset() runs before each timed call, untimed."""
        for _ in range(warmup):
            call()
        events = [(torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True))
                  for _ in range(repeats)]
        for start, end in events:
            # Before each call, not once before them all, so that the last call's outputs are its own; and before the
            # flush, which stays the last work before the call: reading twice the L2 evicts the lines reset() dirtied,
            # so the call neither pays for their write-back nor finds its outputs in L2.
            reset()
            # Read, not written: a written flush buffer leaves dirty lines in L2, whose write-back the timed call
            # would pay for.
            self.flush.sum()
            start.record()
            call()
            end.record()
        torch.cuda.synchronize()
        return statistics.median(start.elapsed_time(end) * 1e3 for start, end in events)


class EmulatedTimer:
    """Median wall-clock µs per call, up to the end of the emulated device's work."""

    label = "wall clock of the CPU stand-in for the GPU, not GPU speed"

    def microseconds(self, call, warmup, repeats, reset=lambda: None):
        """reset() runs before each timed call, untimed."""
        for _ in range(warmup):
            call()
            synchronize()
        times = []
        for _ in range(repeats):
            reset()
            start = time.perf_counter()
            call()
            synchronize()
            times.append((time.perf_counter() - start) * 1e6)
        return statistics.median(times)


def make_timer():
    return EmulatedTimer() if EMULATED else GpuTimer()


def padded(rows, columns, dtype, alignment_bytes, device):
    """A (rows, columns) view whose row stride is rounded up to the module's alignment requirement."""
    per_row = alignment_bytes // torch.tensor([], dtype=dtype).element_size()
    stride = -(-columns // per_row) * per_row
    return torch.empty(rows, stride, dtype=dtype, device=device)[:, :columns]


def make_logits(device):
    generator = torch.Generator().manual_seed(2026)
    logits = torch.randn(BATCH, VOCAB, generator=generator) * 3.0
    logits[:, :100] += 8.0                       # a few likely tokens, as a trained model would have
    input_alignment, _ = kestrune_cuda.get_alignment_requirement()
    tensor = padded(BATCH, VOCAB, torch.bfloat16, input_alignment, device)
    tensor.copy_(logits.to(torch.bfloat16))
    return tensor


def main():
    device = torch.device("cpu") if EMULATED else torch.device("cuda")
    logits = make_logits(device)
    _, output_alignment = kestrune_cuda.get_alignment_requirement()
    index = padded(BATCH, K, torch.int32, output_alignment, device)
    value = padded(BATCH, K, torch.bfloat16, output_alignment, device)

    def call():
        kestrune_cuda.topk(logits, K, None, None, False, True, value, index, None, -1, 0.0, True, False)

    start = time.perf_counter()
    call()
    synchronize()
    first_call_seconds = time.perf_counter() - start

    reference_values, _ = torch.topk(logits.cpu().float(), K, dim=1)
    got_values = value.cpu().float()
    got_index = index.cpu().long()
    same_values = torch.equal(got_values.sort(dim=1, descending=True).values, reference_values)
    index_points_at_value = torch.equal(logits.cpu().float().gather(1, got_index), got_values)
    ascending = bool((got_index[:, 1:] > got_index[:, :-1]).all())

    timer = make_timer()
    warm_microseconds = timer.microseconds(call, 0, WARM_CALLS)
    platform = "emulated device" if EMULATED else torch.cuda.get_device_name()
    print(f"top-{K} of {BATCH} x {VOCAB} bfloat16 logits on the {platform}")
    print(f"  first call: {first_call_seconds * 1e3:.1f} ms wall clock, with the one-time setup (kernel loading, "
          f"attribute calls, tensor maps) and the wait for the result")
    print(f"  warm call: {warm_microseconds:.1f} us, median of {WARM_CALLS} ({timer.label})")
    print(f"  row 0 indices: {got_index[0, :10].tolist()} ...")
    print(f"  values equal torch.topk's: {same_values}; indices point at their values: {index_points_at_value}; "
          f"indices ascending: {ascending}")
    ok = same_values and index_points_at_value and ascending
    print("demo: OK" if ok else "demo: MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
