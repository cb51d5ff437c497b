"""BUILDINFO read as its fields, and the toolchain comparison that verify
prints."""

import os
import re

import pytest

from notice_release import buildinfo

TOOLS = ["compiler: g++ 12 (Debian g++ 12)", "binutils: ld 2.40", "cmake: cmake version 3.25"]
ROOT_LINES = ["build-root: sha256:abc bookworm amd64", "package: cmake 3.25.1-1 amd64"]


def test_fields():
    info = buildinfo.parse("commit: c0ffee\n" + "".join(line + "\n" for line in TOOLS + ROOT_LINES)
                           + "signing: osslsigncode 2.9\n")
    assert (info.commit, info.signing) == ("c0ffee", "osslsigncode 2.9")
    assert info.toolchain == TOOLS + ROOT_LINES
    assert buildinfo.root_of(info.toolchain) == ("sha256:abc", "bookworm", "amd64")


def test_fields_of_a_release_built_with_its_machines_tools():
    info = buildinfo.parse("commit: c0ffee\n" + "\n".join(TOOLS))
    assert buildinfo.root_of(info.toolchain) is None and info.signing is None
    assert info.toolchain == TOOLS     # the last line needs no newline
    assert buildinfo.parse("compiler: x\n").commit is None


@pytest.mark.parametrize("here", [
    pytest.param(TOOLS, id="the same lines"),
    pytest.param(list(reversed(TOOLS)) + TOOLS[:1], id="in another order, one twice"),
])
def test_the_same_toolchain(here):
    info = buildinfo.parse("commit: c\n" + "\n".join(TOOLS) + "\nsigning: none\n")
    assert buildinfo.toolchain_report(info, here) == \
        (False, ["The toolchain here is the one in BUILDINFO."])


def test_another_toolchain_is_shown_line_by_line():
    info = buildinfo.parse("commit: c\n" + "\n".join(TOOLS) + "\nsigning: none\n")
    here = ["compiler: g++ 14"] + TOOLS[1:]
    assert buildinfo.toolchain_report(info, here) == (True, [
        "The toolchain here differs from the one in BUILDINFO, so the bytes may differ for that"
        " reason alone:",
        "  release: compiler: g++ 12 (Debian g++ 12)",
        "  here:    compiler: g++ 14"])


@pytest.mark.parametrize("count, shown, more", [
    pytest.param(10, 10, None, id="ten lines, all shown"),
    pytest.param(11, 10, "... and 1 more lines", id="eleven lines, ten shown"),
    pytest.param(25, 10, "... and 15 more lines", id="twenty-five lines, ten shown"),
])
def test_at_most_ten_lines_a_side(count, shown, more):
    theirs = ["package: p%02d 1" % i for i in range(count)]
    info = buildinfo.parse("\n".join(theirs))
    differs, lines = buildinfo.toolchain_report(info, ["package: q 1"])
    assert differs
    release = [line for line in lines if line.startswith("  release: ")]
    assert release[:shown] == ["  release: " + line for line in sorted(theirs)[:shown]]
    assert release[shown:] == (["  release: " + more] if more else [])
    assert lines[-1] == "  here:    package: q 1"


def test_signing_line_of_the_packaged_osslsigncode():
    """The package's own version, from dpkg's database, for the file it installed."""
    line = buildinfo.signing_line("/usr/bin/osslsigncode", os.environ)
    assert re.fullmatch(r"osslsigncode [0-9.]+ \(Debian osslsigncode [0-9][^ ]*\)", line), line


def test_signing_line_of_an_osslsigncode_from_no_package(tmp_path):
    """A tool that no package holds is named by its own version line and its path."""
    tool = tmp_path / "osslsigncode"
    tool.write_text('#!/bin/sh\necho "osslsigncode 9.9, using:"\necho "    OpenSSL 3"\n')
    tool.chmod(0o755)
    assert buildinfo.signing_line(str(tool), os.environ) == \
        f"osslsigncode 9.9 ({tool}, from no Debian package)"


AMD64 = TOOLS + ["build-root: sha256:abc bookworm amd64", "package: cmake 3.25.1-1 amd64",
                 "package: cmake-data 3.25.1-1 all"]
ARM64 = TOOLS + ["build-root: sha256:abc bookworm arm64", "package: cmake 3.25.1-1 arm64",
                 "package: cmake-data 3.25.1-1 all"]


def swapped(lines, old, new):
    return [new if line == old else line for line in lines]


# The release's lines | here's | whether they differ (None: the arm64 root of the same lock).
@pytest.mark.parametrize("release, here, differs", [
    pytest.param(AMD64, ARM64, None, id="the arm64 root of the same lock"),
    pytest.param(ARM64, AMD64, None, id="the amd64 root of the same lock"),
    pytest.param(AMD64, swapped(ARM64, "package: cmake 3.25.1-1 arm64", "package: cmake 3.25.1-2 arm64"),
                 True, id="another version in the other root"),
    pytest.param(AMD64, swapped(ARM64, "build-root: sha256:abc bookworm arm64",
                                "build-root: sha256:def bookworm arm64"), True, id="another lock"),
    pytest.param(AMD64, swapped(ARM64, "package: cmake-data 3.25.1-1 all",
                                "package: cmake-data 3.25.1-1 arm64"), True,
                 id="an arch:all package of the root's architecture"),
    pytest.param(AMD64, swapped(ARM64, "package: cmake 3.25.1-1 arm64", "package: cmake 3.25.1-1 amd64"),
                 True, id="a package of the release's architecture in the other root"),
    pytest.param(AMD64, ARM64 + ["package: extra 1 arm64"], True, id="a package more"),
    pytest.param(AMD64, swapped(ARM64, TOOLS[0], "compiler: g++ 14"), True,
                 id="another compiler line"),
])
def test_another_architectures_root_of_the_same_lock(release, here, differs):
    info = buildinfo.parse("commit: c\n" + "\n".join(release) + "\nsigning: none\n")
    got, lines = buildinfo.toolchain_report(info, here)
    if differs is None:
        mine, theirs = here[len(TOOLS)].split()[-1], release[len(TOOLS)].split()[-1]
        assert (got, lines) == (False, [
            f"The toolchain here is the one in BUILDINFO, built in the {mine} root of the same"
            f" lock (the release was built in its {theirs} root)."])
    else:
        assert got and lines[0].startswith("The toolchain here differs")
