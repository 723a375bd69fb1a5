"""In the real build the support library's device functions are single instructions of the stated forms."""
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
NVCC = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"


def cutlass_include():
    import cutlass_library
    return pathlib.Path(cutlass_library.__file__).parent / "source" / "include"


@pytest.fixture(scope="module")
def ptx(tmp_path_factory):
    if not pathlib.Path(NVCC).exists():
        pytest.skip("needs nvcc")
    out = tmp_path_factory.mktemp("ptx") / "probe.ptx"
    subprocess.run([NVCC, "-std=c++20", "-O3", "-arch=sm_100a", "-ptx", f"-I{ROOT}", f"-I{cutlass_include()}",
                    str(ROOT / "tests" / "ptx" / "device_functions_probe.cu"), "-o", str(out)], check=True)
    return out.read_text()


@pytest.mark.parametrize("instruction, count", [
    (r"st\.shared\.b128 \[%r\d+\], %rq\d+;", 1),
    (r"ld\.shared\.b128 %rq\d+, \[%r\d+\];", 1),
    (r"\btrap;", 1),
    (r"barrier\.cluster\.arrive\.relaxed;", 1),
    (r"barrier\.cluster\.wait\.acquire;", 1),
    (r"st\.async\.weak\.shared::cluster\.mbarrier::complete_tx::bytes\.v2\.s64 \[%r\d+\], \{%rd\d+, %rd\d+\}, "
     r"\[%r\d+\];", 2),
    (r"st\.async\.weak\.shared::cluster\.mbarrier::complete_tx::bytes\.b32 \[%r\d+\], %r\d+, \[%r\d+\];", 1),
])
def test_each_function_is_one_instruction_of_its_form(ptx, instruction, count):
    assert len(re.findall(instruction, ptx)) == count


def test_shared_accesses_are_not_split_into_vector_lanes(ptx):
    assert not re.search(r"(ld|st)\.shared\.v[24]", ptx)


def test_round_up_by_512_is_an_add_and_a_shift_or_mask(ptx):
    assert re.search(r"add\.s32 \s*%r\d+, %r\d+, 511;", ptx)
    assert re.search(r"shr\.u32 \s*%r\d+, %r\d+, 9;", ptx)
    assert re.search(r"and\.b32 \s*%r\d+, %r\d+, -512;", ptx)
    assert "div." not in ptx
