"""The wheel that `pip wheel .` builds claims CPython 3.13 only: the module is built against the full C API
(pybind11, torch), so a stable-ABI tag would let pip install it on later interpreters that cannot load it."""
import pathlib
import tomllib

import packaging.tags
import pytest
from scikit_build_core.build.common_wheel_helpers import get_targetlib, get_wheel_tag
from scikit_build_core.settings.skbuild_read_settings import SettingsReader

ROOT = pathlib.Path(__file__).resolve().parents[2]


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
