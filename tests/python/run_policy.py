"""The policy of every test run, on either build, loaded whatever directory pytest is given: which tests need a
device, the time limit of a real-build test and what ends a test over it, the kernel families whose remaining tests
a hang skips, trapping tests alone in a child process, and a fresh device (and no sticky error) around every test."""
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
# xdist replaces only 4 crashed workers per worker by default, which would end the run at a fifth hang. Hangs of a
# kernel family after its first are skipped, so this bounds only a crash that repeats in every new worker (at
# collection), which would otherwise restart workers for ever.
WORKER_RESTARTS = 100
# The run's record of hung kernel families, a file: the process whose test hung ends, and the workers and children
# that come after it must know. The variable names it for them.
HUNG_FAMILIES_VARIABLE = "KESTRUNE_HUNG_FAMILIES"
HUNG_FAMILIES = pytest.StashKey[pathlib.Path]()


def time_limit_seconds(item):
    return item.config.getoption("timeout", None) or (DEVICE_TEST_SECONDS if "device" in item.keywords
                                                      else HOST_TEST_SECONDS)


def kernel_family(item):
    """What a hang of this test says hangs: its marked kernel family, else a device test's own file; None for a
    host test."""
    if (marker := item.get_closest_marker("kernel_family")) is not None:
        return marker.args[0]
    return item.nodeid.split("::")[0] if "device" in item.keywords else None


def record_hang(item, seconds):
    if (family := kernel_family(item)) is not None:
        with item.config.stash[HUNG_FAMILIES].open("a") as record:
            record.write(json.dumps({"family": family, "test": item.nodeid, "seconds": seconds}) + "\n")


def hang_of_family(config, family):
    """The first recorded hang of `family` in this run, if any."""
    for line in config.stash[HUNG_FAMILIES].read_text().splitlines():
        if (hang := json.loads(line))["family"] == family:
            return hang
    return None


def set_up_the_hung_families_record(config):
    """A run's first process makes the record; its xdist workers and trapping tests' children inherit its name."""
    if hasattr(config, "workerinput") or IN_ISOLATED_CHILD:
        config.stash[HUNG_FAMILIES] = pathlib.Path(os.environ[HUNG_FAMILIES_VARIABLE])
        return
    descriptor, path = tempfile.mkstemp(prefix="kestrune-hung-families-")
    os.close(descriptor)
    config.stash[HUNG_FAMILIES] = pathlib.Path(path)
    config.add_cleanup(config.stash[HUNG_FAMILIES].unlink)
    os.environ[HUNG_FAMILIES_VARIABLE] = path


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
    set_up_the_hung_families_record(config)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    family = kernel_family(item)
    if family is not None and (hang := hang_of_family(item.config, family)) is not None:
        pytest.skip(f"the {family} kernels hung: {hang['test']} did not finish within {hang['seconds']:g} s")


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
    if "traps" in item.keywords and not IN_ISOLATED_CHILD:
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
    if "traps" in pyfuncitem.keywords and not IN_ISOLATED_CHILD:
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


@pytest.fixture(autouse=True)
def fresh_platform(request):
    """Every test starts and ends on a fresh emulated device: no sticky error, default properties, empty logs.
    A device test must not leave a sticky error behind; only a test marked `traps`, alone in its process, may."""
    if EMULATED:
        import kestrune_emu
        kestrune_emu.reset()
    yield
    keywords = request.node.keywords
    if HAS_DEVICE and "device" in keywords and "traps" not in keywords and (error := sticky_error()):
        pytest.fail(f"the test left a sticky error behind, which would fail every later test on a GPU: {error}",
                    pytrace=False)
    if EMULATED:
        import kestrune_emu
        kestrune_emu.reset()

