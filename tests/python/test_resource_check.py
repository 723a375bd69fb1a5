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
    return subprocess.run([sys.executable, str(SCRIPT), str(tmp_path), "--reports-only"], capture_output=True,
                          text=True)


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


# ---- the machine-code check ----------------------------------------------------------------------------------

NVCC = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"
FAULTS_SOURCE = ROOT / "tests" / "ptx" / "machine_code_faults.cu"
REAL_BUILD_FLAGS = ["-std=c++20", "-O3", "--prec-div=true", "--prec-sqrt=true", "--fmad=true",
                    "-gencode", "arch=compute_100a,code=sm_100a", "-Xptxas=-v", f"-I{ROOT}"]


def load_module(name):
    loader_spec = importlib.util.spec_from_file_location(name, ROOT / "scripts" / f"{name}.py")
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


def build_and_check(directory, flags):
    """Compiles the fault kernel as the real build does (plus `flags`), then runs the whole check on it."""
    directory.mkdir()
    obj = directory / "faults.cu.o"
    with open(f"{obj}.resources.log", "w") as log:
        subprocess.run([NVCC, *REAL_BUILD_FLAGS, *flags, "-c", str(FAULTS_SOURCE), "-o", str(obj)], stderr=log,
                       check=True)
    return obj, subprocess.run([sys.executable, str(SCRIPT), str(directory), "--jobs", "1"], capture_output=True,
                               text=True)


@pytest.fixture(scope="module")
def sound_build(tmp_path_factory):
    if not pathlib.Path(NVCC).exists():
        pytest.skip("needs nvcc")
    return build_and_check(tmp_path_factory.mktemp("check") / "sound", ["--ftz=false"])


@pytest.mark.parametrize("flags, problem", [
    (["--ftz=true"], "flush-to-zero: F"),
    (["--ftz=false", "-DWITH_LOCAL_ARRAY"], "local memory: "),
    (["--ftz=false", "-DWITH_CALL"], "calls _ZN16topk_select_fp3211not_inlinedEf"),
])
def test_machine_code_check_fails_on_a_fault_the_sound_build_lacks(sound_build, tmp_path, flags, problem):
    _, sound = sound_build
    _, faulty = build_and_check(tmp_path / "faulty", flags)
    assert problem not in sound.stdout
    assert faulty.returncode == 1 and problem in faulty.stdout, faulty.stdout


def test_integer_division_reciprocal_is_the_only_flush_to_zero_form_allowed(sound_build):
    obj, _ = sound_build
    (facts,) = load_module("machine_code").analyse_object(obj).values()
    assert facts["integer_division_reciprocals"] == 1
    assert facts["flush_to_zero"] == []


DIVISION = """
        /*0000*/                   I2F.U32.RP R0, R5 ;
        /*0010*/                   MUFU.RCP R0, R0 ;
        /*0020*/                   VIADD R2, R0, {magic} ;
        /*0030*/                   F2I.FTZ.U32.TRUNC.NTZ R3, {source} ;
        /*0040*/                   EXIT ;
"""


@pytest.mark.parametrize("magic, source, recognised", [
    ("0xffffffe", "R2", True),
    ("0x1", "R2", False),          # not the compiler's adjustment of the reciprocal
    ("0xffffffe", "R0", False),    # the reciprocal itself, unadjusted
    ("0xffffffe", "R5", False),    # not a reciprocal at all
])
def test_division_sequence_is_recognised_by_its_structure(magic, source, recognised):
    machine_code = load_module("machine_code")
    listing = ".text.kernel:\n" + DIVISION.format(magic=magic, source=source)
    (function,) = machine_code.parse_disassembly(listing).values()
    assert machine_code.is_integer_division_reciprocal(function, 3) == recognised


# Size tuple (MAX_TOPK, NUM_THREADS, B, SEG_SIZE), element bytes -> copies and armed bytes per producer warp and
# round, as measured in the machine code of the real build.
@pytest.mark.parametrize("sizes, element_bytes, copies, armed", [
    ((512, 512, 8192, 512), 2, 4, 0x1000),     # bf16, 8192-element rounds
    ((1024, 256, 4096, 512), 2, 2, 0x800),     # bf16, 4096-element rounds, and the cluster
    ((1024, 512, 8192, 512), 4, 4, 0x2000),    # fp32, 8192-element rounds
    ((4096, 256, 4096, 512), 4, 2, 0x1000),    # fp32, 4096-element rounds
])
def test_expected_round_follows_the_configuration(sizes, element_bytes, copies, armed):
    config = dict(zip(("MAX_TOPK", "NUM_THREADS", "B", "SEG_SIZE"), sizes), element_bytes=element_bytes)
    assert load_module("check_resources").expected_round(config) == (copies, armed)


@pytest.mark.parametrize("sizes, sorted_value, index_bytes, element_bytes, index_widths, value_widths", [
    ((1024, 256), False, 4, 2, [4, 16], [2, 16]),
    ((1024, 256), False, 8, 2, [8, 32], [2, 16]),
    ((512, 512), False, 8, 4, [8, 32], [4, 16]),
    ((512, 512), True, 4, 4, [4], [4]),          # one sorted item per thread
    ((1024, 512), True, 8, 4, [8, 16], [4, 8]),  # two
    ((4096, 256), True, 8, 4, [8, 32], [4, 32]),  # sixteen, written 32 bytes at a time
])
def test_expected_store_widths_follow_index_type_and_items_per_thread(sizes, sorted_value, index_bytes,
                                                                      element_bytes, index_widths, value_widths):
    config = dict(MAX_TOPK=sizes[0], NUM_THREADS=sizes[1], sorted_value=sorted_value, return_value=True,
                  index_bytes=index_bytes, element_bytes=element_bytes)
    widths = load_module("check_resources").expected_store_widths(config)
    assert (widths["output_index"], widths["output_value"]) == (index_widths, value_widths)


def test_argument_record_offsets_match_the_struct(tmp_path):
    compiler = shutil.which("c++")
    if compiler is None:
        pytest.skip("needs a C++ compiler")
    fields = load_module("machine_code").ARGS_FIELD_OFFSETS
    source = tmp_path / "offsets.cpp"
    source.write_text('#include <cstddef>\n#include <cstdio>\n#include "structs/topk_select_args.h"\nint main() {\n' +
                      "".join(f'  std::printf("%zu\\n", offsetof(TopkSelectArgs, {field}));\n' for field in fields) +
                      "}\n")
    cuda_include = pathlib.Path(NVCC).resolve().parents[1] / "include"
    subprocess.run([compiler, f"-I{ROOT}", f"-I{cuda_include}", str(source), "-o", str(tmp_path / "offsets")],
                   check=True)
    printed = subprocess.run([str(tmp_path / "offsets")], capture_output=True, text=True, check=True).stdout
    assert [int(line) for line in printed.split()] == list(fields.values())
