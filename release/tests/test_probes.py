"""The user-namespace probes of tools/build-root, tools/test-in-debian and
notice_release.buildroot.userns where no user namespace can be made: under a
stand-in for unshare that fails as util-linux's does inside a chroot (it forks
the child that waits to run newuidmap, which never ends), and one whose mapping
hangs. Each caller must end within seconds, say why, and leave no process
behind. And the tests' servers end with the test that started them, also
when it is killed outright, as a runner's time limit may do. The cases run
side by side, each with a folder of its own.

    /usr/bin/python3 -m pytest -q release/tests/test_probes.py --tier probes
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import time

import pytest

import wholerun
from helpers import kill, running
from servers import command as server_command, port_when_listening

pytestmark = pytest.mark.tier('probes')

# The stand-in notes its own pid and its child's in the pids file. "chroot":
# every namespace is refused, and a mapping leaves its waiting child; "hang":
# a plain namespace is made, and the mapping never ends. @PIDS@ and @MODE@
# are its case's.
UNSHARE = '''#!/bin/sh
echo $$ >>@PIDS@
case " $* " in
    *" --map-auto "*)
        sleep 600 &
        echo $! >>@PIDS@
        [ @MODE@ = hang ] && wait
        echo "unshare: unshare failed: Operation not permitted" >&2
        exit 1 ;;
esac
[ @MODE@ = chroot ] || exit 0
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
'''
# An ordinary user, for tools/test-in-debian.
ID = '#!/bin/sh\n[ "$1" = -un ] && echo someone || echo 1000\n'


# The stand-in's mode | the seconds the caller may take | its status | text
# its words must have | the caller, given the source.
PROBES = [
    ('chroot', 5, 1, 'Operation not permitted',
     lambda source: [sys.executable, '-m', 'notice_release.buildroot.userns', '--map']),
    ('chroot', 5, 1, 'Operation not permitted',
     lambda source: [sys.executable, '-m', 'notice_release.buildroot.userns']),
    ('hang', 20, 1, 'did not end within',
     lambda source: [sys.executable, '-m', 'notice_release.buildroot.userns', '--map']),
    ('chroot', 5, 1, 'this needs user namespaces with subordinate ids',
     lambda source: [os.path.join(source, 'tools', 'test-in-debian'), 'bookworm']),
    # As root, tools/build-root runs as an ordinary user (nobody) to probe at
    # all; setpriv keeps the environment, and so the stand-ins' PATH.
    ('chroot', 10, 2, 'may not make a user namespace',
     lambda source: wholerun.as_nobody() + [os.path.join(source, 'tools', 'build-root'), 'make']),
]
PROBE_IDS = ['chroot: python3 -m notice_release.buildroot.userns --map',
             'chroot: python3 -m notice_release.buildroot.userns',
             'hang: python3 -m notice_release.buildroot.userns --map',
             'chroot: tools/test-in-debian bookworm',
             'chroot: tools/build-root make, as an ordinary user']
SERVERS = ['files', 'silent', 'timestamp']


def probe(source, work, mode, caller):
    """Runs CALLER under the stand-ins in MODE: (its status, its words, the
    seconds it took, the pids that the stand-in noted that still run)."""
    folders = {name: os.path.join(work, name) for name in ('bin', 'cache', 'tmp')}
    for folder in folders.values():
        os.makedirs(folder)
        os.chmod(folder, 0o777 if folder != folders['bin'] else 0o755)
    os.chmod(work, 0o755)
    pids = os.path.join(work, 'pids')
    with open(pids, 'w'):
        os.chmod(pids, 0o666)
    for name, text in [('unshare', UNSHARE.replace('@PIDS@', pids).replace('@MODE@', mode)),
                       ('id', ID)]:
        with open(os.path.join(folders['bin'], name), 'w') as f:
            f.write(text)
        os.chmod(os.path.join(folders['bin'], name), 0o755)
    env = dict(os.environ, PATH=f'{folders["bin"]}:{os.environ["PATH"]}',
               PYTHONPATH=os.path.join(source, 'release'), BUILD_ROOT_CACHE=folders['cache'],
               HOME=work, TMPDIR=folders['tmp'])
    start = time.monotonic()
    # Its words go to a file: a leftover holding it cannot keep this waiting.
    with open(os.path.join(work, 'out'), 'w+') as out:
        try:
            status = subprocess.run(caller, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=60).returncode
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - start
        time.sleep(0.2)
        out.seek(0)
        words = out.read()
    with open(pids) as f:
        noted = [int(line) for line in f if line.strip()]
    left = [pid for pid in noted if running(pid)]
    for pid in noted:
        kill(pid)
    return status, words, took, left


def killed_test(source, work, mode):
    """Starts server MODE from a stand-in for a test, kills that test
    outright, and tells whether the server ended with it: (whether it
    started, whether it still runs a second after)."""
    os.makedirs(work)
    port, server_pid = os.path.join(work, 'port'), os.path.join(work, 'server.pid')
    # The test: the server in the background, then a wait that the kill ends.
    test = subprocess.Popen(['bash', '-c', '"${@:2}" & echo $! >"$1"; exec sleep 600', '_',
                             server_pid] + server_command(
                                 mode, port, program=os.path.join(source, 'release', 'tests',
                                                                  'servers.py')),
                            stdin=subprocess.DEVNULL)
    port_when_listening(port, lambda: test.poll() is None)
    test.kill()
    test.wait()
    time.sleep(1)
    with open(server_pid) as f:
        pid = int(f.read())
    left = running(pid)
    kill(pid)
    return os.path.exists(port), left


@pytest.fixture(scope='module')
def outcomes(source_snapshot):
    """Every probe and every server's killed test, side by side, on the
    source's snapshot (which any user may read), each in a folder of its own."""
    work = wholerun.large_folder('notice-probes-')
    try:
        with concurrent.futures.ThreadPoolExecutor(len(PROBES) + len(SERVERS)) as pool:
            probes = [pool.submit(probe, source_snapshot, os.path.join(work, f'probe-{i}'), mode,
                                  caller(source_snapshot))
                      for i, (mode, _, _, _, caller) in enumerate(PROBES)]
            servers = {mode: pool.submit(killed_test, source_snapshot,
                                         os.path.join(work, 'server-' + mode), mode)
                       for mode in SERVERS}
            yield ([done.result() for done in probes],
                   {mode: done.result() for mode, done in servers.items()})
    finally:
        shutil.rmtree(work, ignore_errors=True)


@pytest.mark.parametrize('i', range(len(PROBES)), ids=PROBE_IDS)
def test_a_probe_ends_says_why_and_leaves_nothing(outcomes, i):
    mode, seconds, expected, text, _ = PROBES[i]
    status, words, took, left = outcomes[0][i]
    assert (status, took <= seconds, text in words, left) == (expected, True, True, []), (
        f'status {status}, wanted {expected}; {took:.1f} s, at most {seconds}; processes left'
        f' running: {left}; its words:\n{words}')


@pytest.mark.parametrize('mode', SERVERS)
def test_a_server_ends_with_its_killed_test(outcomes, mode):
    started, left = outcomes[1][mode]
    assert started, f'the {mode} server did not start'
    assert not left, f'the {mode} server outlived its killed test'
