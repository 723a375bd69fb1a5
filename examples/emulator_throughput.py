"""Throughput of the emulated kernels (input elements per second) for a few request shapes.

The emulated device runs every CUDA thread as a fiber on the CPU; the figures say how large a test may be, not
how fast the GPU is.
"""
import time

import torch

import kestrune_cuda
import kestrune_emu

# (rows, columns, topk): logits of a small batch, wide rows, many short rows.
SHAPES = ((8, 32000, 50), (2, 262144, 1024), (64, 4096, 512))
REPEATS = 3


def padded(rows, columns, dtype, alignment_bytes):
    per_row = alignment_bytes // torch.tensor([], dtype=dtype).element_size()
    stride = -(-columns // per_row) * per_row
    return torch.empty(rows, stride, dtype=dtype)[:, :columns]


def seconds_per_call(rows, columns, k):
    input_alignment, output_alignment = kestrune_cuda.get_alignment_requirement()
    logits = padded(rows, columns, torch.bfloat16, input_alignment)
    logits.copy_(torch.randn(rows, columns, generator=torch.Generator().manual_seed(1)).to(torch.bfloat16))
    index = padded(rows, k, torch.int32, output_alignment)
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        kestrune_cuda.topk(logits, k, None, None, False, False, None, index, None, -1, 0.0, False, True)
        kestrune_emu.synchronize()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    print(f"{'rows':>5} {'columns':>8} {'topk':>5} {'seconds':>8} {'elements/s':>12}")
    for rows, columns, k in SHAPES:
        seconds = seconds_per_call(rows, columns, k)
        print(f"{rows:>5} {columns:>8} {k:>5} {seconds:>8.3f} {rows * columns / seconds:>12.3e}")


if __name__ == "__main__":
    main()
