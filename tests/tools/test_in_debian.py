"""tools/test-in-debian against stand-ins for id (root), curl (the mirror),
mmdebstrap and bwrap, so that no root is made: bad usage is refused with
status 2; a mirror that does not answer, a half-made base in the cache and an
mmdebstrap that fails (and hangs up its process group, as the real one does)
end with status 1 and leave nothing in the cache; a whole base is made once,
used again, and each run ends with the suite's count and status and leaves
no copy behind. Then the count that ends each run, from tools/count-tests."""

import os
import re
import subprocess

import pytest

PACKAGES = ("git", "cmake", "g++", "make", "python3", "curl", "ca-certificates", "googletest")


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    """The stand-ins, whose settings are files in the work folder (each notes
    its calls there), and a base with every package of a new user's machine
    installed. The cases share one cache, in the order of the table."""
    work = tmp_path_factory.mktemp("test-in-debian")
    bin_folder = work / "bin"
    bin_folder.mkdir()
    (work / "tmp").mkdir()
    stand_ins = {
        "id": "#!/bin/sh\necho 0\n",
        "curl": """#!/bin/sh
[ -e "%(work)s/mirror-up" ] && exit 0
echo "curl: (7) Failed to connect" >&2
exit 7
""",
        # Writes the tar made from the base to its target, or half of it and fails.
        "mmdebstrap": """#!/bin/bash
echo mmdebstrap >>"%(work)s/calls"
targets=()
for arg; do [[ $arg == -* ]] || targets+=("$arg"); done
if [ -e "%(work)s/no-space" ]; then
    head -c 1000 /dev/zero >"${targets[1]}"
    echo "E: cannot copy to ${targets[1]}: No space left on device" >&2
    kill -HUP 0
    exit 25
fi
tar -C "%(work)s/base" -cf "${targets[1]}" .
""",
        # Plays the suite: writes its report and the versions into the copy it is given.
        "bwrap": """#!/bin/sh
echo bwrap >>"%(work)s/calls"
printf '%%s\\n' "$@" >"%(work)s/bwrap-arguments"
mkdir -p "$2/root/src/build"
echo '<testsuite><testcase status="run"/><testcase status="run"/><testcase status="fail"/>\
<testcase status="run"/></testsuite>' >"$2/root/src/build/tests.xml"
echo "wine 10.0" >"$2/root/versions"
exit 8
""",
    }
    for name, script in stand_ins.items():
        (bin_folder / name).write_text(script % {"work": work})
        (bin_folder / name).chmod(0o755)
    dpkg = work / "base" / "var" / "lib" / "dpkg"
    dpkg.mkdir(parents=True)
    (work / "base" / "etc").mkdir()
    (work / "base" / "root").mkdir()
    (dpkg / "status").write_text("".join(
        "Package: %s\nStatus: install ok installed\nArchitecture: all\nVersion: 1\n\n" % package
        for package in PACKAGES))
    return work


# name, what the cache holds first (none, half, whole), the mirror (up, down),
# whether mmdebstrap has space, the arguments, the status expected, the
# stand-ins expected to run, and a regular expression for a line of the output.
RUNS = [
    ("no release", "none", "up", "enough", "", 2, "", r"^usage: tools/test-in-debian"),
    ("an unknown release", "none", "up", "enough", "buster", 2, "", r"^Unknown release: buster$"),
    ("two releases", "none", "up", "enough", "bookworm trixie", 2, "",
     r"^usage: tools/test-in-debian"),
    ("a mirror that does not answer", "none", "down", "enough", "bookworm", 1, "",
     r"mirror http://mirror.invalid/debian does not serve bookworm: curl: \(7\)"),
    ("a half-made base is not used", "half", "down", "enough", "bookworm", 1, "",
     r"does not serve bookworm"),
    ("no space for the base", "none", "up", "no", "bookworm", 1, "mmdebstrap",
     r"No space left on device"),
    ("the base is made, and the suite's count ends the run", "none", "up", "enough", "bookworm",
     8, "mmdebstrap bwrap", r"^bookworm: 3 passed, 1 failed$"),
    ("the base is used again", "whole", "up", "enough", "bookworm", 8, "bwrap", r"^    wine 10.0$"),
]


def in_debian(checkout, work, arguments, **settings):
    """tools/test-in-debian ARGUMENTS under the stand-ins, with SETTINGS."""
    environment = {k: v for k, v in os.environ.items() if k != NEEDS}
    environment.update(PATH="%s:%s" % (work / "bin", os.environ["PATH"]), TMPDIR=str(work / "tmp"),
                       TEST_IN_DEBIAN_CACHE=str(work / "cache"),
                       TEST_IN_DEBIAN_MIRROR="http://mirror.invalid/debian",
                       TEST_IN_DEBIAN_SECURITY_MIRROR="none",
                       TEST_IN_DEBIAN_REPORTS=str(work / "reports"), **settings)
    # In a session of its own, so that a hang-up that it lets through ends only it.
    return subprocess.run(["setsid", "--wait", os.path.join(checkout, "tools", "test-in-debian")]
                          + arguments, env=environment, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


@pytest.mark.parametrize("holds, mirror, space, arguments, expected, calls, pattern",
                         [run[1:] for run in RUNS], ids=[run[0] for run in RUNS])
def test_test_in_debian(checkout, work, holds, mirror, space, arguments, expected, calls, pattern):
    cache = work / "cache"
    for setting, wanted in (("mirror-up", mirror == "up"), ("no-space", space != "enough")):
        if wanted:
            (work / setting).touch()
        elif (work / setting).exists():
            (work / setting).unlink()
    (work / "calls").write_text("")
    if holds == "none":
        subprocess.run(["rm", "-rf", str(cache)], check=True)
    elif holds == "half":
        cache.mkdir(exist_ok=True)
        (cache / "bookworm.tar").write_bytes(bytes(512))
        (cache / "bookworm.tar.part.AbCdEf").touch()
    run = in_debian(checkout, work, arguments.split())
    out = run.stdout
    assert run.returncode == expected, out
    assert (work / "calls").read_text().split() == calls.split(), "the stand-ins that ran"
    assert re.search(pattern, out, re.MULTILINE), "the output does not fit %s:\n%s" % (pattern, out)
    assert not os.listdir(work / "tmp"), "a copy or a check was left in TMPDIR"
    if cache.is_dir():
        assert not [name for name in os.listdir(cache) if ".part." in name], \
            "a half-made base was left in the cache"
    if expected == 8:
        assert (cache / "bookworm.tar").stat().st_size > 0, "the base is not in the cache"
    else:
        assert not (cache / "bookworm.tar").exists(), "a base is in the cache"


# The tests' needs that the caller's machine provides, and those a fresh root
# is given: not the ones that it lacks (each ordinary user's and the
# container's, and on another release than the lock's the host's toolchain);
# none where the caller names none, so that its skips stay skips.
NEEDS = "CHAIN_TESTS_NEEDS_PROVIDED"
CALLER = "root userns ordinary_user mirror container host_toolchain arm64"


@pytest.mark.parametrize("release, provided, inside", [
    ("bookworm", CALLER, "root mirror host_toolchain arm64"),
    ("trixie", CALLER, "root mirror arm64"),
    ("bookworm", "", ""),
    ("bookworm", None, None),
], ids=["bookworm", "trixie", "an empty list", "none named"])
def test_the_needs_a_fresh_root_provides(checkout, work, release, provided, inside):
    (work / "mirror-up").touch()
    run = in_debian(checkout, work, [release],
                         **({} if provided is None else {NEEDS: provided}))
    assert run.returncode == 8, run.stdout
    arguments = (work / "bwrap-arguments").read_text().splitlines()
    given = [arguments[i + 2] for i, word in enumerate(arguments)
             if word == "--setenv" and arguments[i + 1] == NEEDS]
    assert given == ([] if inside is None else [inside])


# The count that ends each run: a skipped test (ctest's, not run; GoogleTest's,
# run) is neither passed nor failed, and fails nothing; a test that did not run
# for another reason failed. Each: the report's test cases, --expect, what
# count-tests prints, its status.
SKIP_CTEST = '<testcase status="notrun"><skipped message="SKIP_RETURN_CODE=77"/></testcase>'
SKIP_GTEST = '<testcase status="run" result="skipped"><skipped message=""/></testcase>'
COUNTS = [
    ("all passed", '<testcase status="run"/><testcase status="run"/>', None, "2 passed, 0 failed", 0),
    ("a failure", '<testcase status="run"><failure/></testcase><testcase status="run"/>', None,
     "1 passed, 1 failed", 1),
    ("skipped by ctest", '<testcase status="run"/>' + SKIP_CTEST, None,
     "1 passed, 0 failed, 1 skipped", 0),
    ("skipped by GoogleTest, which --expect does not count as passed", SKIP_GTEST, 1,
     "0 passed, 0 failed, 1 skipped", 1),
    ("not run for another reason", '<testcase status="notrun"/>', None, "0 passed, 1 failed", 1),
]


@pytest.mark.parametrize("cases, expect, printed, expected", [count[1:] for count in COUNTS],
                         ids=["count-tests: " + count[0] for count in COUNTS])
def test_count_tests(checkout, tmp_path, cases, expect, printed, expected):
    report = tmp_path / "report.xml"
    report.write_text("<testsuite>%s</testsuite>" % cases)
    run = subprocess.run([os.path.join(checkout, "tools", "count-tests"), str(report)]
                         + (["--expect", str(expect)] if expect is not None else []),
                         stdout=subprocess.PIPE, text=True)
    assert (run.stdout.strip(), run.returncode) == (printed, expected)
