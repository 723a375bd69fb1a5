#!/usr/bin/env python3
"""NVIDIA Compute Sanitizer's four tools, one after another, each over a few device tests of the real build, on a
GPU the real build has kernels for. Prints which compute-sanitizer runs and its version, each tool's summary lines,
exit status, pytest's closing line and the first lines of its first reports, then one verdict per tool; the full
logs go to build/sanitizer/. Exits non-zero when a tool reported errors or hazards, hung, failed or left a chosen test
unchecked (skipped), and, without such a GPU, before running any tool."""
import argparse
import dataclasses
import importlib.metadata
import os
import pathlib
import re
import signal
import subprocess
import sys
import xml.etree.ElementTree

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))  # its sibling module, also when loaded by path
from this_machine import KERNEL_TARGETS, why_the_real_build_cannot_run  # noqa: E402

TOOLS = ("memcheck", "racecheck", "synccheck", "initcheck")
SANITIZER_PACKAGE = "nvidia-cuda-sanitizer-api"
SANITIZER_EXECUTABLE = "compute-sanitizer"
SANITIZER_RELEASE = "2026.3.0"  # what the package pinned in scripts/requirements.txt ships
# compute-sanitizer starts the application through these, from its own directory: without them it starts nothing.
LAUNCHER = ("TreeLauncherSubreaper", "TreeLauncherTargetLdPreloadHelper")
CUDA_TOOLKIT = pathlib.Path("/usr/local/cuda")
TOOLKIT_SANITIZER = pathlib.Path("compute-sanitizer") / SANITIZER_EXECUTABLE  # in a full toolkit, beside its launcher
# One or more tests per kernel family, none marked `traps` (a trap ends the CUDA context).
SANITIZED_TESTS = (
    "tests/python/test_topk_bf16_kernels.py::test_rows_around_topk_and_the_window[N1-unsorted-int32]",
    "tests/python/test_topk_bf16_kernels.py::test_rows_around_topk_and_the_window[N5-sorted-int64]",
    "tests/python/test_topk_bf16_kernels.py::test_nan_marks_only_its_row",
    "tests/python/test_topk_bf16_cluster.py::test_nan_in_another_rank_marks_the_row",
    "tests/python/test_topk_fp32.py::test_rows_around_topk_and_the_window[F1-by-value-int32]",
    "tests/python/test_topk_fp32.py::test_rows_around_topk_and_the_window[F3-by-index-values-int64]",
    "tests/python/test_topk_fp32.py::test_nan_marks_only_its_row[F1]",
)
TOOL_SECONDS = 30 * 60
# pytest's limit per test under a tool, in place of the conftest's; a test over it ends the run, naming itself.
TEST_SECONDS = 10 * 60
CONNECT_SECONDS = 300  # for the tool to reach the instrumented process, which imports PyTorch first
ERRORS_EXIT_STATUS = 86  # the tool's status when it found errors, apart from pytest's own
PRINT_LIMIT = 200
# A substring of the mangled name of every kernel of the module (topk_select_bf16_normal, topk_select_bf16_cluster,
# topk_select_fp32) and of none of PyTorch's.
PRODUCT_KERNELS = "kns=topk_select_"
# initcheck learns which bytes are written from the kernels it sees, and PyTorch's copy kernels write the inputs:
# it sees every kernel.
TOOLS_OF_EVERY_KERNEL = {"initcheck"}
PADDING_BYTES = 1 << 20  # after each allocation, so that an access past a tensor does not land in its neighbour
DEADLOCK_MILLISECONDS = 120_000  # a barrier wait this long is reported as a deadlock where it waits
TOOL_OPTIONS = {
    "memcheck": ["--padding", str(PADDING_BYTES)],
    "racecheck": ["--racecheck-deadlock-timeout", str(DEADLOCK_MILLISECONDS)],
    "synccheck": [],
    "initcheck": [],
}
NO_CACHING_ALLOCATOR = "PYTORCH_NO_CUDA_MEMORY_CACHING"
# An application that uses CUPTI, as the cluster tests' profiler does, cannot run under NVIDIA's tools: this tells
# the tests to collect no launches (tests/python/launched_kernels.py).
WITHOUT_PROFILER = "KESTRUNE_WITHOUT_PROFILER"
REPORTS_SHOWN, LINES_PER_REPORT = 3, 20
OUTPUT_LINES_SHOWN = 20  # the end of the process's output, where a tool that failed or hung says why, or pytest
LOG_DIRECTORY = ROOT / "build" / "sanitizer"

PREFIX = "========="
SUMMARY = re.compile(r"\b(ERROR|RACECHECK|LEAK) SUMMARY: .*")
# The tool's total, not its "ERROR SUMMARY: N errors were not printed." past the print limit.
ERROR_TOTAL = re.compile(r"\bERROR SUMMARY: (\d+) errors?$")
# racecheck's only summary: "RACECHECK SUMMARY: 1 hazard displayed (1 error, 0 warnings)".
HAZARD_TOTAL = re.compile(r"\bRACECHECK SUMMARY: \d+ hazards? displayed \((\d+) errors?, (\d+) warnings?\)$")
BANNER = "COMPUTE-SANITIZER"
PYTEST_CLOSING = re.compile(r"\b(passed|failed|skipped|errors?|no tests ran)\b.* in \d+(\.\d+)?s\b")
PYTEST_NOTES = re.compile(r"^(FAILED|ERROR|SKIPPED|TIME LIMIT:) ")


def can_start_programs(executable):
    executable = pathlib.Path(executable)
    return executable.is_file() and all((executable.resolve().parent / name).is_file() for name in LAUNCHER)


def package_sanitizers(distribution=None):
    """The package's files named compute-sanitizer: the binary, and from 13.4.92 on a wrapper script too."""
    try:
        distribution = distribution or importlib.metadata.distribution(SANITIZER_PACKAGE)
    except importlib.metadata.PackageNotFoundError:
        return []
    return [pathlib.Path(file.locate()) for file in distribution.files or [] if file.name == SANITIZER_EXECUTABLE]


def first_that_starts_programs(candidates):
    return next((candidate.resolve() for candidate in candidates if can_start_programs(candidate)), None)


def pinned_sanitizer(distribution=None):
    """The pinned package's compute-sanitizer, or None when it cannot start a program."""
    return first_that_starts_programs(package_sanitizers(distribution))


def chosen_sanitizer(toolkit=CUDA_TOOLKIT, distribution=None):
    """The CUDA toolkit's compute-sanitizer where it has one, otherwise the pinned package's; None when neither
    can start a program."""
    return first_that_starts_programs([toolkit / TOOLKIT_SANITIZER, *package_sanitizers(distribution)])


def why_no_sanitizer():
    try:
        installed = f"{SANITIZER_PACKAGE} {importlib.metadata.version(SANITIZER_PACKAGE)} has"
    except importlib.metadata.PackageNotFoundError:
        installed = f"{SANITIZER_PACKAGE} is not installed, so it has"
    return (f"no compute-sanitizer that can start a program: the CUDA toolkit has no "
            f"{CUDA_TOOLKIT / TOOLKIT_SANITIZER}, and {installed} none beside its launcher ({', '.join(LAUNCHER)}); "
            f"scripts/setup installs scripts/requirements.txt")


def sanitizer_version(sanitizer):
    version = subprocess.run([str(sanitizer), "--version"], capture_output=True, text=True, timeout=60).stdout
    return version.strip().splitlines()[-1] if version.strip() else "no version"


def log_paths(logs, tool):
    """The tool's log, pytest's output and pytest's JUnit record."""
    return logs / f"{tool}.sanitizer.log", logs / f"{tool}.pytest.log", logs / f"{tool}.pytest.xml"


def pytest_command(junit_record):
    return [sys.executable, "-m", "pytest", *SANITIZED_TESTS, "-v", "-rfEs", "-p", "no:cacheprovider",
            f"--timeout={TEST_SECONDS}", f"--junitxml={junit_record}"]


def sanitizer_command(tool, sanitizer, log_file):
    """compute-sanitizer with its options, to be followed by the application."""
    kernels = [] if tool in TOOLS_OF_EVERY_KERNEL else ["--kernel-name", PRODUCT_KERNELS]
    # Only pytest's process runs CUDA; its tools (nm) stay untracked. After a precise error the next launches
    # still run, so the remaining tests are checked too.
    return [str(sanitizer), "--tool", tool, "--log-file", str(log_file), "--error-exitcode", str(ERRORS_EXIT_STATUS),
            "--print-limit", str(PRINT_LIMIT), "--launch-timeout", str(CONNECT_SECONDS),
            "--target-processes", "application-only", "--destroy-on-device-error", "kernel", *kernels,
            *TOOL_OPTIONS[tool]]


def tool_command(tool, sanitizer, log_file, junit_record):
    return [*sanitizer_command(tool, sanitizer, log_file), *pytest_command(junit_record)]


def tool_environment(tool, environment=os.environ):
    """The real build importable; PyTorch's caching allocator off under memcheck only, so that an access past a
    tensor is not one inside a pooled block."""
    search_path = os.pathsep.join(filter(None, [str(ROOT / "build" / "cuda"), environment.get("PYTHONPATH")]))
    result = dict(environment, KESTRUNE_BUILD="cuda", PYTHONPATH=search_path, PYTHONUNBUFFERED="1")
    result[WITHOUT_PROFILER] = "1"
    result.pop(NO_CACHING_ALLOCATOR, None)
    if tool == "memcheck":
        result[NO_CACHING_ALLOCATOR] = "1"
    return result


def run_with_limit(command, environment, output_path, seconds):
    """The command's exit status, or None when it did not finish within `seconds`. Whatever it started is killed
    either way."""
    with open(output_path, "w") as output:
        child = subprocess.Popen(command, cwd=ROOT, env=environment, stdin=subprocess.DEVNULL, stdout=output,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        try:
            return child.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        finally:
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            child.wait()


def sanitizer_reports(log_text):
    """The tool's reports: each a first line and its indented continuation, without the prefix."""
    reports = []
    for line in log_text.splitlines():
        if not line.startswith(PREFIX):
            continue
        text = line[len(PREFIX):].removeprefix(" ")
        if not text.strip() or text == BANNER or SUMMARY.search(text):
            continue
        if text[0].isspace() and reports:
            reports[-1].append(text)
        else:
            reports.append([text])
    return reports


def junit_name(test):
    """pytest's JUnit classname and name of a test of a module."""
    path, _, name = test.partition("::")
    return path.removesuffix(".py").replace("/", "."), name


def skipped_tests(junit_text):
    """(test, reason) of each test the JUnit record has as skipped; a chosen test by its id. None of a record that
    is not there, or cut short."""
    try:
        cases = xml.etree.ElementTree.fromstring(junit_text).iter("testcase")
    except xml.etree.ElementTree.ParseError:
        return []
    chosen = {junit_name(test): test for test in SANITIZED_TESTS}
    skipped = []
    for case in cases:
        if (skip := case.find("skipped")) is not None:
            name = case.get("classname", ""), case.get("name", "")
            skipped.append((chosen.get(name, "::".join(name)), skip.get("message", "")))
    return skipped


def counted(number, noun):
    return f"{number} {noun}{'' if number == 1 else 's'}"


@dataclasses.dataclass
class ToolRun:
    tool: str
    status: int | None  # None when the tool did not finish within its limit
    seconds: float      # the limit
    sanitizer_log: str
    pytest_output: str
    junit_record: str

    @property
    def summary_lines(self):
        return [match.group(0) for match in map(SUMMARY.search, self.sanitizer_log.splitlines()) if match]

    def totals(self, pattern):
        return [tuple(map(int, match.groups())) for line in self.sanitizer_log.splitlines()
                if (match := pattern.search(line.rstrip()))]

    @property
    def error_count(self):
        return sum(count for count, in self.totals(ERROR_TOTAL))

    @property
    def hazard_counts(self):
        """racecheck's hazards: (errors, warnings)."""
        return tuple(map(sum, zip(*self.totals(HAZARD_TOTAL)))) or (0, 0)

    def findings(self):
        """What the tool's own totals count, or None when they count nothing."""
        errors, warnings = self.hazard_counts
        found = [f"{self.error_count} reported"] if self.error_count else []
        if errors or warnings:
            found.append(f"{counted(errors + warnings, 'hazard')} reported ({counted(errors, 'error')}, "
                         f"{counted(warnings, 'warning')})")
        return ", ".join(found) or None

    @property
    def pytest_closing_line(self):
        closing = [line.strip("= ") for line in self.pytest_output.splitlines() if PYTEST_CLOSING.search(line)]
        return closing[-1] if closing else None

    @property
    def pytest_notes(self):
        return [line for line in self.pytest_output.splitlines() if PYTEST_NOTES.match(line)]

    def verdict(self):
        """clean, or what went wrong (upper case), with why."""
        if self.status is None:
            return f"HUNG: did not finish within {self.seconds:g} s and was killed"
        if found := self.findings():
            return f"ERRORS: {found}"
        if self.status == ERRORS_EXIT_STATUS:
            return f"ERRORS: exit status {self.status}, the tool's for errors, and no count in its summary"
        if not self.summary_lines:
            return f"FAILED: exit status {self.status}, no summary line from the tool"
        closing = self.pytest_closing_line or "no closing line"
        if self.status != 0 or not self.pytest_closing_line:
            return f"FAILED: exit status {self.status}, pytest: {closing}"
        if skipped := skipped_tests(self.junit_record):
            return "INCOMPLETE: " + "; ".join(f"{test} skipped: {reason}" for test, reason in skipped)
        # A skip the JUnit record does not name, as well as no test run, is not a clean run either.
        if not re.search(r"\b\d+ passed\b", closing) or re.search(r"\bskipped\b", closing):
            return f"FAILED: exit status {self.status}, pytest: {closing}"
        return "clean"


def text_of(path):
    return path.read_text(errors="replace") if path.exists() else ""


def run_tool(tool, sanitizer, seconds, logs):
    sanitizer_log, pytest_log, junit_record = log_paths(logs, tool)
    sanitizer_log.unlink(missing_ok=True)
    junit_record.unlink(missing_ok=True)
    status = run_with_limit(tool_command(tool, sanitizer, sanitizer_log, junit_record), tool_environment(tool),
                            pytest_log, seconds)
    return ToolRun(tool, status, seconds, text_of(sanitizer_log), text_of(pytest_log), text_of(junit_record))


def print_what_went_wrong(run):
    reports = sanitizer_reports(run.sanitizer_log)
    if reports:
        print(f"first {min(len(reports), REPORTS_SHOWN)} of {len(reports)} reports, up to {LINES_PER_REPORT} lines "
              f"each:")
        for report in reports[:REPORTS_SHOWN]:
            print("\n".join(report[:LINES_PER_REPORT]))
            print("--")
    print(f"the last {OUTPUT_LINES_SHOWN} lines of its output:")
    print("\n".join(run.pytest_output.splitlines()[-OUTPUT_LINES_SHOWN:]))
    print("--")


def print_run(run, logs):
    print(f"== {run.tool}")
    for line in run.summary_lines or ["no summary line"]:
        print(line)
    print(f"exit status: {'none, killed at its time limit' if run.status is None else run.status}")
    print(f"pytest: {run.pytest_closing_line or 'no closing line'}")
    for line in run.pytest_notes:
        print(line)
    if run.verdict() != "clean":
        print_what_went_wrong(run)
    print(f"{run.tool}: {run.verdict()}")
    print(f"logs: {', '.join(str(path) for path in log_paths(logs, run.tool))}\n", flush=True)


def run_tools(sanitizer, seconds=TOOL_SECONDS, logs=LOG_DIRECTORY):
    """Every tool in turn, whatever became of the one before; returns the exit status of the whole run."""
    logs = logs.resolve()  # the tool runs from the repository's root
    logs.mkdir(parents=True, exist_ok=True)
    print(f"compute-sanitizer: {sanitizer}, {sanitizer_version(sanitizer)}", flush=True)
    runs = []
    for tool in TOOLS:
        print(f"running {tool} over {len(SANITIZED_TESTS)} tests (at most {seconds:g} s) ...", flush=True)
        runs.append(run_tool(tool, sanitizer, seconds, logs))
        print_run(runs[-1], logs)
    print("== verdicts")
    for run in runs:
        print(f"{run.tool}: {run.verdict()}")
    return 0 if all(run.verdict() == "clean" for run in runs) else 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sanitizer", type=pathlib.Path,
                        help="the compute-sanitizer to run (default: the CUDA toolkit's, otherwise the pinned one)")
    parser.add_argument("--tool-seconds", type=float, default=TOOL_SECONDS, help="time limit of each tool's run")
    parser.add_argument("--logs", type=pathlib.Path, default=LOG_DIRECTORY, help="directory of the full logs")
    args = parser.parse_args(argv)
    if (reason := why_the_real_build_cannot_run()) is not None:
        targets = " or ".join(KERNEL_TARGETS.values())
        print(f"the sanitizer run needs a GPU the real build has kernels for ({targets}): {reason}; no tool was run")
        return 1
    if (sanitizer := args.sanitizer or chosen_sanitizer()) is None:
        print(why_no_sanitizer())
        return 1
    return run_tools(sanitizer, args.tool_seconds, args.logs)


if __name__ == "__main__":
    sys.exit(main())
