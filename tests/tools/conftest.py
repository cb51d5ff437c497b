"""What the developer tools' tests share: the checkout they test, and stand-in
programs written for a test. A case declares what it needs as the release
chain's tests do (@pytest.mark.needs, from release/tests/wholerun.py)."""

import os
import stat
import sys

import pytest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The chain's package and its tests' shared modules, where the needs are.
sys.path[:0] = [os.path.join(ROOT, "release"), os.path.join(ROOT, "release", "tests")]

import wholerun  # noqa: E402


def pytest_configure(config):
    wholerun.configure(config)


def pytest_runtest_setup(item):
    wholerun.check_needs(item)


@pytest.fixture
def checkout():
    """The checkout's top folder, whose tools are tested."""
    return ROOT


@pytest.fixture
def stand_ins(tmp_path):
    """A folder of stand-in programs, put first on PATH by the test; write(name, script)
    writes one, executable."""
    folder = tmp_path / "bin"
    folder.mkdir()

    def write(name, script):
        path = folder / name
        path.write_text(script)
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path

    write.folder = folder
    return write
