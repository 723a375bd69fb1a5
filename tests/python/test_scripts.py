"""The scripts as a newcomer meets them. scripts/setup builds the trees it is given (all without one) and
scripts/demo only the one it runs; a build prints its progress and keeps the compiler's output in its log; the real
build's compiler launcher keeps ptxas's resource report in its file and passes everything else on; and the
project's own files compile without a warning in every tree that is built."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from check_resources import parse_reports
from this_machine import why_the_real_build_cannot_run

ROOT = pathlib.Path(__file__).resolve().parents[2]
TREES = ("emulated", "emulated-sanitized", "cuda")
THIS_MACHINE = "cuda" if why_the_real_build_cannot_run() is None else "emulated"
BUILD_STEPS = 200
PROGRESS_LINES = 10  # one per tenth of a build's steps

STAND_IN_CMAKE = f"""
echo "$*" >> "$CMAKE_CALLS"
[ "$1" = --build ] || exit 0
for step in $(seq 1 {BUILD_STEPS}); do echo "[$step/{BUILD_STEPS}] Building CXX object unit$step.o"; done
echo "unit.cu:1:1: warning: a compiler's remark"
[ -z "${{FAIL_BUILD:-}}" ] || {{ echo "unit.cu:2:1: error: a compiler's error"; exit 1; }}
"""
STAND_IN_DEMO = 'import os\nprint("the demo ran on the", os.environ["KESTRUNE_BUILD"], "build")\n'


def write_script(path, body):
    path.write_text(f"#!/usr/bin/env bash\n{body}\n")
    path.chmod(0o755)


@pytest.fixture
def scratch(tmp_path):
    """A root whose scripts are the project's, and a cache whose venv has the project's Python but stand-ins for
    cmake and dpkg-query; its demo only says which build it was given. Returns the root and its environment."""
    root = tmp_path / "root"
    (root / "scripts").mkdir(parents=True)
    for script in (ROOT / "scripts").iterdir():
        (root / "scripts" / script.name).symlink_to(script)
    (root / "examples").mkdir()
    (root / "examples" / "topk_demo.py").write_text(STAND_IN_DEMO)
    venv = tmp_path / "cache" / "venv313"
    (venv / "bin").mkdir(parents=True)
    write_script(venv / "bin" / "python", f'exec "{sys.executable}" "$@"')
    write_script(venv / "bin" / "cmake", STAND_IN_CMAKE)
    write_script(venv / "bin" / "dpkg-query", "echo 'install ok installed'")
    (venv / ".requirements").write_bytes((ROOT / "scripts" / "requirements.txt").read_bytes())
    environment = {key: value for key, value in os.environ.items() if key != "KESTRUNE_CMAKE_ARGS"}
    environment.update(KESTRUNE_CACHE=str(tmp_path / "cache"), CMAKE_CALLS=str(tmp_path / "cmake-calls"),
                       KESTRUNE_JOBS="2")
    return root, environment


def run_in(scratch, command, **variables):
    root, environment = scratch
    return subprocess.run(command, cwd=root, env=dict(environment, **variables), capture_output=True, text=True,
                          timeout=240)


def cmake_calls(scratch):
    _, environment = scratch
    return pathlib.Path(environment["CMAKE_CALLS"]).read_text().splitlines()


@pytest.mark.parametrize("command, trees", [
    (["scripts/setup"], TREES),
    (["scripts/setup", "cuda", "emulated"], ("cuda", "emulated")),
    (["scripts/setup", "this-machine"], (THIS_MACHINE,)),
    (["scripts/demo"], (THIS_MACHINE,)),
])
def test_setup_builds_the_trees_it_is_given_and_the_demo_only_the_one_it_runs(scratch, command, trees):
    result = run_in(scratch, command)
    assert result.returncode == 0, result.stdout + result.stderr
    calls = cmake_calls(scratch)
    configured = [call.split(" -B ")[1].split()[0] for call in calls if call.startswith("-S ")]
    built = [call.split()[1] for call in calls if call.startswith("--build ")]
    assert configured == built == [f"build/{tree}" for tree in trees]
    if command == ["scripts/demo"]:
        assert result.stdout.splitlines()[-1] == f"the demo ran on the {THIS_MACHINE} build"


def test_setup_refuses_a_tree_it_does_not_know_before_installing_anything(scratch):
    result = run_in(scratch, ["scripts/setup", "emulated", "cuda-sanitized"])
    assert result.returncode == 2 and "usage: scripts/setup" in result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("fails", [False, True], ids=["builds", "fails"])
def test_a_build_prints_its_progress_and_the_compiler_output_only_when_it_fails(scratch, fails):
    result = run_in(scratch, ["scripts/setup", "emulated"], **({"FAIL_BUILD": "1"} if fails else {}))
    assert (result.returncode != 0) == fails, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    progress = [line for line in lines if re.fullmatch(rf"build/emulated: \d+/{BUILD_STEPS} steps", line)]
    assert len(progress) == PROGRESS_LINES and progress[-1] == f"build/emulated: {BUILD_STEPS}/{BUILD_STEPS} steps"
    compiler_output = [line for line in lines if line.startswith("unit.cu:")]
    assert compiler_output == (["unit.cu:1:1: warning: a compiler's remark", "unit.cu:2:1: error: a compiler's error"]
                               if fails else [])
    outcome = ("build/emulated: build failed (its whole output: build/emulated.build.log)" if fails else
               "build/emulated: built; the compiler warned (see build/emulated.build.log)")
    assert outcome in lines
    banners = [line for line in lines if line not in [*progress, *compiler_output, outcome]]
    assert all(line.startswith("== phase") for line in banners), banners
    assert not any("Building CXX object" in line for line in lines)
    log = (scratch[0] / "build" / "emulated.build.log").read_text()
    assert log.count("Building CXX object") == BUILD_STEPS and "a compiler's remark" in log


# A compile's standard error: two kernels' resource reports, a ptxas warning between them and a front-end error,
# whose indented lines are not a report's.
FIRST_REPORT = """ptxas info    : 0 bytes gmem
ptxas info    : Compiling entry function '_Z5firstPf' for 'sm_100a'
ptxas info    : Function properties for _Z5firstPf
    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads
ptxas info    : Used 40 registers, used 1 barriers, 1024 bytes smem, 400 bytes cmem[0]
ptxas info    : Compile time = 1.078 ms
"""
PTXAS_WARNING = "ptxas warning : Value of threads per SM for entry _Z6secondPf is out of range.\n"
SECOND_REPORT = FIRST_REPORT.replace("_Z5firstPf", "_Z6secondPf").replace("40 registers", "72 registers")
FRONT_END_ERROR = """unit.cu(3): error: identifier "x" is undefined
      x = 1;
      ^
1 error detected in the compilation of "unit.cu".
"""
COMPILER_STDERR = FIRST_REPORT + PTXAS_WARNING + SECOND_REPORT + FRONT_END_ERROR


@pytest.mark.parametrize("status", [0, 2])
def test_the_launcher_keeps_the_resource_report_in_its_file_and_passes_the_rest_on(tmp_path, status):
    (tmp_path / "stderr.txt").write_text(COMPILER_STDERR)
    compiler = tmp_path / "nvcc"
    write_script(compiler, f'cat "{tmp_path}/stderr.txt" >&2; echo "the compiler\'s output"; exit {status}')
    obj = tmp_path / "unit.cu.o"
    result = subprocess.run([ROOT / "scripts" / "nvcc_with_resource_log", compiler, "-c", "unit.cu", "-o", obj],
                            env=dict(os.environ, CCACHE_DISABLE="1"), capture_output=True, text=True, timeout=60)
    assert result.returncode == status
    assert result.stderr == PTXAS_WARNING + FRONT_END_ERROR
    assert result.stdout == "the compiler's output\n"
    report = pathlib.Path(f"{obj}.resources.log").read_text()
    assert report == FIRST_REPORT + SECOND_REPORT
    assert [(kernel["name"], kernel["registers"]) for kernel in parse_reports(report)] == [
        ("_Z5firstPf", 40), ("_Z6secondPf", 72)]


# A warning's location, as g++ ("FILE:LINE:COLUMN: warning:") and nvcc's front end ("FILE(LINE): warning") print
# it; ptxas and the nvcc driver name no file, and warn of the project's own kernels and flags.
WARNING = re.compile(r"^(?:(?P<file>[^\s:()]+)(?::\d+(?::\d+)?:|\(\d+\):) warning\b|(?:ptxas|nvcc) warning\b)",
                     re.MULTILINE)


def project_warnings(log, build_directory):
    """The warning lines of a build's log about files of the repository, or of no file; not about third-party
    headers (PyTorch's, CUTLASS's, the toolkit's) nor what the build fetched or generated."""
    warnings = []
    for match in WARNING.finditer(log):
        path = (build_directory / match["file"]).resolve() if match["file"] else None
        if path is None or (path.is_relative_to(ROOT) and not path.is_relative_to(ROOT / "build")):
            warnings.append(log[match.start():log.find("\n", match.start())])
    return warnings


@pytest.mark.parametrize("line, of_the_project", [
    (f"{ROOT}/emulator/include/kestrune_emu/torch_platform.h:79:62: warning: narrowing conversion [-Wnarrowing]",
     True),
    (f"{ROOT}/cuda_kernels/v3/instantiations/../topk_select.cu(120): warning #177-D: variable declared", True),
    ("../../api/topk.cpp:12:5: warning: unused variable 'x' [-Wunused-variable]", True),
    ("ptxas warning : Registers are spilled to local memory in function 'topk_kernel'", True),
    ("nvcc warning : incompatible redefinition for option 'std', the last value of this option was used", True),
    ("/home/u/.cache/kestrune/venv313/lib/python3.13/site-packages/torch/include/c10/util/Half.h:8:1: warning: x",
     False),
    ("/usr/local/cuda/include/cuda_fp16.hpp(260): warning #1444-D: declared deprecated", False),
    (f"{ROOT}/build/emulated/_deps/googletest-src/googletest/include/gtest/gtest.h:1:1: warning: x", False),
    (f"{ROOT}/emulator/include/kestrune_emu/torch_platform.h:79:62: note: in expansion of macro", False),
    ("[12/135] Building CXX object CMakeFiles/kestrune_kernels.dir/warning_free.cu.o", False),
])
def test_a_warning_is_the_project_s_when_it_is_about_its_files(line, of_the_project):
    build_directory = ROOT / "build" / "emulated"
    assert project_warnings(f"before\n{line}\nafter\n", build_directory) == ([line] if of_the_project else [])


@pytest.mark.parametrize("tree", TREES)
def test_the_project_s_own_files_compile_without_a_warning(tree):
    """Reads the compiler's output of the tree's latest build (scripts/setup)."""
    log = ROOT / "build" / f"{tree}.build.log"
    if not log.exists():
        pytest.skip(f"build/{tree} is not built (scripts/setup {tree})")
    assert project_warnings(log.read_text(), ROOT / "build" / tree) == []
