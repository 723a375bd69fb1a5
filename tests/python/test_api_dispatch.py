"""The dispatch rule at each of its boundaries, read from the configuration that a request runs."""
import json
import pathlib
import re

import pytest
import torch

from api_request import config, launcher_attribute_calls, make_request, nothing_launched, selected_config
from topk_testing import EMULATED, json_from_a_fresh_process

if EMULATED:
    import kestrune_emu

pytestmark = [pytest.mark.device, pytest.mark.emulator]

# Size tuples: MAX_TOPK, NUM_THREADS, TARGET_OCCUPANCY, B, B2, NUM_TMA_STAGES, SEG_SIZE, CLUSTER_SIZE.
N1 = (512, 512, 1, 8192, 4096, 5, 512, 1)
N2 = (512, 256, 2, 4096, 4096, 4, 512, 1)
N3 = (1024, 512, 1, 8192, 4096, 5, 512, 1)
N4 = (1024, 256, 2, 4096, 4096, 3, 512, 1)
N5 = (4096, 512, 1, 8192, 4096, 3, 512, 1)
C = (1024, 256, 1, 4096, 4096, 16, 512, 16)
F1 = (512, 512, 1, 8192, 4096, 3, 512, 1)
F2 = (1024, 512, 1, 8192, 4096, 3, 512, 1)
F3 = (4096, 256, 1, 4096, 4096, 3, 512, 1)

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLUSTER_VOCAB = 524288
MAX_DYNAMIC_SHARED_MEMORY = 8  # cudaFuncAttributeMaxDynamicSharedMemorySize
NON_PORTABLE_CLUSTER_SIZE_ALLOWED = 14  # cudaFuncAttributeNonPortableClusterSizeAllowed
BUDGET_CHECK = re.compile(
    r"Assertion error \(cuda_kernels/v3/instantiations/\.\./topk_select\.cu:\d+\): Assertion "
    r"`smem_size \* Kernel::TARGET_OCCUPANCY <= args\.shared_memory_size_per_sm` failed "
    r"\(cuda_kernels/v3/instantiations/\.\./topk_select\.cu:\d+\)")
TENSOR_MAP_REFUSED = re.compile(r"Assertion error \(.*\): Assertion `false` failed")


def bf16(device, batch=1, vocab=1000, topk=8, **options):
    return make_request(device, batch=batch, vocab=vocab, topk=topk, end=False, offset=False, **options)


def fp32(device, batch=1, vocab=1000, topk=8, **options):
    return bf16(device, batch, vocab, topk, dtype=torch.float32, **options)


def expect(sizes, value_type="__nv_bfloat16", index_type="int", flags=(False, False, True)):
    return config(value_type, index_type, *flags, *sizes)


@pytest.mark.parametrize("topk, sizes", [(1, N1), (512, N1), (513, N3), (1024, N3), (1025, N5), (4096, N5)])
def test_bf16_topk_bands(device, topk, sizes):
    assert selected_config(bf16(device, vocab=5000, topk=topk)) == expect(sizes)


@pytest.mark.parametrize("num_sm", [148, 5])
@pytest.mark.parametrize("topk, one_wave, more_waves", [(8, N1, N2), (600, N3, N4), (2000, N5, N5)])
def test_bf16_waves_follow_the_multiprocessor_count(device, num_sm, topk, one_wave, more_waves):
    kestrune_emu.set_device_properties(multiProcessorCount=num_sm)
    assert selected_config(bf16(device, batch=num_sm, vocab=2500, topk=topk)) == expect(one_wave)
    assert selected_config(bf16(device, batch=num_sm + 1, vocab=2500, topk=topk)) == expect(more_waves)


@pytest.mark.parametrize("batch, topk, vocab, sizes", [
    (6, 1024, CLUSTER_VOCAB, C),
    (1, 1, CLUSTER_VOCAB, C),
    (7, 1024, CLUSTER_VOCAB, N3),
    (6, 1025, CLUSTER_VOCAB, N5),
    (6, 1024, CLUSTER_VOCAB - 1, N3),
])
def test_bf16_cluster_boundaries(device, batch, topk, vocab, sizes):
    assert selected_config(bf16(device, batch=batch, vocab=vocab, topk=topk)) == expect(sizes)


def test_empty_batch_of_wide_rows_still_goes_to_the_cluster(device):
    with pytest.raises(RuntimeError, match=TENSOR_MAP_REFUSED):
        bf16(device, batch=0, vocab=CLUSTER_VOCAB, topk=8).call()
    assert nothing_launched()
    # Only the cluster launcher allows a non-portable cluster size, right after its shared-memory limit.
    assert launcher_attribute_calls() == [(MAX_DYNAMIC_SHARED_MEMORY, 216064), (NON_PORTABLE_CLUSTER_SIZE_ALLOWED, 1)]


@pytest.mark.parametrize("topk, smem_size", [(8, 109568), (600, 109568), (2000, 216064)])
def test_empty_batch_is_not_one_wave_and_fails_at_the_tensor_map(device, topk, smem_size):
    with pytest.raises(RuntimeError, match=TENSOR_MAP_REFUSED):
        bf16(device, batch=0, vocab=2500, topk=topk).call()
    assert nothing_launched()
    # The launcher sets its shared memory before the tensor map fails: 109568 bytes is N2 or N4, not one-wave N1 or N3.
    attribute_calls = [call for call in kestrune_emu.call_log() if call["function"] == "cudaFuncSetAttribute"]
    assert [(call["attribute"], call["value"]) for call in attribute_calls] == [(MAX_DYNAMIC_SHARED_MEMORY, smem_size)]


@pytest.mark.parametrize("build, sizes", [(bf16, N1), (lambda d, **o: bf16(d, vocab=CLUSTER_VOCAB, **o), C),
                                          (fp32, F1)])
@pytest.mark.parametrize("index_dtype, index_type", [(torch.int32, "int"), (torch.int64, "long")])
@pytest.mark.parametrize("sorted_index", [False, True])
@pytest.mark.parametrize("return_value", [False, True])
def test_index_type_and_flags_select_their_configuration(device, build, sizes, index_dtype, index_type, sorted_index,
                                                         return_value):
    request = build(device, index_dtype=index_dtype, sorted_index=sorted_index, return_value=return_value)
    value_type = "float" if request.input.dtype == torch.float32 else "__nv_bfloat16"
    assert selected_config(request) == expect(sizes, value_type, index_type, (False, sorted_index, return_value))


def test_output_value_given_without_return_value_selects_no_value_output(device):
    request = bf16(device).replace(return_value=False)
    assert request.output_value is not None
    assert selected_config(request) == expect(N1, flags=(False, False, False))


@pytest.mark.parametrize("topk, sizes", [(1, F1), (512, F1), (513, F2), (1024, F2), (1025, F3), (4096, F3)])
def test_fp32_topk_bands(device, topk, sizes):
    assert selected_config(fp32(device, vocab=5000, topk=topk)) == expect(sizes, "float")


@pytest.mark.parametrize("batch, vocab", [(1, 2 ** 20), (149, 1000), (6, CLUSTER_VOCAB)])
def test_fp32_ignores_batch_and_row_length(device, batch, vocab):
    assert selected_config(fp32(device, batch=batch, vocab=vocab, topk=100)) == expect(F1, "float")


@pytest.mark.parametrize("index_dtype, index_type", [(torch.int32, "int"), (torch.int64, "long")])
def test_fp32_sorted_value(device, index_dtype, index_type):
    request = fp32(device, topk=2000, vocab=5000, index_dtype=index_dtype, sorted_value=True)
    assert selected_config(request) == expect(F3, "float", index_type, (True, False, True))


def unit_name(config):
    """The name of the translation unit that instantiates `config`, found by its text."""
    spelled = ", ".join(str(value).lower() if isinstance(value, bool) else str(value) for value in config.values())
    [unit] = [unit for unit in ROOT.glob("cuda_kernels/*/instantiations/*.cu")
              if f"TopkSelectConfig<{spelled}>" in unit.read_text()]
    return unit.stem


# A build of a subset of the configurations (KESTRUNE_CONFIG_FILTER) refuses a request for one it left out by the
# name of that configuration's translation unit.
@pytest.mark.parametrize("request_of, expected", [
    (lambda d: bf16(d), expect(N1)),
    (lambda d: bf16(d, topk=2000, sorted_index=True), expect(N5, flags=(False, True, True))),
    (lambda d: bf16(d, vocab=CLUSTER_VOCAB, index_dtype=torch.int64), expect(C, index_type="long")),
    (lambda d: fp32(d), expect(F1, "float")),
    (lambda d: fp32(d, topk=2000, sorted_value=True), expect(F3, "float", flags=(True, False, True))),
])
def test_request_runs_its_configuration_or_is_refused_by_its_name(device, request_of, expected):
    try:
        launched = selected_config(request_of(device))
    except RuntimeError as error:
        assert str(error) == (f"kernel configuration {unit_name(expected)} is not in this build "
                              "(KESTRUNE_CONFIG_FILTER left it out)")
    else:
        assert launched == expected


def test_launch_has_a_block_per_row_on_the_current_stream(device):
    bf16(device, batch=5).call()
    launch = kestrune_emu.last_launch()
    assert (launch["grid"], launch["block"], launch["stream"]) == ((5, 1, 1), (512, 1, 1), 0)


# The budget is the opt-in shared memory per block: the per-multiprocessor figure (233472 by default) would pass.
@pytest.mark.parametrize("topk, batch, refused", [(8, 149, True), (600, 149, True), (8, 1, False), (600, 1, False),
                                                  (2000, 149, False)])
def test_opt_in_shared_memory_below_two_blocks_refuses_the_two_block_tuples(device, topk, batch, refused):
    kestrune_emu.set_device_properties(sharedMemPerBlockOptin=219135)
    request = bf16(device, batch=batch, vocab=2500, topk=topk)
    if refused:
        with pytest.raises(RuntimeError, match=BUDGET_CHECK):
            request.call()
        assert nothing_launched()
    else:
        request.call()
        assert not nothing_launched()


# A fresh process, since the answer of the cluster occupancy query is kept per device and configuration for the
# process's lifetime: GPC layout as JSON (null: the default), then it prints what its three cluster-sized requests
# ran, how often the query was asked and whether every result matched torch.topk.
FRESH_PROCESS_REQUESTS = """
import json, sys
import torch
import kestrune_emu
from api_request import launched_config, make_request

gpcs = json.loads(sys.argv[1])
if gpcs is not None:
    kestrune_emu.set_gpc_multiprocessors(gpcs)
torch.manual_seed(0)
configs, correct = [], True
for index_dtype in (torch.int32, torch.int32, torch.int64):
    request = make_request(torch.device("cpu"), batch=1, vocab=2 ** 19, topk=8, index_dtype=index_dtype, end=False,
                           offset=False)
    request.input.copy_(torch.randn(1, 2 ** 19).to(torch.bfloat16))
    request.call()
    kestrune_emu.synchronize()
    configs.append(launched_config())
    selected = request.input.gather(1, request.output_index.long()).sort(dim=1).values
    correct &= torch.equal(selected, torch.topk(request.input, 8).values.sort(dim=1).values)
    correct &= torch.equal(selected, request.output_value.sort(dim=1).values)
queries = sum(call["function"] == "cudaOccupancyMaxActiveClusters" for call in kestrune_emu.call_log())
print(json.dumps({"configs": configs, "queries": queries, "correct": correct}))
"""


# Sixteen blocks of 216064 bytes need sixteen multiprocessors of one GPC; with fifteen no cluster fits and the rows
# run in the single-block configuration that the rule picks for them without the cluster test (one wave: N1).
@pytest.mark.parametrize("gpcs, sizes", [(None, C), ([15] * 8, N1)], ids=["cluster-fits", "no-cluster-fits"])
def test_cluster_requests_run_in_a_cluster_only_where_one_fits(gpcs, sizes):
    outcome = json_from_a_fresh_process(FRESH_PROCESS_REQUESTS, json.dumps(gpcs))
    assert outcome["configs"] == [expect(sizes), expect(sizes), expect(sizes, index_type="long")]
    assert outcome["queries"] == 2, "asked once per configuration, not once per request"
    assert outcome["correct"]
