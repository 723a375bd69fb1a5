"""Top-k over a batch of language-model logits with kestrune_cuda, checked against torch.topk on the CPU.

Runs on a Blackwell GPU with the real build, otherwise on the emulated device (host tensors stand for device ones).
"""
import os
import time

import torch

import kestrune_cuda

BATCH, VOCAB, K = 8, 32000, 50
EMULATED = os.environ.get("KESTRUNE_BUILD", "emulated") == "emulated"


def synchronize():
    if EMULATED:
        import kestrune_emu
        kestrune_emu.synchronize()
    else:
        torch.cuda.synchronize()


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

    start = time.perf_counter()
    kestrune_cuda.topk(logits, K, None, None, False, True, value, index, None, -1, 0.0, True, False)
    synchronize()
    seconds = time.perf_counter() - start

    reference_values, _ = torch.topk(logits.cpu().float(), K, dim=1)
    got_values = value.cpu().float()
    got_index = index.cpu().long()
    same_values = torch.equal(got_values.sort(dim=1, descending=True).values, reference_values)
    index_points_at_value = torch.equal(logits.cpu().float().gather(1, got_index), got_values)
    ascending = bool((got_index[:, 1:] > got_index[:, :-1]).all())
    platform = "emulated device" if EMULATED else torch.cuda.get_device_name()
    print(f"top-{K} of {BATCH} x {VOCAB} bfloat16 logits on the {platform}: {seconds * 1e3:.1f} ms")
    print(f"  row 0 indices: {got_index[0, :10].tolist()} ...")
    print(f"  values equal torch.topk's: {same_values}; indices point at their values: {index_points_at_value}; "
          f"indices ascending: {ascending}")
    ok = same_values and index_points_at_value and ascending
    print("demo: OK" if ok else "demo: MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
