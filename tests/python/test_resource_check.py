"""The resource check reads ptxas reports and refuses a kernel over its configuration's budget."""
import importlib.util
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_resources.py"

N4_KERNEL = ("_ZN23topk_select_bf16_normal11topk_kernelINS_26TopkSelectKernelBF16NormalI16TopkSelectConfigI"
             "13__nv_bfloat16iLb0ELb0ELb0ELj1024ELj256ELj2ELj4096ELj4096ELj3ELj512ELj1EEEEEEv14TopkSelectArgsNT_9TmaParamsE")


def report(registers, stack=0, spills=0, smem=1024):
    return (f"ptxas info    : Compiling entry function '{N4_KERNEL}' for 'sm_100a'\n"
            f"ptxas info    : Function properties for {N4_KERNEL}\n"
            f"    {stack} bytes stack frame, {spills} bytes spill stores, {spills} bytes spill loads\n"
            f"ptxas info    : Used {registers} registers, used 1 barriers, {smem} bytes smem, 920 bytes cmem[0]\n")


def run_check(tmp_path, text):
    (tmp_path / "unit.cu.o.resources.log").write_text(text)
    return subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)


pytestmark = pytest.mark.skipif(shutil.which("c++filt") is None, reason="needs c++filt")


@pytest.mark.parametrize("text, over_budget", [
    (report(128), False),                    # 65536 / (256 threads x 2 blocks) = 128 registers
    (report(136), True),
    (report(96, stack=16), True),
    (report(96, spills=8), True),
    (report(96, smem=2048), True),           # the bf16 families may declare 1024 bytes of static shared memory
])
def test_budget_of_a_256_thread_two_block_configuration(tmp_path, text, over_budget):
    result = run_check(tmp_path, text)
    assert result.returncode == (1 if over_budget else 0), result.stdout
    assert "1 kernel builds checked" in result.stdout


def test_register_budget_caps_at_255_and_rounds_to_the_allocation_granule():
    loader_spec = importlib.util.spec_from_file_location("check_resources", SCRIPT)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    assert module.register_budget({"NUM_THREADS": 256, "TARGET_OCCUPANCY": 1}) == 255
    assert module.register_budget({"NUM_THREADS": 512, "TARGET_OCCUPANCY": 1}) == 128
    assert module.register_budget({"NUM_THREADS": 384, "TARGET_OCCUPANCY": 1}) == 168
