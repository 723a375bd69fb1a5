"""In the real build the support library's device functions and the kernels' instruction wrappers are single
instructions of the stated forms."""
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
    # the kernels' wrappers
    (r"ld\.shared\.b64 %rd\d+, \[%r\d+\];", 1),
    (r"ld\.shared\.b32 %r\d+, \[%r\d+\];", 1),
    (r"ld\.shared\.b16 %rs\d+, \[%r\d+\];", 1),
    (r"st\.shared\.b64 \[%r\d+\], %rd\d+;", 1),
    (r"st\.shared\.b32 \[%r\d+\], %r\d+;", 1),
    (r"st\.shared\.b16 \[%r\d+\], %rs\d+;", 1),
    (r"red\.shared\.add\.u32 \[%r\d+\], %r\d+;", 1),
    (r"st\.global\.L1::no_allocate\.L2::evict_first\.v4\.b64 \[%rd\d+\], \{%rd\d+, %rd\d+, %rd\d+, %rd\d+\};", 1),
    (r"st\.global\.L1::no_allocate\.v2\.b64 \[%rd\d+\], \{%rd\d+, %rd\d+\};", 1),
    (r"st\.global\.b64 \[%rd\d+\], %rd\d+;", 1),
    (r"st\.global\.b32 \[%rd\d+\], %r\d+;", 1),
    (r"st\.global\.b16 \[%rd\d+\], %rs\d+;", 1),
    (r"ld\.global\.nc\.L1::no_allocate\.L2::evict_last\.L2::256B\.v4\.b64 \{%rd\d+, %rd\d+, %rd\d+, %rd\d+\}, "
     r"\[%rd\d+\];", 1),
    (r"ld\.global\.nc\.L1::no_allocate\.L2::256B\.v2\.b64 \{%rd\d+, %rd\d+\}, \[%rd\d+\];", 1),
    (r"shfl\.sync\.up\.b32 %r\d+\|p, %r\d+, %r\d+, %r\d+, %r\d+;", 1),
    (r"shfl\.sync\.down\.b32 %r\d+\|p, %r\d+, %r\d+, %r\d+, %r\d+;", 1),
    (r"mov\.u32 %r\d+, %lanemask_lt;", 1),
    (r"add\.rn\.f32 \s*%f\d+, %f\d+, %f\d+;", 1),
    (r"prmt\.b32 %r\d+, %r\d+, %r\d+, %r\d+;", 1),
])
def test_each_function_is_one_instruction_of_its_form(ptx, instruction, count):
    assert len(re.findall(instruction, ptx)) == count


def test_shuffles_are_full_warp_with_the_lane_predicate_as_the_in_range_flag(ptx):
    for direction, clamp in (("up", 0), ("down", 31)):
        (operands,) = re.findall(rf"shfl\.sync\.{direction}\.b32 %r\d+\|p, %r\d+, %r\d+, (%r\d+), (%r\d+);", ptx)
        assert [re.search(rf"mov\.b32 \s*{re.escape(register)}, (-?\d+);", ptx)[1] for register in operands] == [
            str(clamp), "-1"]
    assert len(re.findall(r"selp\.u32 %r\d+, 1, 0, p;", ptx)) == 2


def test_each_mbarrier_wait_is_the_try_wait_loop_then_a_compiler_barrier(ptx):
    wait_then_barrier = (r"mbarrier\.try_wait\.parity\.shared::cta\.b64[^}]*\}\s*// end inline asm\s*"
                         r"// begin inline asm\s*// end inline asm")
    assert len(re.findall(wait_then_barrier, ptx)) == len(re.findall(r"mbarrier\.try_wait", ptx)) == 2


def test_no_flush_to_zero_form(ptx):
    assert ".ftz" not in ptx


def test_shared_accesses_are_not_split_into_vector_lanes(ptx):
    assert not re.search(r"(ld|st)\.shared\.v[24]", ptx)


def test_round_up_by_512_is_an_add_and_a_shift_or_mask(ptx):
    assert re.search(r"add\.s32 \s*%r\d+, %r\d+, 511;", ptx)
    assert re.search(r"shr\.u32 \s*%r\d+, %r\d+, 9;", ptx)
    assert re.search(r"and\.b32 \s*%r\d+, %r\d+, -512;", ptx)
    assert "div." not in ptx
