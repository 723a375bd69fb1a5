"""The policy of every test run, on either build, loaded whatever directory pytest is given: which tests need a
device, the time limit of a real-build test and what ends a test over it, the kernel families whose remaining tests
a hang or a crash skips, trapping tests alone in a child process, a fresh device (and no sticky error) around every
test and fresh processes after a lost CUDA context, and a closing line that accounts for every collected test."""
import faulthandler
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import xml.etree.ElementTree as ElementTree

import pytest
import torch

from this_machine import why_the_real_build_cannot_run
from topk_testing import EMULATED, TRAP_ERROR_PROPERTY

NO_DEVICE = None if EMULATED else why_the_real_build_cannot_run()
HAS_DEVICE = NO_DEVICE is None
# Set, to the test session's process id, in the child process that runs one test marked `traps`.
ISOLATED_CHILD_VARIABLE = "KESTRUNE_ISOLATED_TEST"
IN_ISOLATED_CHILD = ISOLATED_CHILD_VARIABLE in os.environ
# A real-build test's time limit (pytest's --timeout overrides it). On a GPU a device test takes well under a second,
# and the first one of a process a few seconds more (context creation, the module's load); a host test (a build, a
# scratch run) takes longer on a small machine. A kernel that never finishes on hardware cannot be interrupted, so a
# test over its limit ends its process after naming itself; under pytest-xdist (scripts/test) the worker is replaced
# and the run goes on. A test run in a child process of its own has twice the limit for the whole child.
DEVICE_TEST_SECONDS = 60
HOST_TEST_SECONDS = 300
TIMER = pytest.StashKey[threading.Timer]()
# xdist replaces only 4 crashed workers per worker by default, which would end the run at a fifth hang. Hangs and
# crashes of a kernel family after its first are skipped, so this bounds only a crash that repeats in every new
# worker (at collection), which would otherwise restart workers for ever.
WORKER_RESTARTS = 100
# The run's record, a file of JSON lines: which test of a kernel family a worker started, and which hung or ended its
# worker. The process whose test hung or crashed ends, and the workers and children that come after it must know; the
# variable names the record for them.
RUN_RECORD_VARIABLE = "KESTRUNE_RUN_RECORD"
RUN_RECORD = pytest.StashKey[pathlib.Path]()
PHASE = pytest.StashKey[str]()  # the phase of its protocol a test is in: setup, call or teardown
# Set in a process whose CUDA context a test left with a sticky error: the context is lost for good, so the device
# tests after it run in child processes of their own.
LOST_CONTEXT = pytest.StashKey[str]()


def time_limit_seconds(item):
    return item.config.getoption("timeout", None) or (DEVICE_TEST_SECONDS if "device" in item.keywords
                                                      else HOST_TEST_SECONDS)


def kernel_family(item):
    """What a hang or crash of this test says fails: its marked kernel family, else a device test's own file; None
    for a host test."""
    if (marker := item.get_closest_marker("kernel_family")) is not None:
        return marker.args[0]
    return item.nodeid.split("::")[0] if "device" in item.keywords else None


def record(config, event, test, **details):
    with config.stash[RUN_RECORD].open("a") as run_record:
        run_record.write(json.dumps({"event": event, "test": test, **details}) + "\n")


def recorded(config, **wanted):
    """The recorded events that have every field of `wanted`, in the order they happened."""
    events = map(json.loads, config.stash[RUN_RECORD].read_text().splitlines())
    return [event for event in events if wanted.items() <= event.items()]


def record_hang(item, seconds):
    record(item.config, "hung", item.nodeid, family=kernel_family(item), seconds=seconds,
           phase=item.stash.get(PHASE, "setup"))


def why_the_family_stopped(config, family):
    """Why the rest of `family` is skipped: its first test that hung or ended its worker, if any."""
    for event in recorded(config, family=family):
        if event["event"] == "hung":
            return f"the {family} kernels hung: {event['test']} did not finish within {event['seconds']:g} s"
        if event["event"] == "crashed":
            return f"the {family} kernels crashed: {event['test']} ended its worker process"
    return None


def set_up_the_run_record(config):
    """A run's first process makes the record; its xdist workers and trapping tests' children inherit its name."""
    if hasattr(config, "workerinput") or IN_ISOLATED_CHILD:
        config.stash[RUN_RECORD] = pathlib.Path(os.environ[RUN_RECORD_VARIABLE])
        return
    descriptor, path = tempfile.mkstemp(prefix="kestrune-run-record-")
    os.close(descriptor)
    config.stash[RUN_RECORD] = pathlib.Path(path)
    config.add_cleanup(config.stash[RUN_RECORD].unlink)
    os.environ[RUN_RECORD_VARIABLE] = path
    config.pluginmanager.register(WorkerCrashes(config), "kestrune-worker-crashes")


def pytest_collection_modifyitems(config, items):
    skip_device = pytest.mark.skip(reason=f"needs a GPU the real build has kernels for, or the emulated device "
                                          f"({NO_DEVICE})")
    skip_emulator = pytest.mark.skip(reason="needs the emulated build")
    for item in items:
        if "device" in item.keywords and not HAS_DEVICE:
            item.add_marker(skip_device)
        if "emulator" in item.keywords and not EMULATED:
            item.add_marker(skip_emulator)
        if not EMULATED:
            item.add_marker(pytest.mark.timeout(time_limit_seconds(item)))


@pytest.hookimpl(tryfirst=True)  # before xdist's, which reads the restart limit
def pytest_configure(config):
    config.addinivalue_line("markers", "device: runs kernels (the emulated device or a real GPU)")
    config.addinivalue_line("markers", "kernel_family(name): the kernel family a test launches: once a test of it "
                                       "has hit its time limit, its remaining tests are skipped")
    config.addinivalue_line("markers", "emulator: inspects the emulated platform itself")
    config.addinivalue_line("markers", "traps: makes a kernel trap, which on a GPU leaves the process's CUDA context "
                                       "unusable: runs alone in a child process")
    if not EMULATED and not config.pluginmanager.hasplugin("timeout"):
        raise pytest.UsageError("the real-build tests need pytest-timeout (scripts/requirements.txt)")
    if getattr(config.option, "numprocesses", None) and config.option.maxworkerrestart is None:
        config.option.maxworkerrestart = str(WORKER_RESTARTS)
    set_up_the_run_record(config)


def pytest_runtest_protocol(item):
    """A worker's test of a kernel family is recorded as started: should the worker end, the controller knows its
    family."""
    if hasattr(item.config, "workerinput") and (family := kernel_family(item)) is not None:
        record(item.config, "started", item.nodeid, family=family)


# After the skip marks (a test skipped anyway keeps its own reason), before the fixtures.
def pytest_runtest_setup(item):
    item.stash[PHASE] = "setup"
    if (family := kernel_family(item)) is not None and (reason := why_the_family_stopped(item.config, family)):
        pytest.skip(reason)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_call(item):
    item.stash[PHASE] = "call"


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_teardown(item):
    item.stash[PHASE] = "teardown"


def end_the_hung_test(item, seconds):
    """Names the test and where it hangs on standard error (an xdist worker shares it with the run; its stdout is
    not), then ends the process: a call hung in the CUDA driver returns to no signal handler."""
    capture = item.config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture(item)
    sys.stderr.write(f"\nTIME LIMIT: {item.nodeid} did not finish within {seconds:g} s; its process ends here\n")
    sys.stderr.flush()
    faulthandler.dump_traceback(sys.stderr)
    record_hang(item, seconds)
    os._exit(1)


@pytest.hookimpl(tryfirst=True, optionalhook=True)
def pytest_timeout_set_timer(item, settings):
    """Every time limit, whatever its method, is a timer thread. A test that runs in a child process is bounded by
    the child's limit instead."""
    if runs_in_a_child_process(item):
        return True
    timer = threading.Timer(settings.timeout, end_the_hung_test, (item, settings.timeout))
    timer.daemon = True
    item.stash[TIMER] = timer
    timer.start()
    return True


@pytest.hookimpl(tryfirst=True, optionalhook=True)
def pytest_timeout_cancel_timer(item):
    if (timer := item.stash.get(TIMER, None)) is not None:
        timer.cancel()
    return True


def text(output):
    """Output a killed child left, which subprocess gives as bytes whatever `text` asked for."""
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""


def runs_in_a_child_process(item):
    """A trapping test always; on the real build, every device test once this process's CUDA context is lost."""
    if IN_ISOLATED_CHILD:
        return False
    return "traps" in item.keywords or ("device" in item.keywords and LOST_CONTEXT in item.config.stash)


def run_in_child_process(item):
    """Runs one test in a fresh interpreter and takes over its outcome. Not a fork: a forked child cannot use the
    parent's CUDA context."""
    environment = {**os.environ, ISOLATED_CHILD_VARIABLE: str(os.getpid())}
    # C stdio buffers the child's stdout, as under a plain interpreter: what a test reads from it must be flushed.
    environment.pop("PYTHONUNBUFFERED", None)
    with tempfile.TemporaryDirectory() as directory:
        report_path = pathlib.Path(directory) / "report.xml"
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", __name__,
                   f"--junitxml={report_path}", item.nodeid]
        limit = 2 * time_limit_seconds(item)
        try:
            child = subprocess.run(command, cwd=item.config.rootpath, env=environment, capture_output=True, text=True,
                                   timeout=limit)
        except subprocess.TimeoutExpired as expired:
            record_hang(item, limit)
            output = "".join(text(part) for part in (expired.stdout, expired.stderr))
            pytest.fail(f"{item.nodeid}: its child process did not finish within {limit:g} s and was killed:\n"
                        f"{output}", pytrace=False)
        cases = list(ElementTree.parse(report_path).getroot().iter("testcase")) if report_path.exists() else []
        outcomes = {element.tag: element for case in cases for element in case}
    item.user_properties.extend((element.get("name"), element.get("value"))
                                for case in cases for element in case.iter("property"))
    if child.returncode != 0 or "failure" in outcomes or "error" in outcomes:
        pytest.fail(f"child process, exit status {child.returncode}:\n{child.stdout}{child.stderr}", pytrace=False)
    if "skipped" in outcomes:
        pytest.skip(outcomes["skipped"].get("message", ""))


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    if runs_in_a_child_process(pyfuncitem):
        run_in_child_process(pyfuncitem)
        return True
    return None


def pytest_terminal_summary(terminalreporter):
    """Which error each NaN trap surfaced as: on a GPU, the one thing its run settles that no other can."""
    seen = [(report.nodeid, value) for reports in terminalreporter.stats.values() for report in reports
            if getattr(report, "when", None) == "call"
            for name, value in report.user_properties if name == TRAP_ERROR_PROPERTY]
    if seen:
        terminalreporter.write_sep("-", "the errors the NaN traps surfaced as")
        for nodeid, error in seen:
            terminalreporter.write_line(f"{nodeid}: {error}")


def sticky_error():
    """The report of the error that the device's context keeps returning, if any. On the emulated device work
    left queued is not run (its tensors may be gone): the reset drops it."""
    if EMULATED:
        import kestrune_emu
        return kestrune_emu.sticky_fault_report()
    try:
        torch.cuda.synchronize()
    except RuntimeError as error:
        return str(error)
    return None


def must_leave_no_sticky_error(item):
    """A device test that ran in this process, unless it traps: a trap leaves the error on purpose."""
    keywords = item.keywords
    return HAS_DEVICE and "device" in keywords and "traps" not in keywords and not runs_in_a_child_process(item)


@pytest.fixture(autouse=True)
def fresh_platform(request):
    """Every test starts and ends on a fresh emulated device: no sticky error, default properties, empty logs.
    A device test must not leave a sticky error behind; only a test marked `traps`, alone in its process, may. On a
    GPU the process's context cannot recover from one: the device tests after it run in processes of their own."""
    if EMULATED:
        import kestrune_emu
        kestrune_emu.reset()
    yield
    if must_leave_no_sticky_error(request.node) and (error := sticky_error()):
        if not EMULATED:
            request.config.stash[LOST_CONTEXT] = error
        pytest.fail(f"the test left a sticky error behind, which on a GPU loses its process's CUDA context (the "
                    f"device tests after it run in processes of their own): {error}", pytrace=False)
    if EMULATED:
        import kestrune_emu
        kestrune_emu.reset()


class WorkerCrashes:
    """The controller's side of an xdist run, where a test that ends its worker is reported. A hang's report says
    where and at which limit it stopped; any other crash skips the rest of its kernel family, as a hang does; and
    the tests left unrun once xdist stops replacing crashed workers are reported as not run, so that the closing
    line accounts for every collected test."""

    def __init__(self, config):
        self.config = config
        self.collected, self.reported, self.unrun = [], set(), []

    @pytest.hookimpl(optionalhook=True)
    def pytest_xdist_node_collection_finished(self, node, ids):
        self.collected = self.collected or list(ids)  # every worker collects the same tests

    @pytest.hookimpl(optionalhook=True)
    def pytest_handlecrashitem(self, crashitem, report, sched):
        if hangs := recorded(self.config, event="hung", test=crashitem):
            report.when = hangs[0]["phase"]
            report.longrepr = (f"TIME LIMIT: {crashitem} did not finish within {hangs[0]['seconds']:g} s; "
                               f"{report.longrepr}")
        elif started := recorded(self.config, event="started", test=crashitem):
            record(self.config, "crashed", crashitem, family=started[-1]["family"])

    def pytest_runtest_logreport(self, report):
        self.reported.add(report.nodeid)

    @pytest.hookimpl(wrapper=True)
    def pytest_runtestloop(self, session):
        result = yield
        self.unrun = [nodeid for nodeid in self.collected if nodeid not in self.reported]
        for nodeid in self.unrun:
            path = nodeid.split("::")[0]
            self.config.hook.pytest_runtest_logreport(report=pytest.TestReport(
                nodeid=nodeid, location=(path, None, nodeid), keywords={}, outcome="skipped",
                longrepr=(path, None, f"Skipped: {self.why_not_run()}"), when="setup"))
        return result

    def why_not_run(self):
        return f"not run: pytest-xdist stopped replacing crashed workers after {self.config.option.maxworkerrestart}"

    def pytest_terminal_summary(self, terminalreporter):
        """Also under -q, where xdist says nothing of its stop."""
        if self.unrun:
            terminalreporter.write_line(f"{len(self.unrun)} tests {self.why_not_run()}")
