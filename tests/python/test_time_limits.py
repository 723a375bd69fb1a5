"""No test can stall a run or leave it without a report: a real-build test over its time limit fails naming itself
and its limit, and the run goes on with the next test (scripts/test runs the real-build tests in one pytest-xdist
worker, replaced however often a limit or a crash ends it); the remaining tests of a kernel family that hung or
crashed are skipped naming the test that did; a child process that runs a trapping test is killed at its limit; the
closing line accounts for every test however many crash; and after a test that leaves a sticky CUDA error the device
tests run in fresh processes. The hangs here are C calls, which no signal interrupts, as a kernel that never finishes
blocks the CUDA call that waits for it."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from run_policy import DEVICE_TEST_SECONDS, HOST_TEST_SECONDS
from topk_testing import EMULATED

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
LIMIT = 1

# More hangs than pytest-xdist's default of four restarts for one worker, two of them of one kernel family.
HANGS_AMONG_OTHER_TESTS = """
import ctypes
import os

import pytest


def hang():
    ctypes.CDLL(None).sleep(600)


def test_before():
    pass


@pytest.mark.parametrize("host", range(4))
def test_host_hangs(request, host):
    assert request.node.get_closest_marker("timeout").args == ({limit},)
    hang()


@pytest.mark.kernel_family("first")
@pytest.mark.parametrize("test", range(2))
def test_first_family_hangs(test):
    hang()


@pytest.mark.kernel_family("second")
def test_second_family_runs():
    pass


@pytest.mark.kernel_family("crashing")
@pytest.mark.parametrize("test", range(2))
def test_crashing_family_crashes(test):
    os.abort()


def test_after():
    pass


@pytest.mark.traps
@pytest.mark.kernel_family("trapping")
def test_trap_hangs():
    hang()


@pytest.mark.kernel_family("trapping")
def test_trap_family_after_its_hang():
    pass


@pytest.mark.kernel_family("trapping")
@pytest.mark.skip(reason="skipped for a reason of its own")
def test_trap_family_skipped_anyway():
    pass
"""


def run_scratch_tests(tmp_path, build, *options, source=HANGS_AMONG_OTHER_TESTS.format(limit=LIMIT), limit=LIMIT):
    """The tests of `source` (by default those above) under the project's run policy, in a pytest run of their own
    against `build`, with a time limit of `limit` seconds per test."""
    (tmp_path / "test_scratch.py").write_text(source)
    search_path = [str(ROOT / "build" / build), str(ROOT / "scripts"), str(HERE)]
    environment = dict(os.environ, KESTRUNE_BUILD=build, PYTHONPATH=os.pathsep.join(search_path))
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "run_policy", f"--timeout={limit}",
               *options, "test_scratch.py"]
    with subprocess.Popen(command, cwd=tmp_path, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, start_new_session=True) as child:
        try:
            output, _ = child.communicate(timeout=300)
        finally:  # a hung test's process too, should a limit under test fail to end it
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    return child.returncode, output


def junit_outcomes(path):
    """Each test case of a JUnit report: its name, and the tag and message of its outcome (None for a pass)."""
    outcomes = {}
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        name = f"{case.get('classname').replace('.', '/')}.py::{case.get('name')}"
        assert name not in outcomes, f"{name} is reported twice"
        results = [element for element in case if element.tag in ("failure", "error", "skipped")]
        outcomes[name] = (results[0].tag, results[0].get("message")) if results else None
    return outcomes


def one_of(tests, output, text):
    """The one of `tests` whose name `text` follows in `output`."""
    (found,) = [test for test in tests if text.format(test=test) in output]
    return found


# Once a run: the scratch run is a real-build one whichever build the session runs.
@pytest.mark.skipif(EMULATED, reason="runs in the real-build session")
def test_every_test_is_reported_however_many_hang_and_a_hung_or_crashed_family_is_skipped(tmp_path):
    report = tmp_path / "report.xml"
    status, output = run_scratch_tests(tmp_path, "cuda", "-n", "1", "-rs", "-k", "not trap", f"--junitxml={report}")
    assert status == 1, output
    # A replaced worker takes the remaining tests in no fixed order: either test of a family may fail first.
    hung_in_family = one_of([f"test_scratch.py::test_first_family_hangs[{test}]" for test in range(2)], output,
                            "TIME LIMIT: {test} ")
    crashed_in_family = one_of([f"test_scratch.py::test_crashing_family_crashes[{test}]" for test in range(2)],
                               output, "crashed while running '{test}'")
    outcomes = junit_outcomes(report)
    for test in [f"test_scratch.py::test_host_hangs[{host}]" for host in range(4)] + [hung_in_family]:
        assert f"TIME LIMIT: {test} did not finish within {LIMIT} s" in output
        assert re.search(rf"worker 'gw\d+' crashed while running '{re.escape(test)}'", output)
        tag, message = outcomes[test]
        assert tag == "failure" and message.startswith(f"TIME LIMIT: {test} did not finish within {LIMIT} s"), \
            outcomes[test]
    assert f"the first kernels hung: {hung_in_family} did not finish within {LIMIT} s" in output
    assert f"the crashing kernels crashed: {crashed_in_family} ended its worker process" in output
    assert "6 failed, 3 passed, 2 skipped" in output
    assert len(outcomes) == 11 and "not run" not in output


CRASHES_PAST_THE_RESTART_CAP = """
import os

import pytest


@pytest.mark.parametrize("test", range(10))
def test_crashes_or_passes(test):
    if test % 5 < 3:
        os.abort()
"""
RESTART_CAP = 3
NOT_RUN = f"not run: pytest-xdist stopped replacing crashed workers after {RESTART_CAP}"


@pytest.mark.skipif(EMULATED, reason="runs in the real-build session")
def test_tests_left_unrun_when_xdist_stops_replacing_crashed_workers_are_reported_as_not_run(tmp_path):
    report = tmp_path / "report.xml"
    status, output = run_scratch_tests(tmp_path, "cuda", "-n", "1", "-rs", f"--max-worker-restart={RESTART_CAP}",
                                       f"--junitxml={report}", source=CRASHES_PAST_THE_RESTART_CAP)
    assert status == 1, output
    outcomes = junit_outcomes(report)
    assert sorted(outcomes) == sorted(f"test_scratch.py::test_crashes_or_passes[{test}]" for test in range(10))
    crashed = [test for test, outcome in outcomes.items() if outcome and "crashed while running" in outcome[1]]
    not_run = [test for test, outcome in outcomes.items() if outcome == ("skipped", NOT_RUN)]
    passed = [test for test, outcome in outcomes.items() if outcome is None]
    assert len(crashed) == RESTART_CAP + 1 and not_run, outcomes
    assert len(crashed) + len(not_run) + len(passed) == 10, outcomes
    counts = [(len(crashed), "failed"), (len(passed), "passed"), (len(not_run), "skipped")]
    assert f"\n{', '.join(f'{count} {outcome}' for count, outcome in counts if count)} in " in output
    assert f"{len(not_run)} tests {NOT_RUN}" in output


def test_a_trapping_test_whose_child_hangs_fails_by_name_at_twice_the_limit(tmp_path):
    status, output = run_scratch_tests(tmp_path, "emulated", "-rs", "-k", "trap")
    assert status == 1, output
    assert (f"test_scratch.py::test_trap_hangs: its child process did not finish within {2 * LIMIT} s and was "
            "killed") in output
    assert f"the trapping kernels hung: test_scratch.py::test_trap_hangs did not finish within {2 * LIMIT} s" in output
    assert "skipped for a reason of its own" in output  # not the hang's: it was never going to run
    assert "1 failed, 2 skipped" in output


# A GPU stood in: the machine has one for the real build, and torch.cuda.synchronize raises the error that a test
# left in this process's context, as a real context keeps returning it.
STICKY_ERROR_STAND_IN = """
def why_the_real_build_cannot_run():
    return None
"""
STICKY_ERROR_IN_THE_SECOND_OF_FOUR = """
import os

import pytest
import torch

from run_policy import ISOLATED_CHILD_VARIABLE

pytestmark = pytest.mark.device
context_errors = []


def synchronize():
    if context_errors:
        raise RuntimeError(context_errors[0])


torch.cuda.synchronize = synchronize


@pytest.mark.parametrize("test", range(4))
def test_device(test):
    assert (ISOLATED_CHILD_VARIABLE in os.environ) == (test > 1), "in a fresh process after the lost context"
    if test == 1:
        context_errors.append("CUDA error: an illegal memory access was encountered")
"""


@pytest.mark.skipif(EMULATED, reason="runs in the real-build session")
def test_after_a_sticky_error_the_device_tests_run_in_fresh_processes_and_only_its_test_fails(tmp_path):
    (tmp_path / "this_machine.py").write_text(STICKY_ERROR_STAND_IN)
    report = tmp_path / "report.xml"
    status, output = run_scratch_tests(tmp_path, "cuda", "-n", "1", f"--junitxml={report}",
                                       source=STICKY_ERROR_IN_THE_SECOND_OF_FOUR, limit=60)
    assert status == 1, output
    tag, message = junit_outcomes(report)["test_scratch.py::test_device[1]"]
    assert tag == "error" and "the test left a sticky error behind" in message, message
    assert "an illegal memory access was encountered" in message
    assert "4 passed, 1 error" in output


def test_the_run_policy_holds_whatever_directory_pytest_is_given():
    """From the repository's root, with the tests' parent directory, under xdist: its controller loads no conftest
    of tests/python, yet a trapping test still runs in a child process."""
    command = [sys.executable, "-m", "pytest", "-n", "1", "-q", "-p", "no:cacheprovider", "tests",
               "--ignore-glob=*/test_[!i]*.py", "-k", "test_a_trapping_test_runs_in_a_child_of_the_session"]
    run = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and "1 passed" in run.stdout, run.stdout + run.stderr


@pytest.mark.skipif(EMULATED, reason="the emulated build reports its own hangs (deadlock detection)")
def test_every_real_build_test_has_the_limit_of_its_kind(request):
    override = request.config.getoption("timeout")
    for item in request.session.items:
        expected = override or (DEVICE_TEST_SECONDS if "device" in item.keywords else HOST_TEST_SECONDS)
        assert item.get_closest_marker("timeout").args == (expected,), item.nodeid
