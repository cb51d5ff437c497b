"""Measures and prints what verifying late costs: tools/verify of a release
made now, with an empty cache each time, from a mirror that has moved on
(no security index, one security file dropped from its pool) and a
snapshot archive that holds the lock's moment, both stand-ins on 127.0.0.1
laid out of the shared cache's files and Debian's signed indices, against
the same verify from this system's mirror. Run as root, the shared root
made (tools/test makes it), with the cores to use named by taskset:

    taskset -c 0,1 /usr/bin/python3 release/tests/bench_late_verify.py [RUNS]"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path[:0] = [os.path.dirname(HERE), HERE]

import wholerun  # noqa: E402
from conftest import Servers  # noqa: E402
from archives import Archives, clean_env  # noqa: E402
from test_wholerun_moved_on import security_only  # noqa: E402
from notice_release import ROOT  # noqa: E402


def timed(command, env, cwd):
    cache = tempfile.mkdtemp(prefix='bench-cache-', dir=wholerun.LARGE)
    start = time.monotonic()
    done = subprocess.run(command, cwd=cwd, env=clean_env(BUILD_ROOT_CACHE=cache, **env),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          stdin=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    shutil.rmtree(cache, ignore_errors=True)
    if done.returncode != 0:
        sys.exit(done.stdout)
    return seconds


def main(runs):
    shared = os.path.dirname(wholerun.shared_root())
    work = wholerun.large_folder('bench-late-')
    servers = Servers(work)
    try:
        archives = Archives(os.path.join(work, 'archives'), shared, servers, changed=None,
                            dropped=security_only()[0])
        repository = os.path.join(work, 'repository')
        commit = wholerun.snapshot_repo(ROOT, repository, 'A release to verify late')
        out = os.path.join(work, 'dist')
        subprocess.run([os.path.join(repository, 'tools', 'release'), out], cwd=repository,
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        verify = [os.path.join(repository, 'tools', 'verify'),
                  os.path.join(out, 'RIVuvodaVeder.exe'), commit]
        cases = {
            'late: the mirror moved on, a snapshot archive (stand-ins)': {
                'BUILD_ROOT_MIRROR': archives.mirror,
                'BUILD_ROOT_SECURITY_MIRROR': archives.security,
                'BUILD_ROOT_SNAPSHOT': archives.snapshot},
            "now: this system's mirror": {'BUILD_ROOT_SNAPSHOT': 'none'},
        }
        for name, env in cases.items():
            seconds = [timed(verify, env, repository) for _ in range(runs)]
            print(f'{name}: min {min(seconds):.1f} s, median {statistics.median(seconds):.1f} s,'
                  f' max {max(seconds):.1f} s ({runs} runs, empty cache each)')
    finally:
        servers.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 3)
