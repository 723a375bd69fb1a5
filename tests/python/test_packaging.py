"""The wheel that `pip wheel .` builds claims CPython 3.13 only: the module is built against the full C API
(pybind11, torch), so a stable-ABI tag would let pip install it on later interpreters that cannot load it. The
installed module finds the libraries it needs in the PyTorch wheel's directories beside it."""
import os
import pathlib
import subprocess
import sys
import sysconfig
import tomllib

import packaging.tags
import pytest
from scikit_build_core.build.common_wheel_helpers import get_targetlib, get_wheel_tag
from scikit_build_core.settings.skbuild_read_settings import SettingsReader

ROOT = pathlib.Path(__file__).resolve().parents[2]
REAL_BUILD = ROOT / "build" / "cuda"
# The wheel is built for x86-64 Linux only; its loader can be told to ignore /etc/ld.so.cache, where a system CUDA
# toolkit would be found.
DYNAMIC_LOADER = "/lib64/ld-linux-x86-64.so.2"


def wheel_tags(config_settings):
    """The tags scikit-build-core gives the wheel it builds from the project's settings, as its wheel build does."""
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    settings = SettingsReader(pyproject, config_settings, state="wheel", retry=False).settings
    if settings.wheel.tags:
        return {packaging.tags.Tag(*tag.split("-")) for tag in settings.wheel.tags}
    return set(get_wheel_tag(settings, targetlib=get_targetlib(settings)).as_tags_set())


# The plain build and a quick filtered one: configuration settings must not change the tag.
@pytest.mark.parametrize("config_settings", [{}, {"cmake.define.KESTRUNE_CONFIG_FILTER": "maxtopk_512"}])
def test_wheel_is_tagged_for_cpython_313_only(monkeypatch, config_settings):
    monkeypatch.chdir(ROOT)
    tags = wheel_tags(config_settings)
    interpreter_and_abi = {(tag.interpreter, tag.abi) for tag in tags}
    assert interpreter_and_abi == {("cp313", "cp313")}
    assert all(tag.platform != "any" for tag in tags)
    # What pip on CPython 3.14 would install: none of it.
    later = packaging.tags.cpython_tags(python_version=(3, 14))
    assert not interpreter_and_abi & {(tag.interpreter, tag.abi) for tag in later}


IMPORT_BEFORE_TORCH = """
import kestrune_cuda
with open("/proc/self/maps") as maps:
    print(next(line.split()[-1] for line in maps if "libcudart.so" in line))
import torch
assert kestrune_cuda.get_alignment_requirement() == (1024, 32)
"""


@pytest.mark.skipif(not REAL_BUILD.is_dir(), reason="needs the real build (scripts/setup)")
def test_installed_module_loads_before_torch_without_a_system_cuda_runtime(tmp_path):
    """Installed into a site-packages directory with torch/ and nvidia/ beside it, as pip installs them, the module
    is imported before torch with the loader's cache (the system's CUDA libraries) out of reach."""
    site_packages = tmp_path / "site-packages"
    subprocess.run(["cmake", "--install", str(REAL_BUILD), "--prefix", str(site_packages)], check=True,
                   capture_output=True)
    installed = pathlib.Path(sysconfig.get_paths()["purelib"])
    for package in ("torch", "nvidia"):
        (site_packages / package).symlink_to(installed / package, target_is_directory=True)
    environment = {name: value for name, value in os.environ.items() if name != "LD_LIBRARY_PATH"}
    environment["PYTHONPATH"] = str(site_packages)
    child = subprocess.run([DYNAMIC_LOADER, "--inhibit-cache", sys.executable, "-c", IMPORT_BEFORE_TORCH],
                           env=environment, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    cuda_runtime = pathlib.Path(child.stdout.split()[0])
    assert cuda_runtime.parent.resolve() == (installed / "nvidia" / "cu13" / "lib").resolve()
