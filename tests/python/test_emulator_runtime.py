"""The test module kestrune_emu: controls of the emulated device, seen from Python and from the runtime itself."""
import ctypes
import importlib
import os
import subprocess
import sys

import pytest
import torch

from api_request import make_request
from launched_kernels import cuda_runtime

pytestmark = pytest.mark.emulator

SYMBOL_NOT_FOUND = 1
VERSION_NOT_SUFFICIENT = 2
INSUFFICIENT_DRIVER = 35


@pytest.fixture
def emu():
    module = importlib.import_module("kestrune_emu")
    module.reset()
    yield module
    module.reset()


@pytest.fixture
def runtime(emu):
    """The emulated CUDA runtime as the product calls it: the library the module is linked with."""
    library = cuda_runtime()
    library.cudaGetDriverEntryPointByVersion.argtypes = [
        ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_uint, ctypes.c_ulonglong,
        ctypes.POINTER(ctypes.c_int)]
    library.cudaDeviceGetAttribute.argtypes = [ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_int]
    return library


def look_up_encoder(runtime):
    function = ctypes.c_void_p()
    query = ctypes.c_int(-1)
    status = runtime.cudaGetDriverEntryPointByVersion(b"cuTensorMapEncodeTiled", ctypes.byref(function), 12000, 0,
                                                      ctypes.byref(query))
    return status, query.value, function.value


def device_attribute(runtime, attribute):
    value = ctypes.c_int()
    assert runtime.cudaDeviceGetAttribute(ctypes.byref(value), attribute, 0) == 0
    return value.value


MULTIPROCESSOR_COUNT = 16
MAX_SHARED_MEMORY_PER_BLOCK_OPTIN = 97


def test_default_properties_are_an_sm100_part(emu):
    properties = emu.device_properties()
    assert properties["name"] == "kestrune emulated sm_100"
    assert (properties["major"], properties["minor"]) == (10, 0)
    assert properties["multiProcessorCount"] == 148
    assert properties["sharedMemPerBlockOptin"] == 232448
    assert properties["sharedMemPerMultiprocessor"] == 233472
    assert properties["reservedSharedMemPerBlock"] == 1024
    assert properties["maxThreadsDim"] == (1024, 1024, 64)


def test_set_properties_reach_the_runtime_the_product_calls(emu, runtime):
    emu.set_device_properties(sharedMemPerBlockOptin=219135, multiProcessorCount=2)
    assert device_attribute(runtime, MAX_SHARED_MEMORY_PER_BLOCK_OPTIN) == 219135
    assert device_attribute(runtime, MULTIPROCESSOR_COUNT) == 2
    emu.reset()
    assert device_attribute(runtime, MAX_SHARED_MEMORY_PER_BLOCK_OPTIN) == 232448


def test_unknown_property_is_refused_and_changes_nothing(emu):
    with pytest.raises(KeyError):
        emu.set_device_properties(multiProcessorCount=3, sharedMemPerSomething=1)
    assert emu.device_properties()["multiProcessorCount"] == 148


@pytest.mark.parametrize("inject, expected", [
    (lambda emu: emu.inject_entry_point_status(INSUFFICIENT_DRIVER), (INSUFFICIENT_DRIVER, -1)),
    (lambda emu: emu.inject_entry_point_query(SYMBOL_NOT_FOUND), (0, SYMBOL_NOT_FOUND)),
    (lambda emu: emu.inject_entry_point_query(VERSION_NOT_SUFFICIENT), (0, VERSION_NOT_SUFFICIENT)),
])
def test_injected_lookup_failures_fire_once(emu, runtime, inject, expected):
    inject(emu)
    status, query, function = look_up_encoder(runtime)
    assert (status, query) == expected
    assert function is None
    assert look_up_encoder(runtime)[:2] == (0, 0)


def test_call_log_records_calls_with_arguments_until_cleared(emu, runtime):
    emu.inject_entry_point_status(INSUFFICIENT_DRIVER)
    look_up_encoder(runtime)
    assert runtime.cudaGetLastError() == INSUFFICIENT_DRIVER
    log = emu.call_log()
    assert [call["function"] for call in log] == ["cudaGetDriverEntryPointByVersion", "cudaGetLastError"]
    assert (log[0]["symbol"], log[0]["value"], log[0]["status"]) == ("cuTensorMapEncodeTiled", 12000, 35)
    emu.clear_log()
    assert emu.call_log() == []


def test_no_work_means_nothing_to_report(emu):
    # torch has loaded the real libcudart into the global scope; the module's calls must still reach the emulator.
    emu.synchronize()
    assert emu.last_launch() is None
    assert emu.launches() == []
    assert emu.sticky_fault_report() is None


def test_seeds_and_options_reset_to_defaults(emu):
    defaults = emu.engine_options()
    emu.set_seeds(schedule=7, poison=9)
    emu.set_engine_options(elected_lane=31, check_races=False, completion_schedule="late")
    changed = emu.engine_options()
    assert (changed["schedule_seed"], changed["completion_seed"], changed["poison_seed"]) == (
        7, defaults["completion_seed"], 9)
    assert (changed["elected_lane"], changed["check_races"], changed["completion_schedule"]) == (31, False, "late")
    with pytest.raises(KeyError):
        emu.set_engine_options(no_such_option=1)
    with pytest.raises(ValueError):
        emu.set_engine_options(completion_schedule="soon")
    emu.reset()
    assert emu.engine_options() == defaults


def test_eager_mode_is_a_switch_reset_turns_off(emu):
    assert not emu.eager()
    emu.set_eager(True)
    assert emu.eager()
    emu.reset()
    assert not emu.eager()


def test_error_texts_are_the_runtimes(emu):
    assert emu.error_string(719) == "unspecified launch failure"
    assert emu.error_string(912) == "a kernel launch error has occurred due to cluster misconfiguration"


def test_logs_keep_a_recent_window_and_exact_counts(emu, runtime):
    calls = 1500
    for _ in range(calls):
        runtime.cudaGetLastError()
    log = emu.call_log()
    assert 0 < len(log) < calls
    assert all(call["function"] == "cudaGetLastError" for call in log)
    assert emu.log_counts() == {"calls": calls, "launches": 0, "completed": 0, "faulted": 0, "dropped": 0}


# Freed storages are returned to the system at once; a kernel writing into one would crash the interpreter,
# so the run happens in a child process.
FREE_OUTPUTS_BEFORE_THE_RUN = """
import gc, torch, kestrune_cuda, kestrune_emu
from api_request import make_request
request = make_request(torch.device("cpu"), batch=64, vocab=4096, topk=1024)
request.call()
del request
gc.collect()
kestrune_emu.synchronize()
assert kestrune_emu.last_launch()["state"] == "completed"
"""


def test_a_queued_launch_keeps_its_tensors_alive_until_it_runs():
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    child = subprocess.run([sys.executable, "-c", FREE_OUTPUTS_BEFORE_THE_RUN], env=environment,
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr


@pytest.mark.parametrize("tensor", ["input", "end", "output_index"])
def test_a_host_write_between_topk_and_its_run_is_reported(emu, tensor):
    request = make_request(torch.device("cpu"))
    request.call()
    getattr(request, tensor)[0, ...].fill_(3)
    with pytest.raises(RuntimeError, match="unspecified launch failure"):
        emu.synchronize()
    report = emu.sticky_fault_report()
    assert "memory that a queued launch uses changed between the launch and its run" in report
    assert emu.last_launch()["state"] == "faulted"


def test_writes_after_the_run_and_before_the_next_launch_are_the_callers_own(emu):
    request = make_request(torch.device("cpu"))
    request.call()
    emu.synchronize()
    request.input[:, :3].fill_(1)
    request.end.fill_(3)
    request.call()
    emu.synchronize()
    assert [sorted(i for i in row if i >= 0) for row in request.output_index.tolist()] == [[0, 1, 2]] * 4
