"""What the developer tools' tests share: the checkout they test, and stand-in
programs written for a test."""

import os
import stat

import pytest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))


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
