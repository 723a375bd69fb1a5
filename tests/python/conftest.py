"""Runs the same tests against the emulated build (CPU tensors stand for device tensors) or the real build; the run's
policy (device skips, time limits, hung families, trapping tests, a fresh device) is the plugin run_policy."""
import re

import pytest
import torch

from topk_testing import EMULATED, synchronize

# What a build of a subset of the configurations (KESTRUNE_CONFIG_FILTER) says of a request for one it left out.
NOT_BUILT = re.compile(r"kernel configuration \w+ is not in this build")


def left_out_configuration(error):
    """The not-built refusal behind `error` (also behind a pytest.raises that did not match it), if any."""
    while error is not None:
        if match := NOT_BUILT.search(str(error)):
            return match.group(0)
        error = error.__cause__ or error.__context__
    return None


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    """In a build of a subset of the configurations, a test that reaches one left out is skipped, naming it."""
    try:
        return (yield)
    except Exception as error:
        reason = left_out_configuration(error)
        if reason is None:
            raise
        pytest.skip(reason)


@pytest.fixture
def device():
    """Where tensors for the kernels live: host memory on the emulated device."""
    return torch.device("cpu") if EMULATED else torch.device("cuda")


# Schedules that must not change a kernel's output: fiber order, async completion order, shared-memory poison
# and the lane that elect.sync picks.
DETERMINISM_SCHEDULES = (
    {"schedule": 1, "completion": 1, "poison": 1, "elected_lane": 0},
    {"schedule": 7, "completion": 3, "poison": 11, "elected_lane": 31},
    {"schedule": 1234567, "completion": 99, "poison": 5, "elected_lane": 13},
)


@pytest.fixture
def deterministic():
    """deterministic(run) calls run() under several schedules (once on a GPU) and asserts that the tensors it
    returns are bit-identical every time; it returns the first result."""
    def check(run):
        if not EMULATED:
            result = run()
            synchronize()
            return result
        import kestrune_emu
        results = []
        try:
            for schedule in DETERMINISM_SCHEDULES:
                kestrune_emu.set_seeds(schedule=schedule["schedule"], completion=schedule["completion"],
                                       poison=schedule["poison"])
                kestrune_emu.set_engine_options(elected_lane=schedule["elected_lane"])
                outputs = run()
                synchronize()
                results.append([output.clone() for output in outputs])
        finally:
            kestrune_emu.reset()
        for schedule, outputs in zip(DETERMINISM_SCHEDULES[1:], results[1:]):
            for first, other in zip(results[0], outputs):
                assert torch.equal(first.view(torch.uint8), other.view(torch.uint8)), f"output differs under {schedule}"
        return results[0]
    return check
