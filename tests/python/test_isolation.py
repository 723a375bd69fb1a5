"""A test that makes a kernel trap runs alone in a child process of the test session, so that the context it
leaves unusable on a GPU is no other test's; what the child recorded of the trap reaches the session's summary."""
import os

import pytest

from run_policy import ISOLATED_CHILD_VARIABLE
from test_time_limits import run_scratch_tests
from topk_testing import TRAP_ERROR_PROPERTY

TRAP_RECORDED_IN_A_CHILD = f"""
import pytest


@pytest.mark.traps
def test_trap(request):
    request.node.user_properties.append(("{TRAP_ERROR_PROPERTY}", "an illegal instruction was encountered"))
"""


@pytest.mark.traps
def test_a_trapping_test_runs_in_a_child_of_the_session():
    assert os.environ.get(ISOLATED_CHILD_VARIABLE) == str(os.getppid())


def test_the_error_a_child_saw_is_in_the_session_s_summary(tmp_path):
    status, output = run_scratch_tests(tmp_path, "emulated", source=TRAP_RECORDED_IN_A_CHILD, limit=60)
    assert status == 0, output
    summary = output[output.index("the errors the NaN traps surfaced as"):]
    assert "test_scratch.py::test_trap: an illegal instruction was encountered\n" in summary
