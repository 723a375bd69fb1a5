"""No test can stall a run without a report: a real-build test over its time limit fails naming itself and the run
goes on with the next test (scripts/test runs the real-build tests in one pytest-xdist worker, replaced when a limit
ends it), and a child process that runs a trapping test is killed at its limit. The hangs here are C calls, which
no signal interrupts, as a kernel that never finishes blocks the CUDA call that waits for it."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys

import pytest

from conftest import TEST_SECONDS
from topk_testing import EMULATED

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
LIMIT = 2

HANGS_BETWEEN_TWO_TESTS = """
import ctypes

import pytest


def test_before():
    pass


def test_hangs(request):
    assert request.node.get_closest_marker("timeout").args == ({limit},)
    ctypes.CDLL(None).sleep(600)


def test_after():
    pass


@pytest.mark.traps
def test_trap_hangs():
    ctypes.CDLL(None).sleep(600)
"""


def run_scratch_tests(tmp_path, build, *options):
    """The tests above under the project's conftest, in a pytest run of their own against `build`."""
    shutil.copy(HERE / "conftest.py", tmp_path / "conftest.py")
    (tmp_path / "test_scratch.py").write_text(HANGS_BETWEEN_TWO_TESTS.format(limit=LIMIT))
    search_path = [str(ROOT / "build" / build), str(ROOT / "scripts"), str(HERE)]
    environment = dict(os.environ, KESTRUNE_BUILD=build, PYTHONPATH=os.pathsep.join(search_path))
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--timeout={LIMIT}", *options,
               "test_scratch.py"]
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


def test_a_real_build_test_over_its_limit_fails_by_name_and_the_run_goes_on(tmp_path):
    status, output = run_scratch_tests(tmp_path, "cuda", "-n", "1", "-k", "not trap")
    assert status == 1, output
    assert f"TIME LIMIT: test_scratch.py::test_hangs did not finish within {LIMIT} s" in output
    assert "worker 'gw0' crashed while running 'test_scratch.py::test_hangs'" in output
    assert "1 failed, 2 passed" in output


def test_a_trapping_test_whose_child_hangs_fails_by_name_at_twice_the_limit(tmp_path):
    status, output = run_scratch_tests(tmp_path, "emulated", "-k", "trap")
    assert status == 1, output
    assert (f"test_scratch.py::test_trap_hangs: its child process did not finish within {2 * LIMIT} s and was "
            "killed") in output
    assert "1 failed" in output


@pytest.mark.skipif(EMULATED, reason="the emulated build reports its own hangs (deadlock detection)")
def test_every_real_build_test_has_the_limit(request):
    assert request.node.get_closest_marker("timeout").args == (request.config.getoption("timeout") or TEST_SECONDS,)
