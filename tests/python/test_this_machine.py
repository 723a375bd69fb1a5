"""The real build is used, and its device tests run, only on a GPU it has kernel images for: compute capability
10.0 or 10.3. Any other GPU, a Blackwell workstation part included, gets the emulated build and a reason."""
import pathlib
import sys

import pytest
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import this_machine  # noqa: E402  (after its directory is on the path)

GPUS = [
    pytest.param(None, None, None, id="no-gpu"),
    pytest.param("NVIDIA B200", (10, 0), None, id="b200"),
    pytest.param("NVIDIA B300 SXM6 AC", (10, 3), None, id="b300"),
    pytest.param("NVIDIA H100 80GB HBM3", (9, 0), "NVIDIA H100 80GB HBM3 of compute capability 9.0", id="h100"),
    pytest.param("NVIDIA RTX PRO 6000 Blackwell Server Edition", (12, 0),
                 "NVIDIA RTX PRO 6000 Blackwell Server Edition of compute capability 12.0", id="rtx-pro-6000"),
]


@pytest.fixture
def gpu(monkeypatch):
    def install(name, capability):
        monkeypatch.setattr(torch.cuda, "is_available", lambda: name is not None)
        monkeypatch.setattr(torch.cuda, "get_device_capability", lambda device=None: capability)
        monkeypatch.setattr(torch.cuda, "get_device_name", lambda device=None: name)
    return install


@pytest.mark.parametrize("name, capability, named", GPUS)
def test_build_and_reason_follow_the_compute_capability(gpu, capsys, name, capability, named):
    gpu(name, capability)
    reason = this_machine.why_the_real_build_cannot_run()
    this_machine.main()
    printed = capsys.readouterr()
    runs_real_build = name is not None and named is None
    assert printed.out == ("cuda\n" if runs_real_build else "emulated\n")
    assert (reason is None) == runs_real_build
    if named is not None:
        assert named in reason and "sm_100a (10.0) and sm_103a (10.3)" in reason
        assert printed.err == f"{reason}; using the emulated build\n"
    else:
        assert printed.err == ""
