"""Runs the same tests against the emulated build (CPU tensors stand for device tensors) or the real build."""
import os

import pytest
import torch

BUILD = os.environ.get("KESTRUNE_BUILD", "emulated")
EMULATED = BUILD == "emulated"
HAS_DEVICE = EMULATED or torch.cuda.is_available()


def pytest_collection_modifyitems(config, items):
    skip_device = pytest.mark.skip(reason="needs a GPU or the emulated device")
    skip_emulator = pytest.mark.skip(reason="needs the emulated build")
    for item in items:
        if "device" in item.keywords and not HAS_DEVICE:
            item.add_marker(skip_device)
        if "emulator" in item.keywords and not EMULATED:
            item.add_marker(skip_emulator)


def pytest_configure(config):
    config.addinivalue_line("markers", "device: runs kernels (the emulated device or a real GPU)")
    config.addinivalue_line("markers", "emulator: inspects the emulated platform itself")


@pytest.fixture
def device():
    """Where tensors for the kernels live: host memory on the emulated device."""
    return torch.device("cpu") if EMULATED else torch.device("cuda")
