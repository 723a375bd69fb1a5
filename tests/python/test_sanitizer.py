"""scripts/sanitize: the command each Compute Sanitizer tool runs, the tests it runs them over, the compute-sanitizer
it chooses and that it starts a program, what the run reports of a tool that hangs, fails, finds errors or hazards
or leaves a test unchecked (with a stand-in for the tool), and its refusal without a GPU for the real build."""
import importlib.metadata
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree

import pytest

import sanitize
from launched_kernels import WITHOUT_PROFILER_VARIABLE
from this_machine import why_the_real_build_cannot_run

ROOT = pathlib.Path(__file__).resolve().parents[2]
REAL_BUILD = ROOT / "build" / "cuda"
LIMIT = 2  # seconds of the stand-in's hang

# tool: (PyTorch's caching allocator off, only the product's kernels checked)
TOOL_SETTINGS = {
    "memcheck": (True, True),
    "racecheck": (False, True),
    "synccheck": (False, True),
    "initcheck": (False, False),
}
# The caller's: a search path of its own, and the caching allocator already off.
CALLER_ENVIRONMENT = {"PYTHONPATH": "/elsewhere", "PYTORCH_NO_CUDA_MEMORY_CACHING": "1"}


def value_after(command, option):
    return command[command.index(option) + 1] if option in command else None


def test_every_tool_runs_the_chosen_tests_of_the_real_build_under_a_generous_limit():
    assert sanitize.TOOLS == tuple(TOOL_SETTINGS)
    assert sanitize.TEST_SECONDS < sanitize.TOOL_SECONDS <= 60 * 60
    pytest_part = [sys.executable, "-m", "pytest", *sanitize.SANITIZED_TESTS]
    for tool, (no_caching, product_only) in TOOL_SETTINGS.items():
        command = sanitize.tool_command(tool, "/stand/in", "/logs/tool.log", "/logs/tool.xml")
        sanitizer_part, application = command[:command.index(sys.executable)], command[command.index(sys.executable):]
        assert sanitizer_part == sanitize.sanitizer_command(tool, "/stand/in", "/logs/tool.log")
        assert sanitizer_part[0] == "/stand/in" and value_after(sanitizer_part, "--tool") == tool, tool
        assert value_after(sanitizer_part, "--log-file") == "/logs/tool.log"
        assert value_after(sanitizer_part, "--error-exitcode") == str(sanitize.ERRORS_EXIT_STATUS)
        assert value_after(sanitizer_part, "--target-processes") == "application-only"
        assert value_after(sanitizer_part, "--kernel-name") == ("kns=topk_select_" if product_only else None), tool
        assert application[:len(pytest_part)] == pytest_part
        assert f"--timeout={sanitize.TEST_SECONDS}" in application and "no:cacheprovider" in application
        assert "--junitxml=/logs/tool.xml" in application
        environment = sanitize.tool_environment(tool, CALLER_ENVIRONMENT)
        assert environment["KESTRUNE_BUILD"] == "cuda" and environment[WITHOUT_PROFILER_VARIABLE] == "1"
        assert environment["PYTHONPATH"].split(os.pathsep) == [str(REAL_BUILD), "/elsewhere"]
        assert environment.get("PYTORCH_NO_CUDA_MEMORY_CACHING") == ("1" if no_caching else None), tool


@pytest.mark.skipif(not REAL_BUILD.is_dir(), reason="needs the real build (scripts/setup)")
def test_the_chosen_tests_are_device_tests_of_the_real_build_that_do_not_trap():
    command = [sys.executable, "-m", "pytest", *sanitize.SANITIZED_TESTS, "--collect-only", "-q", "-p",
               "no:cacheprovider", "-m", "device and not traps"]
    collected = subprocess.run(command, cwd=ROOT, env=sanitize.tool_environment("memcheck"), capture_output=True,
                               text=True, timeout=300)
    assert collected.returncode == 0, collected.stdout + collected.stderr
    assert {line for line in collected.stdout.splitlines() if "::" in line} == set(sanitize.SANITIZED_TESTS)
    families = {pathlib.Path(test.split("::")[0]).name for test in sanitize.SANITIZED_TESTS}
    assert families == {"test_topk_bf16_kernels.py", "test_topk_bf16_cluster.py", "test_topk_fp32.py"}


# A package's files, the launcher's among them or not, and which of them is the compute-sanitizer that can start a
# program (None: none of them).
SANITIZER = "nvidia/cu13/bin/compute-sanitizer"
BESIDE_ITS_LAUNCHER = "nvidia/cu13/compute-sanitizer/compute-sanitizer"
LAUNCHER = [f"nvidia/cu13/compute-sanitizer/{name}" for name in sanitize.LAUNCHER]
PACKAGE_LAYOUTS = {
    "13.0.85, the binary without its launcher": (
        [SANITIZER, "nvidia/cu13/bin/libsanitizer-collection.so", "nvidia/cu13/lib/libTreeLauncherTargetInjection.so",
         "nvidia/cu13/lib/libTreeLauncherPlaceholder.so"], None),
    "13.4.92, a wrapper and the binary beside its launcher": (
        [SANITIZER, BESIDE_ITS_LAUNCHER, *LAUNCHER, "nvidia/cu13/compute-sanitizer/libsanitizer-collection.so"],
        BESIDE_ITS_LAUNCHER),
    "half of the launcher": ([SANITIZER, BESIDE_ITS_LAUNCHER, LAUNCHER[0]], None),
    "the launcher listed but not installed": ([SANITIZER, BESIDE_ITS_LAUNCHER, *LAUNCHER], None),
}


def installed_package(directory, files, missing=()):
    """A package of `files` installed in `directory` as pip installs one, but for the `missing` files."""
    for name in files:
        if name not in missing:
            (directory / name).parent.mkdir(parents=True, exist_ok=True)
            (directory / name).write_text("")
    metadata = directory / "stand_in-1.0.dist-info"
    metadata.mkdir()
    (metadata / "RECORD").write_text("".join(f"{name},,\n" for name in files))
    return importlib.metadata.PathDistribution(metadata)


@pytest.mark.parametrize("layout", PACKAGE_LAYOUTS)
def test_the_run_uses_a_compute_sanitizer_beside_its_launcher_and_prefers_the_toolkits(layout, tmp_path):
    files, expected = PACKAGE_LAYOUTS[layout]
    missing = LAUNCHER if layout == "the launcher listed but not installed" else ()
    package = installed_package(tmp_path / "site-packages", files, missing)
    no_toolkit = tmp_path / "no-toolkit"
    chosen = sanitize.chosen_sanitizer(no_toolkit, package)
    assert chosen == (expected and (tmp_path / "site-packages" / expected).resolve()), layout
    assert sanitize.pinned_sanitizer(package) == chosen
    toolkit = tmp_path / "cuda"
    installed_package(toolkit, [str(sanitize.TOOLKIT_SANITIZER), *(f"compute-sanitizer/{name}" for name in
                                                                   sanitize.LAUNCHER)])
    assert sanitize.chosen_sanitizer(toolkit, package) == (toolkit / sanitize.TOOLKIT_SANITIZER).resolve()


def static_program(directory, line):
    """A program that prints `line`, linked statically."""
    source = directory / "program.cpp"
    source.write_text(f"#include <cstdio>\nint main() {{ std::puts({json.dumps(line)}); }}\n")
    compiler = shutil.which("c++")
    assert compiler, "needs a C++ compiler, as the build does"
    subprocess.run([compiler, "-static", str(source), "-o", str(directory / "program")], check=True, timeout=300)
    return directory / "program"


def test_the_chosen_sanitizer_starts_a_program_under_every_tool(tmp_path):
    """Without its launcher compute-sanitizer starts nothing; where no NVIDIA driver is installed, the library it
    preloads into the program crashes the program as it loads (SIGSEGV), whatever its release. A static program
    loads no preload, so this shows the launcher at work also here. The exit status is the tool's own: 255 here,
    where the program makes no CUDA call."""
    sanitizer = sanitize.chosen_sanitizer()
    assert sanitizer is not None, sanitize.why_no_sanitizer()
    line = "the program started under the sanitizer"
    program = static_program(tmp_path, line)
    for tool in sanitize.TOOLS:
        log = tmp_path / f"{tool}.log"
        run = subprocess.run([*sanitize.sanitizer_command(tool, sanitizer, log), program], capture_output=True,
                             text=True, timeout=300)
        shown = (tool, run.returncode, run.stdout, run.stderr, log.read_text() if log.exists() else "no log")
        assert line in run.stdout.splitlines(), shown
        assert log.read_text().startswith(f"{sanitize.PREFIX} {sanitize.BANNER}\n"), shown


def test_the_pinned_sanitizer_starts_and_is_the_pinned_release():
    requirements = (ROOT / "scripts" / "requirements.txt").read_text()
    (pin,) = re.findall(rf"^{sanitize.SANITIZER_PACKAGE}==(\S+)$", requirements, re.MULTILINE)
    assert importlib.metadata.version(sanitize.SANITIZER_PACKAGE) == pin
    assert sanitize.pinned_sanitizer() is not None, sanitize.why_no_sanitizer()
    started = subprocess.run([sanitize.pinned_sanitizer(), "--version"], capture_output=True, text=True, timeout=60)
    assert started.returncode == 0, started.stderr
    assert "NVIDIA (R) Compute Sanitizer" in started.stdout
    assert f"Version {sanitize.SANITIZER_RELEASE}." in started.stdout


def test_every_option_given_to_a_tool_is_one_the_chosen_and_the_pinned_sanitizer_have():
    """An option the tool does not know fails every run on the GPU before a test starts."""
    for sanitizer in {sanitize.chosen_sanitizer(), sanitize.pinned_sanitizer()}:
        described = subprocess.run([sanitizer, "--help"], capture_output=True, text=True, timeout=60)
        known = set(re.findall(r"^\s+(--[\w-]+)", described.stdout, re.MULTILINE))
        for tool in sanitize.TOOLS:
            given = {word for word in sanitize.sanitizer_command(tool, "compute-sanitizer", "tool.log")
                     if word.startswith("--")}
            assert given and given <= known, (sanitizer, tool, given - known)


def test_skipped_tests_are_read_from_pytests_own_junit_record(tmp_path):
    chosen = "tests/python/test_topk_bf16_cluster.py::test_nan_in_another_rank_marks_the_row"
    path, name = chosen.split("::")
    reason = "cudaOccupancyMaxActiveClusters gives 0 for this kernel:" + " a reason longer than a line" * 4
    (tmp_path / path).parent.mkdir(parents=True)
    (tmp_path / path).write_text(f"import pytest\n\ndef {name}():\n    pytest.skip({reason!r})\n\n"
                                 f"@pytest.mark.parametrize('n', [1, 2])\ndef test_other(n):\n"
                                 f"    if n == 2:\n        pytest.skip('of another module')\n")
    record = tmp_path / "record.xml"
    subprocess.run([sys.executable, "-m", "pytest", path, "-q", "-p", "no:cacheprovider", "--rootdir", tmp_path,
                    f"--junitxml={record}"], cwd=tmp_path, capture_output=True, timeout=300)
    assert sanitize.skipped_tests(record.read_text()) == [
        (chosen, reason), ("tests.python.test_topk_bf16_cluster::test_other[2]", "of another module")]
    assert sanitize.skipped_tests("") == sanitize.skipped_tests("<testsuites><testsuite><testcase") == []


CLEAN = ("clean", "pytest: 7 passed in 1.00s", "clean")
SKIPPED_TEST = "tests/python/test_topk_bf16_cluster.py::test_nan_in_another_rank_marks_the_row"
SKIP_REASON = "cudaOccupancyMaxActiveClusters gives 0 for this kernel"
# Runs of every tool; in each, tool: what the stand-in does under it, a line of what the run shows of it, and the
# verdict it gives it.
STAND_IN_RUNS = {
    "a hang, a failure and errors": {
        "memcheck": CLEAN,
        "racecheck": ("hangs", "tests/python/test_x.py::test_that_hangs",
                      f"HUNG: did not finish within {LIMIT} s and was killed"),
        "synccheck": ("fails", "========= Error: the stand-in could not start",
                      "FAILED: exit status 3, no summary line from the tool"),
        "initcheck": ("finds errors", "ERROR SUMMARY: 4 errors", "ERRORS: 4 reported"),
    },
    "errors past the print limit, hazards that are warnings, a skipped test": {
        "memcheck": ("finds more errors than it prints", "ERROR SUMMARY: 50 errors were not printed.",
                     "ERRORS: 250 reported"),
        "racecheck": ("finds hazard warnings", "RACECHECK SUMMARY: 2 hazards displayed (0 errors, 2 warnings)",
                      "ERRORS: 2 hazards reported (0 errors, 2 warnings)"),
        "synccheck": ("skips a test", "pytest: 6 passed, 1 skipped in 1.00s",
                      f"INCOMPLETE: {SKIPPED_TEST} skipped: {SKIP_REASON}"),
        "initcheck": CLEAN,
    },
    "hazards that are errors, a skip no record names": {
        "memcheck": CLEAN,
        "racecheck": ("finds hazard errors", "RACECHECK SUMMARY: 3 hazards displayed (2 errors, 1 warning)",
                      "ERRORS: 3 hazards reported (2 errors, 1 warning)"),
        "synccheck": ("skips a test, without a record", "pytest: 6 passed, 1 skipped in 1.00s",
                      "FAILED: exit status 0, pytest: 6 passed, 1 skipped in 1.00s"),
        "initcheck": CLEAN,
    },
}
# behaviour: the tool's summary lines, whether it exits with its status for errors, and pytest's closing line. A
# behaviour that finds something also writes reports before its summary.
STAND_IN_SUMMARIES = {
    "clean": (["ERROR SUMMARY: 0 errors"], False, "7 passed in 1.00s"),
    "finds errors": (["ERROR SUMMARY: 4 errors"], True, "7 passed in 1.00s"),
    "finds more errors than it prints": (
        ["ERROR SUMMARY: 50 errors were not printed. Use --print-limit option to adjust the number of printed errors",
         "ERROR SUMMARY: 250 errors"], True, "7 passed in 1.00s"),
    "finds hazard warnings": (["RACECHECK SUMMARY: 2 hazards displayed (0 errors, 2 warnings)"], False,
                              "7 passed in 1.00s"),
    "finds hazard errors": (["RACECHECK SUMMARY: 3 hazards displayed (2 errors, 1 warning)"], True,
                            "7 passed in 1.00s"),
    "skips a test": (["ERROR SUMMARY: 0 errors"], False, "6 passed, 1 skipped in 1.00s"),
    "skips a test, without a record": (["ERROR SUMMARY: 0 errors"], False, "6 passed, 1 skipped in 1.00s"),
}
STAND_IN_REPORTS, STAND_IN_REPORT_LINES = 4, 25
STAND_IN_VERSION = "Version 0.0.1 (stand-in)"

# Called as compute-sanitizer is: records its arguments and whether the caching allocator is off, then does what
# the table says for its --tool, writing pytest's JUnit record as pytest does (a skipped test with its reason).
STAND_IN = """
import json, os, sys, time
from xml.sax.saxutils import quoteattr
arguments = sys.argv[1:]
if arguments == ["--version"]:
    print("NVIDIA (R) Compute Sanitizer\\n" + {version!r})
    sys.exit()
def value(option):
    return arguments[arguments.index(option) + 1]
tool, log = value("--tool"), value("--log-file")
with open(os.path.join({record!r}, tool + ".json"), "w") as record:
    json.dump({{"arguments": arguments, "no_caching": os.environ.get("PYTORCH_NO_CUDA_MEMORY_CACHING")}}, record)
behaviour = {behaviours!r}[tool]
if behaviour == "hangs":
    print("tests/python/test_x.py::test_that_hangs", flush=True)
    time.sleep(60)
if behaviour == "fails":
    print("========= Error: the stand-in could not start", file=sys.stderr)
    sys.exit(3)
summaries, exits_for_errors, closing = {summaries!r}[behaviour]
reports = {reports} if behaviour.startswith("finds") else 0
with open(log, "w") as out:
    out.write("========= COMPUTE-SANITIZER\\n")
    for report in range(1, reports + 1):
        out.write("========= %s report %d line 01\\n" % (tool, report))
        for line in range(2, {report_lines} + 1):
            out.write("=========     %s report %d line %02d\\n" % (tool, report, line))
        out.write("=========\\n")
    for summary in summaries:
        out.write("========= %s\\n" % summary)
cases = []
for test in [argument for argument in arguments if "::" in argument]:
    path, name = test.split("::")
    skipped = behaviour == "skips a test" and test == {skipped_test!r}
    cases.append("<testcase classname=%s name=%s>%s</testcase>" % (
        quoteattr(path.removesuffix(".py").replace("/", ".")), quoteattr(name),
        "<skipped message=%s />" % quoteattr({skip_reason!r}) if skipped else ""))
junit = next(argument.split("=", 1)[1] for argument in arguments if argument.startswith("--junitxml="))
if behaviour != "skips a test, without a record":
    with open(junit, "w") as out:
        out.write("<testsuites><testsuite>%s</testsuite></testsuites>" % "".join(cases))
print(closing)
sys.exit(int(value("--error-exitcode")) if exits_for_errors else 0)
"""


def stand_in_sanitizer(directory, behaviours):
    path = directory / "compute-sanitizer"
    path.write_text(f"#!{sys.executable}\n" + STAND_IN.format(
        record=str(directory), behaviours=behaviours, summaries=STAND_IN_SUMMARIES, reports=STAND_IN_REPORTS,
        report_lines=STAND_IN_REPORT_LINES, version=STAND_IN_VERSION, skipped_test=SKIPPED_TEST,
        skip_reason=SKIP_REASON))
    path.chmod(0o755)
    return path


@pytest.mark.parametrize("run", STAND_IN_RUNS)
def test_what_each_tool_reported_is_its_verdict_and_every_tool_runs(run, tmp_path, capsys):
    cases = STAND_IN_RUNS[run]
    stand_in = stand_in_sanitizer(tmp_path, {tool: behaviour for tool, (behaviour, _, _) in cases.items()})
    status = sanitize.run_tools(stand_in, seconds=LIMIT, logs=tmp_path / "logs")
    output = capsys.readouterr().out
    assert status == 1, output
    assert output.startswith(f"compute-sanitizer: {stand_in}, {STAND_IN_VERSION}\n"), output
    run_output, verdicts = output.split("== verdicts\n")
    parts = re.split(r"^== (\w+)\n", run_output, flags=re.MULTILINE)[1:]
    sections = dict(zip(parts[::2], parts[1::2]))
    for tool, (behaviour, shown, verdict) in cases.items():
        assert shown in sections[tool] and f"\n{tool}: {verdict}\n" in sections[tool], sections[tool]
        recorded = json.loads((tmp_path / f"{tool}.json").read_text())
        log_file, _, junit_record = sanitize.log_paths(tmp_path / "logs", tool)
        assert recorded["arguments"] == sanitize.tool_command(tool, stand_in, log_file, junit_record)[1:]
        assert (recorded["no_caching"] == "1") == (tool == "memcheck")
        reports_shown = re.findall(rf"{tool} report (\d) line (\d+)", sections[tool])
        assert reports_shown == ([(str(report), f"{line:02d}") for report in range(1, sanitize.REPORTS_SHOWN + 1)
                                  for line in range(1, sanitize.LINES_PER_REPORT + 1)]
                                 if behaviour.startswith("finds") else []), tool
    assert verdicts.splitlines() == [f"{tool}: {verdict}" for tool, (_, _, verdict) in cases.items()]


@pytest.mark.skipif(why_the_real_build_cannot_run() is None, reason="this machine runs the real build")
def test_without_a_gpu_for_the_real_build_no_tool_runs(tmp_path):
    stand_in = stand_in_sanitizer(tmp_path, {tool: "clean" for tool in sanitize.TOOLS})
    run = subprocess.run([ROOT / "scripts" / "sanitize", "--sanitizer", stand_in, "--logs", tmp_path / "logs"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode != 0
    assert run.stdout == (f"the sanitizer run needs a GPU the real build has kernels for (sm_100a or sm_103a): "
                          f"{why_the_real_build_cannot_run()}; no tool was run\n"), run.stderr
    assert not list(tmp_path.glob("*.json"))
