"""A test that makes a kernel trap runs alone in a child process of the test session, so that the context it
leaves unusable on a GPU is no other test's."""
import os

import pytest

from conftest import ISOLATED_CHILD_VARIABLE


@pytest.mark.traps
def test_a_trapping_test_runs_in_a_child_of_the_session():
    assert os.environ.get(ISOLATED_CHILD_VARIABLE) == str(os.getppid())
