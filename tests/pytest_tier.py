"""Runs pytest with the arguments given, as a ctest entry does (add_pytest_tier
in CMakeLists.txt), so that it ends with the process that started it: when
that process ends, however (a ctest killed by a time limit), the kernel sends
this one SIGTERM; SIGTERM, from there or from tools/test ending its run,
stops pytest as Ctrl-C does, so that the fixtures' finalizers end what the
tests started."""

import ctypes
import os
import signal
import sys

import pytest

PR_SET_PDEATHSIG = 1


def stop(number, frame):
    # The first SIGTERM alone stops the run: a second (tools/test's to the
    # group, then the parent's death) must not cut the finalizers short.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise KeyboardInterrupt


def main():
    parent = os.getppid()
    signal.signal(signal.SIGTERM, stop)
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    # The parent may have ended before the death signal was asked for.
    if os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGTERM)
    sys.exit(pytest.main(sys.argv[1:]))


main()
