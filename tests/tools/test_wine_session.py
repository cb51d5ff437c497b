"""The tests' processes end with the ctest that started them, however ctest
ends: a Ctrl-C to its whole process group, as a terminal sends it, or a
SIGTERM or SIGKILL to ctest alone, as a time limit sends it. A small project
of its own runs tools/wine-session's fixture "wine" around two Windows
programs that never end by themselves (Wine's notepad, on the session's
display), with a state of its own, and a pytest entry run as add_pytest_tier
runs it (tests/pytest_tier.py) whose one case waits on a child; every process
of the run carries a mark in its environment, and within seconds of the
signal none is left: not Xvfb, openbox, wineserver, Wine's services, the
programs, pytest nor its child."""

import os
import signal
import subprocess
import time

import pytest

from helpers import kill, processes

MARK = "WINE_SESSION_TEST_RUN"

# Wine and its display (CMake and ctest, which run the suite, are there already).
pytestmark = pytest.mark.needs("wine")


def marked(token):
    """The processes whose environment holds MARK=token: pid -> command name."""
    wanted = "%s=%s" % (MARK, token)
    return {process.pid: process.name
            for process in processes(lambda words: wanted in words, part="environ")}


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


@pytest.fixture
def project(tmp_path, checkout):
    """A configured project: the fixture "wine", two notepads in it, and a pytest entry."""
    session = os.path.join(checkout, "tools", "wine-session")
    source = tmp_path / "source"
    source.mkdir()
    (source / "test_waits.py").write_text(
        "import subprocess\n\n\ndef test_waits():\n    subprocess.run(['sleep', '600'])\n")
    (source / "CMakeLists.txt").write_text("""\
cmake_minimum_required(VERSION 3.25)
project(interrupted NONE)
enable_testing()
set(session {session})
set(state {state})
add_test(NAME start COMMAND ${{session}} start ${{state}})
add_test(NAME stop COMMAND ${{session}} stop ${{state}})
set_tests_properties(start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(stop PROPERTIES FIXTURES_CLEANUP wine)
foreach(n 1 2)
    add_test(NAME notepad_${{n}} COMMAND ${{session}} run ${{state}} notepad)
    set_tests_properties(notepad_${{n}} PROPERTIES FIXTURES_REQUIRED wine)
endforeach()
add_test(NAME waits COMMAND /usr/bin/python3 {tier} -q -p no:cacheprovider {source}/test_waits.py)
""".format(session=session, state=tmp_path / "state", source=source,
           tier=os.path.join(checkout, "tests", "pytest_tier.py")))
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(source), "-B", str(build)], check=True,
                   stdout=subprocess.DEVNULL)
    yield build
    subprocess.run([session, "stop", str(tmp_path / "state")], check=False)


def send_to_group(process, number):
    os.killpg(process.pid, number)


def send_to_ctest(process, number):
    process.send_signal(number)


@pytest.mark.parametrize("send, number", [
    (send_to_group, signal.SIGINT),
    (send_to_ctest, signal.SIGTERM),
    (send_to_ctest, signal.SIGKILL),
], ids=["Ctrl-C to the process group", "SIGTERM to ctest", "SIGKILL to ctest"])
def test_an_ended_ctest_leaves_no_process_of_its_session(project, send, number):
    token = "%d.%d" % (os.getpid(), time.monotonic_ns())
    environment = dict(os.environ, **{MARK: token})
    ctest = subprocess.Popen(["ctest", "--test-dir", str(project), "-j3"], env=environment,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        # Both programs, the session's display and pytest's child are up.
        assert wait_for(lambda: list(marked(token).values()).count("notepad.exe") == 2
                        and {"Xvfb", "sleep"} <= set(marked(token).values()), 120), \
            "the session did not start: %s" % marked(token)
        send(ctest, number)
        ctest.wait(timeout=30)
        assert wait_for(lambda: not marked(token), 15), \
            "left running 15 s after the signal: %s" % marked(token)
    finally:
        for pid in marked(token):
            kill(pid)
        if ctest.poll() is None:
            ctest.kill()
            ctest.wait()
