"""Building valid `kestrune_cuda.topk` requests for the API tests, and reading what they launched."""
import dataclasses

import torch

import kestrune_cuda
from topk_testing import EMULATED, INPUT_ROW_ALIGNMENT_BYTES, OUTPUT_ROW_ALIGNMENT_BYTES, padded

if EMULATED:
    import kestrune_emu


@dataclasses.dataclass
class Request:
    """The thirteen arguments of `topk`, in order."""
    input: torch.Tensor
    topk: int
    begin: object
    end: object
    sorted_value: bool
    sorted_index: bool
    output_value: object
    output_index: torch.Tensor
    output_idx_offset: object
    idx_oob_fill_value: int
    value_oob_fill_value: float
    return_value: bool
    abort_when_nan_found: bool

    def arguments(self):
        return tuple(getattr(self, field.name) for field in dataclasses.fields(self))

    def call(self):
        kestrune_cuda.topk(*self.arguments())

    def replace(self, **changes):
        return dataclasses.replace(self, **changes)


def make_request(device, batch=4, vocab=1000, topk=8, dtype=torch.bfloat16, index_dtype=torch.int32,
                 return_value=True, end=True, offset=True, sorted_index=False, sorted_value=False, input=None):
    """A request that passes every argument check; outputs and input padded to the row-stride alignments."""
    if input is None:
        input = padded(batch, vocab, dtype, device, INPUT_ROW_ALIGNMENT_BYTES)
    return Request(
        input=input, topk=topk, begin=None,
        end=torch.full((batch,), vocab, dtype=torch.int32, device=device) if end else None,
        sorted_value=sorted_value, sorted_index=sorted_index,
        output_value=padded(batch, topk, dtype, device, OUTPUT_ROW_ALIGNMENT_BYTES) if return_value else None,
        output_index=padded(batch, topk, index_dtype, device, OUTPUT_ROW_ALIGNMENT_BYTES),
        output_idx_offset=torch.zeros(batch, dtype=torch.int32, device=device) if offset else None,
        idx_oob_fill_value=-1, value_oob_fill_value=0.0, return_value=return_value, abort_when_nan_found=False)


CONFIG_PARAMETERS = ("T", "IdxT", "sorted_value", "sorted_index", "return_value", "MAX_TOPK", "NUM_THREADS",
                     "TARGET_OCCUPANCY", "B", "B2", "NUM_TMA_STAGES", "SEG_SIZE", "CLUSTER_SIZE")


def config(*values):
    """The thirteen configuration parameters by name; types as C++ spells them, flags as bools, sizes as ints."""
    return dict(zip(CONFIG_PARAMETERS, values))


def selected_config(request):
    """The configuration that `request` runs, read from the launch."""
    request.call()
    return launched_config()


# The compiler's spelling of a type in a kernel name, where it differs from the source's.
SOURCE_SPELLING = {"long int": "long"}


def launched_config():
    launch = kestrune_emu.last_launch()
    assert launch is not None, "nothing was launched"
    launched = {name: launch["config"][name] for name in CONFIG_PARAMETERS}
    launched["IdxT"] = SOURCE_SPELLING.get(launched["IdxT"], launched["IdxT"])
    return launched


def nothing_launched():
    """True when the platform's launch log is empty since the last reset (always true where it cannot tell)."""
    return not EMULATED or not kestrune_emu.launches()


def launcher_attribute_calls():
    """(attribute, value) of the kernel attribute calls since the last cluster occupancy query: the first cluster
    request of a process, which asks that query, sets the cluster kernel's attributes before its launcher does."""
    calls = kestrune_emu.call_log()
    queries = [i for i, call in enumerate(calls) if call["function"] == "cudaOccupancyMaxActiveClusters"]
    since = queries[-1] + 1 if queries else 0
    return [(call["attribute"], call["value"]) for call in calls[since:] if call["function"] == "cudaFuncSetAttribute"]
