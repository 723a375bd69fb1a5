"""No test can stall a run without a report: a real-build test over its time limit fails naming itself and the run
goes on with the next test (scripts/test runs the real-build tests in one pytest-xdist worker, replaced however
often a limit ends it), the remaining tests of a kernel family that hung are skipped naming the test that hung, and a
child process that runs a trapping test is killed at its limit. The hangs here are C calls, which no signal
interrupts, as a kernel that never finishes blocks the CUDA call that waits for it."""
import os
import pathlib
import re
import signal
import subprocess
import sys

import pytest

from run_policy import DEVICE_TEST_SECONDS, HOST_TEST_SECONDS
from topk_testing import EMULATED

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
LIMIT = 1

# More hangs than pytest-xdist's default of four restarts for one worker, two of them of one kernel family.
HANGS_AMONG_OTHER_TESTS = """
import ctypes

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


def test_after():
    pass


@pytest.mark.traps
@pytest.mark.kernel_family("trapping")
def test_trap_hangs():
    hang()


@pytest.mark.kernel_family("trapping")
def test_trap_family_after_its_hang():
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


# Once a run: the scratch run is a real-build one whichever build the session runs.
@pytest.mark.skipif(EMULATED, reason="runs in the real-build session")
def test_every_test_is_reported_however_many_hang_and_a_hung_family_is_skipped(tmp_path):
    status, output = run_scratch_tests(tmp_path, "cuda", "-n", "1", "-rs", "-k", "not trap")
    assert status == 1, output
    # A replaced worker takes the remaining tests in no fixed order: either test of the family may hang first.
    family = [f"test_scratch.py::test_first_family_hangs[{test}]" for test in range(2)]
    (hung_in_family,) = [test for test in family if f"TIME LIMIT: {test} " in output]
    for test in [f"test_scratch.py::test_host_hangs[{host}]" for host in range(4)] + [hung_in_family]:
        assert f"TIME LIMIT: {test} did not finish within {LIMIT} s" in output
        assert re.search(rf"worker 'gw\d+' crashed while running '{re.escape(test)}'", output)
    assert f"the first kernels hung: {hung_in_family} did not finish within {LIMIT} s" in output
    assert "maximum crashed workers reached" not in output
    assert "5 failed, 3 passed, 1 skipped" in output


def test_a_trapping_test_whose_child_hangs_fails_by_name_at_twice_the_limit(tmp_path):
    status, output = run_scratch_tests(tmp_path, "emulated", "-rs", "-k", "trap")
    assert status == 1, output
    assert (f"test_scratch.py::test_trap_hangs: its child process did not finish within {2 * LIMIT} s and was "
            "killed") in output
    assert f"the trapping kernels hung: test_scratch.py::test_trap_hangs did not finish within {2 * LIMIT} s" in output
    assert "1 failed, 1 skipped" in output


@pytest.mark.skipif(EMULATED, reason="the emulated build reports its own hangs (deadlock detection)")
def test_every_real_build_test_has_the_limit_of_its_kind(request):
    override = request.config.getoption("timeout")
    for item in request.session.items:
        expected = override or (DEVICE_TEST_SECONDS if "device" in item.keywords else HOST_TEST_SECONDS)
        assert item.get_closest_marker("timeout").args == (expected,), item.nodeid
