"""Every argument check of `topk` in its order, with its exact message, and nothing launched when one fails."""
import pytest
import torch

from api_request import make_request, nothing_launched, selected_config
from topk_testing import EMULATED, INPUT_ROW_ALIGNMENT_BYTES, OUTPUT_ROW_ALIGNMENT_BYTES, padded

HOST = torch.device("cpu")
META = torch.device("meta")
OVERLAP = ("unsupported operation: some elements of the input tensor and the written-to tensor refer to a single "
           "memory location. Please clone() the tensor before performing the operation.")
INTERNAL_OVERLAP = ("unsupported operation: more than one element of the written-to tensor refers to a single "
                    "memory location. Please clone() the tensor before performing the operation.")


def request(device, **changes):
    return make_request(device).replace(**changes)


def meta_like(tensor):
    return torch.empty(tensor.shape, dtype=tensor.dtype, device=META)


def every_other_column(rows, cols, dtype, device):
    return padded(rows, 2 * cols, dtype, device, OUTPUT_ROW_ALIGNMENT_BYTES)[:, ::2]


def every_other(count, dtype, device):
    return torch.zeros(2 * count, dtype=dtype, device=device)[::2]


def offset_view(rows, cols, dtype, device, alignment_bytes, offset_bytes):
    """A (rows, cols) view with an aligned row stride whose first element is `offset_bytes` past an allocation; a
    spare row keeps the last row's final 128-byte line inside the storage."""
    itemsize = torch.empty(0, dtype=dtype).element_size()
    shift = offset_bytes // itemsize
    return padded(rows + 1, cols + shift, dtype, device, alignment_bytes)[:rows, shift:]


def input_whose_storage_ends_at_last_element(vocab, device, rows=4):
    pitch = INPUT_ROW_ALIGNMENT_BYTES // 2
    storage = torch.empty((rows - 1) * pitch + vocab, dtype=torch.bfloat16, device=device)
    return storage.as_strided((rows, vocab), (pitch, 1))


def index_and_value_sharing_memory(device, rows=4, topk=16):
    index = torch.empty(rows, topk, dtype=torch.int32, device=device)
    value = index.view(-1).view(torch.bfloat16)[:rows * topk].view(rows, topk)
    return dict(topk=topk, output_index=index, output_value=value)


def index_and_offset_sharing_memory(device, rows=4, topk=8):
    storage = torch.zeros(rows * topk + rows, dtype=torch.int32, device=device)
    return dict(topk=topk, output_index=storage[:rows * topk].view(rows, topk),
                output_idx_offset=storage[rows * topk - 1:rows * topk - 1 + rows])


def padded_index_rows_overlapping(device, rows=4, topk=16):
    """Padded rows (not dense, which the framework's own check gives up on) only 8 elements apart."""
    storage = torch.zeros(rows * 8 + topk, dtype=torch.int32, device=device)
    return dict(output_index=storage.as_strided((rows, topk), (8, 1)))


def padded_outputs_in_one_buffer(device, value_column, rows=4, topk=16):
    """Index in bytes 0-63 of each 128-byte row of one buffer, values from byte 2 * value_column on."""
    buffer = torch.zeros(rows, 32, dtype=torch.int32, device=device)
    values = buffer.view(torch.bfloat16)[:, value_column:value_column + topk]
    return dict(output_index=buffer[:, :topk], output_value=values)


def output_value_is_input(device):
    square = make_request(device, vocab=16, topk=16)
    return square.replace(output_value=square.input)


def float16_request(device, **changes):
    return make_request(device, dtype=torch.float16).replace(**changes)


def wide_topk_request(device, dtype, topk, index_dtype=torch.int32):
    return make_request(device, batch=2, vocab=5000, topk=topk, dtype=dtype, index_dtype=index_dtype)


# Checks that look at no tensor's device: they fail the same way with host tensors in both builds.
BEFORE_PLACEMENT = [
    pytest.param(lambda d: request(d, topk=0), "topk must > 0", id="1-topk-zero"),
    pytest.param(lambda d: request(d, topk=-3), "topk must > 0", id="1-topk-negative"),
    pytest.param(lambda d: request(d, topk=0, sorted_value=True, return_value=False, begin=meta_like(torch.empty(4))),
                 "topk must > 0", id="1-before-everything"),
    pytest.param(lambda d: request(d, sorted_value=True, sorted_index=True, return_value=False),
                 "`return_value` must be enabled when `sorted_value` is True", id="2-before-3"),
    pytest.param(lambda d: request(d, sorted_value=True, sorted_index=True),
                 "`sorted_value` and `sorted_index` cannot be used at the same time", id="3"),
    pytest.param(lambda d: request(d, sorted_value=True), "`sorted_value` is only supported for float32 input", id="4"),
    pytest.param(lambda d: request(d, begin=torch.zeros(4, dtype=torch.int32, device=d)),
                 "`begin` is not supported currently", id="5-valid-begin"),
    pytest.param(lambda d: request(d, begin=meta_like(torch.empty(7))), "`begin` is not supported currently",
                 id="5-any-begin"),
    pytest.param(lambda d: request(d, output_value=None), "`output_value` must not be `None` when `return_value` is True",
                 id="6"),
]

AFTER_PLACEMENT = [
    pytest.param(lambda d: request(d, input=meta_like(make_request(d).input)), "input must be on CUDA", id="7"),
    pytest.param(lambda d: request(d, end=meta_like(make_request(d).end)), "end must be on CUDA", id="8"),
    pytest.param(lambda d: request(d, output_value=meta_like(make_request(d).output_value)),
                 "output_value must be on CUDA", id="9"),
    pytest.param(lambda d: request(d, return_value=False, output_value=meta_like(make_request(d).output_value)),
                 "output_value must be on CUDA", id="9-value-not-returned"),
    pytest.param(lambda d: request(d, output_index=meta_like(make_request(d).output_index)),
                 "output_index must be on CUDA", id="10"),
    pytest.param(lambda d: request(d, output_idx_offset=meta_like(make_request(d).output_idx_offset)),
                 "output_idx_offset must be on CUDA", id="11"),
    pytest.param(lambda d: request(d, input=torch.empty(4, 1000, 1, dtype=torch.bfloat16, device=d)),
                 "input must have shape (batch_size, vocab_size)", id="12-three-dims"),
    pytest.param(lambda d: request(d, end=torch.zeros(5, dtype=torch.int32, device=d)),
                 "end must have shape (batch_size)", id="13"),
    pytest.param(lambda d: request(d, end=torch.zeros(4, 1, dtype=torch.int32, device=d)),
                 "end must have shape (batch_size)", id="13-two-dims"),
    pytest.param(lambda d: request(d, output_value=padded(4, 9, torch.bfloat16, d, OUTPUT_ROW_ALIGNMENT_BYTES)),
                 "output_value must have shape (batch_size, topk)", id="14"),
    pytest.param(lambda d: request(d, return_value=False,
                                   output_value=padded(4, 9, torch.bfloat16, d, OUTPUT_ROW_ALIGNMENT_BYTES)),
                 "output_value must have shape (batch_size, topk)", id="14-value-not-returned"),
    pytest.param(lambda d: request(d, topk=4097), "output_value must have shape (batch_size, topk)", id="14-before-31"),
    pytest.param(lambda d: request(d, output_index=padded(4, 9, torch.int32, d, OUTPUT_ROW_ALIGNMENT_BYTES)),
                 "output_index must have shape (batch_size, topk)", id="15"),
    pytest.param(lambda d: request(d, output_idx_offset=torch.zeros(5, dtype=torch.int32, device=d)),
                 "output_idx_offset must have shape (batch_size)", id="16"),
    pytest.param(lambda d: request(d, end=torch.zeros(4, dtype=torch.int64, device=d)),
                 "end must have dtype at::kInt", id="17"),
    pytest.param(lambda d: request(d, output_value=padded(4, 8, torch.float32, d, OUTPUT_ROW_ALIGNMENT_BYTES)),
                 "output_value must have dtype value_t", id="18"),
    pytest.param(lambda d: request(d, return_value=False,
                                   output_value=padded(4, 8, torch.float32, d, OUTPUT_ROW_ALIGNMENT_BYTES)),
                 "output_value must have dtype value_t", id="18-value-not-returned"),
    pytest.param(lambda d: request(d, output_idx_offset=torch.zeros(4, dtype=torch.int64, device=d)),
                 "output_idx_offset must have dtype at::kInt", id="19"),
    pytest.param(lambda d: request(d, input=padded(4, 2000, torch.bfloat16, d, INPUT_ROW_ALIGNMENT_BYTES)[:, ::2]),
                 "input must have contiguous last dimension", id="20"),
    pytest.param(lambda d: request(d, end=every_other(4, torch.int32, d)), "end must be contiguous", id="21"),
    pytest.param(lambda d: request(d, output_value=every_other_column(4, 8, torch.bfloat16, d)),
                 "output_value must have contiguous last dimension", id="22"),
    pytest.param(lambda d: request(d, output_index=every_other_column(4, 8, torch.int32, d)),
                 "output_index must have contiguous last dimension", id="23"),
    pytest.param(lambda d: request(d, output_idx_offset=every_other(4, torch.int32, d)),
                 "output_idx_offset must be contiguous", id="24"),
    pytest.param(lambda d: request(d, input=torch.empty(4, 1000, dtype=torch.bfloat16, device=d)),
                 "input.stride(0) (currently 1000 numbers) must be a multiple of 1024 Bytes (512 numbers)",
                 id="25-bfloat16"),
    pytest.param(lambda d: make_request(d, vocab=300, dtype=torch.float32).replace(
                     input=torch.empty(4, 300, device=d)),
                 "input.stride(0) (currently 300 numbers) must be a multiple of 1024 Bytes (256 numbers)",
                 id="25-float32"),
    pytest.param(lambda d: request(d, output_index=torch.empty(4, 12, dtype=torch.int32, device=d)[:, :8]),
                 "output_index.stride(0) (currently 12 numbers) must be a multiple of 32 Bytes (8 numbers)",
                 id="26-int32"),
    pytest.param(lambda d: request(d, output_index=torch.empty(4, 10, dtype=torch.int64, device=d)[:, :8]),
                 "output_index.stride(0) (currently 10 numbers) must be a multiple of 32 Bytes (4 numbers)",
                 id="26-int64"),
    pytest.param(lambda d: request(d, output_value=torch.empty(4, 20, dtype=torch.bfloat16, device=d)[:, :8]),
                 "value.stride(0) (currently 20 numbers) must be a multiple of 32 Bytes (16 numbers)", id="27"),
    pytest.param(lambda d: request(d, return_value=False,
                                   output_value=torch.empty(4, 20, dtype=torch.bfloat16, device=d)[:, :8]),
                 "value.stride(0) (currently 20 numbers) must be a multiple of 32 Bytes (16 numbers)",
                 id="27-value-not-returned"),
    # Refusals between the argument checks and the device properties.
    pytest.param(lambda d: request(d, input=offset_view(4, 1000, torch.bfloat16, d, INPUT_ROW_ALIGNMENT_BYTES, 16)),
                 "input.data_ptr() must be a multiple of 32 Bytes", id="input-base-misaligned-values-returned"),
    pytest.param(lambda d: request(d, input=offset_view(4, 1000, torch.bfloat16, d, INPUT_ROW_ALIGNMENT_BYTES, 8)),
                 "input.data_ptr() must be a multiple of 32 Bytes", id="input-base-off-tensor-map-values-returned"),
    pytest.param(lambda d: request(d, return_value=False,
                                   input=offset_view(4, 1000, torch.bfloat16, d, INPUT_ROW_ALIGNMENT_BYTES, 8)),
                 "input.data_ptr() must be a multiple of 16 Bytes", id="input-base-off-tensor-map"),
    pytest.param(lambda d: make_request(d, vocab=300, dtype=torch.float32, return_value=False).replace(
                     input=offset_view(4, 300, torch.float32, d, INPUT_ROW_ALIGNMENT_BYTES, 4)),
                 "input.data_ptr() must be a multiple of 16 Bytes", id="input-base-off-tensor-map-float32"),
    pytest.param(lambda d: request(d, output_value=offset_view(4, 8, torch.bfloat16, d, OUTPUT_ROW_ALIGNMENT_BYTES, 16)),
                 "output_value.data_ptr() must be a multiple of 32 Bytes", id="output-value-base-misaligned"),
    pytest.param(lambda d: request(d, output_index=offset_view(4, 8, torch.int32, d, OUTPUT_ROW_ALIGNMENT_BYTES, 4)),
                 "output_index.data_ptr() must be a multiple of 32 Bytes", id="output-index-base-misaligned"),
    pytest.param(lambda d: request(d, output_index=torch.empty(1, 8, dtype=torch.int32, device=d).expand(4, 8)),
                 INTERNAL_OVERLAP, id="output-index-rows-share-memory"),
    pytest.param(lambda d: request(d, **index_and_value_sharing_memory(d)), OVERLAP, id="outputs-share-memory"),
    pytest.param(lambda d: request(d, **index_and_offset_sharing_memory(d)), OVERLAP,
                 id="output-index-shares-offsets"),
    pytest.param(output_value_is_input, OVERLAP, id="output-value-is-input"),
    pytest.param(lambda d: make_request(d, topk=16).replace(**padded_index_rows_overlapping(d)), INTERNAL_OVERLAP,
                 id="padded-output-index-rows-overlap"),
    pytest.param(lambda d: make_request(d, topk=16).replace(**padded_outputs_in_one_buffer(d, value_column=16)), OVERLAP,
                 id="padded-outputs-overlap-in-one-buffer"),
    pytest.param(lambda d: request(d, input=input_whose_storage_ends_at_last_element(1000, d)),
                 "input storage must hold 5120 bytes from the first element, since rows are read in whole 128-byte "
                 "lines, but it holds 5072", id="input-storage-ends-inside-last-line"),
    pytest.param(lambda d: request(d, output_index=torch.empty(4, 13, dtype=torch.int32, device=d)[:, 1:9]),
                 "output_index.stride(0) (currently 13 numbers) must be a multiple of 32 Bytes (8 numbers)",
                 id="26-before-base-alignment"),
    pytest.param(lambda d: float16_request(d, output_index=offset_view(4, 8, torch.int32, d, OUTPUT_ROW_ALIGNMENT_BYTES, 4)),
                 "output_index.data_ptr() must be a multiple of 32 Bytes", id="base-alignment-before-29"),
    # Checks made while the configuration is chosen.
    pytest.param(lambda d: float16_request(d), "input dtype must be bfloat16 or float32", id="29"),
    pytest.param(lambda d: float16_request(d, sorted_value=True), "input dtype must be bfloat16 or float32",
                 id="29-after-4"),
    pytest.param(lambda d: make_request(d, batch=1, vocab=2 ** 23, end=False),
                 "vocab_size must be < 2^23 for bfloat16 input", id="30-bfloat16"),
    pytest.param(lambda d: make_request(d, batch=1, vocab=2 ** 23, dtype=torch.float32, end=False),
                 "vocab_size must be < 2^23 for float32 input", id="30-float32"),
    pytest.param(lambda d: wide_topk_request(d, torch.bfloat16, 4097), "topk must be <= 4096", id="31-bfloat16"),
    pytest.param(lambda d: wide_topk_request(d, torch.float32, 4097), "topk must be <= 4096", id="31-float32"),
    pytest.param(lambda d: wide_topk_request(d, torch.bfloat16, 4097, torch.int16), "topk must be <= 4096",
                 id="31-before-32"),
    pytest.param(lambda d: make_request(d, index_dtype=torch.int16), "Unsupported integer dtype: Short", id="32"),
    pytest.param(lambda d: make_request(d, dtype=torch.float32, index_dtype=torch.uint8),
                 "Unsupported integer dtype: Byte", id="32-float32"),
]


def assert_refused(request, message):
    with pytest.raises(RuntimeError) as raised:
        request.call()
    assert str(raised.value) == message
    assert nothing_launched()


@pytest.mark.skipif(EMULATED, reason="host tensors are the device tensors of the emulated build")
@pytest.mark.parametrize("build, message", BEFORE_PLACEMENT)
def test_checks_before_placement_refuse_host_tensors_too(build, message):
    assert_refused(build(HOST), message)


@pytest.mark.device
@pytest.mark.parametrize("build, message", BEFORE_PLACEMENT + AFTER_PLACEMENT)
def test_refused_with_its_message_and_nothing_launched(build, message, device):
    assert_refused(build(device), message)


@pytest.mark.skipif(EMULATED, reason="host tensors are the device tensors of the emulated build")
def test_host_input_is_not_on_cuda():
    assert_refused(make_request(HOST), "input must be on CUDA")


def test_one_dimensional_input_fails_in_the_size_query_before_any_check():
    with pytest.raises(IndexError, match="Dimension out of range"):
        request(HOST, topk=0, input=torch.empty(1000, dtype=torch.bfloat16)).call()


@pytest.mark.device
@pytest.mark.skipif(EMULATED or torch.cuda.device_count() < 2, reason="needs two GPUs")
def test_tensor_on_another_device_is_refused():
    torch.cuda.set_device(0)
    other = torch.device("cuda", 1)
    assert_refused(make_request(torch.device("cuda", 0)).replace(output_index=make_request(other).output_index),
                   "output_index must be on the current CUDA device")


def storage_exactly_to_last_line(d):
    return make_request(d, vocab=1024).replace(input=input_whose_storage_ends_at_last_element(1024, d))


def short_storage_but_no_long_row(d):
    return make_request(d, vocab=1000, topk=1000).replace(input=input_whose_storage_ends_at_last_element(1000, d))


def single_column_with_any_last_stride(d):
    storage = torch.empty(4 * 512, dtype=torch.bfloat16, device=d)
    return make_request(d, vocab=1, topk=2).replace(input=storage.as_strided((4, 1), (512, 7)))


ACCEPTED = [
    pytest.param(lambda d: make_request(d, vocab=100, topk=300), id="topk-above-vocab"),
    pytest.param(lambda d: make_request(d, topk=4096, vocab=5000, batch=2), id="topk-4096"),
    pytest.param(lambda d: make_request(d, batch=1, vocab=2 ** 23 - 1, end=False), id="vocab-just-below-2^23"),
    pytest.param(lambda d: request(d, input=torch.empty(4, 1536, dtype=torch.bfloat16, device=d)[:, :1000]),
                 id="input-row-stride-1536"),
    pytest.param(single_column_with_any_last_stride, id="single-column-any-last-stride"),
    pytest.param(lambda d: request(d, return_value=False,
                                   input=offset_view(4, 1000, torch.bfloat16, d, INPUT_ROW_ALIGNMENT_BYTES, 16)),
                 id="input-base-16-byte-aligned-values-not-read"),
    pytest.param(lambda d: request(d, return_value=False,
                                   output_value=offset_view(4, 8, torch.bfloat16, d, OUTPUT_ROW_ALIGNMENT_BYTES, 16)),
                 id="unwritten-output-value-misaligned"),
    pytest.param(storage_exactly_to_last_line, id="storage-ends-with-last-line"),
    pytest.param(lambda d: make_request(d, topk=16).replace(**padded_outputs_in_one_buffer(d, value_column=32)),
                 id="padded-outputs-side-by-side-in-one-buffer"),
    pytest.param(short_storage_but_no_long_row, id="storage-short-but-every-row-trivial"),
    pytest.param(lambda d: request(d, idx_oob_fill_value=2 ** 31 - 1, value_oob_fill_value=float("nan"),
                                   abort_when_nan_found=True), id="any-fill-values"),
    pytest.param(lambda d: request(d, idx_oob_fill_value=-2 ** 31, value_oob_fill_value=float("-inf")),
                 id="any-fill-values-negative"),
]


@pytest.mark.device
@pytest.mark.emulator
@pytest.mark.parametrize("build", ACCEPTED)
def test_accepted_request_reaches_a_configuration(build, device):
    assert selected_config(build(device))["T"] == "__nv_bfloat16"
