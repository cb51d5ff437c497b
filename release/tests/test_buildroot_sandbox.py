"""The bubblewrap command that runs in the root: what it shares with the host,
and, run for real with this machine's / as a stand-in root, what the command
inside gets."""

import os
import shutil
import subprocess

import pytest

from buildroot_fixtures import standin_root
from notice_release.buildroot import sandbox
from notice_release.errors import ChainError


def options(line):
    """The options of a bwrap line before its "--", each with its arguments."""
    takes = {'--ro-bind': 2, '--bind': 2, '--dev': 1, '--proc': 1, '--tmpfs': 1,
             '--chdir': 1, '--setenv': 2}
    found, i = [], 0
    while line[i] != '--':
        n = takes.get(line[i], 0)
        found.append(tuple(line[i:i + n + 1]))
        i += n + 1
    return found, line[i + 1:]


@pytest.mark.parametrize('as_root, namespaces', [
    (True, [('--unshare-net',), ('--unshare-pid',), ('--unshare-ipc',), ('--unshare-uts',),
            ('--unshare-cgroup-try',)]),
    (False, [('--unshare-all',)]),
], ids=['as root: every namespace but the user one', 'as a user: every namespace'])
def test_the_bwrap_line(as_root, namespaces):
    line = sandbox.bwrap('/cache/root', '/work/src', ['bash', '-c', 'make'], as_root=as_root)
    assert line[0] == 'bwrap'
    found, command = options(line[1:])
    assert command == ['bash', '-c', 'make']
    assert [o for o in found if o[0].startswith('--unshare')] == namespaces
    assert not any(o[0].startswith('--share') for o in found)
    mounts = [o for o in found if o[0] in ('--ro-bind', '--bind', '--dev', '--proc', '--tmpfs')]
    assert mounts == [('--ro-bind', '/cache/root', '/'), ('--dev', '/dev'), ('--proc', '/proc'),
                      ('--tmpfs', '/tmp'), ('--bind', '/work/src', '/src')]
    assert ('--chdir', '/src') in found
    assert {'--die-with-parent', '--new-session'} <= {o[0] for o in found}
    # The environment is cleared first, then BUILD_ENV alone is set.
    names = [o[0] for o in found]
    assert names.index('--clearenv') < names.index('--setenv')
    assert {o[1]: o[2] for o in found if o[0] == '--setenv'} == sandbox.BUILD_ENV


def runs_bwrap(root):
    if not shutil.which('bwrap'):
        return False
    try:
        sandbox.can_enter()
    except ChainError:
        return False
    return sandbox.run(root, root, ['/sh', '-c', 'true'], capture_output=True).returncode == 0


def test_what_the_command_gets(tmp_path):
    root = standin_root(str(tmp_path / 'root'))
    if not runs_bwrap(root):
        pytest.skip('bubblewrap cannot run here')
    src = tmp_path / 'src'
    src.mkdir()
    # dash's builtins alone: the environment, where it runs, what it may write,
    # what /tmp holds, the network devices, and whether standard input is empty.
    script = ('export -p; pwd; echo made >built; echo x 2>/dev/null >/written && echo root-writable; '
              'for f in /tmp/* /tmp/.[!.]*; do [ ! -e "$f" ] || echo "in /tmp: $f"; done; '
              '{ read -r _; read -r _; while read -r device _; do echo "net: $device"; done; } '
              '</proc/net/dev; read -r line && echo stdin-read; exit 3')
    done = sandbox.run(root, str(src), ['/sh', '-c', script], stdout=subprocess.PIPE)
    assert done.returncode == 3
    lines = done.stdout.decode().splitlines()
    # dash adds PWD of its own; nothing else comes in.
    assert sorted(line for line in lines if line.startswith('export ')) == sorted(
        [f"export {key}='{value}'" for key, value in sandbox.BUILD_ENV.items()] +
        ["export PWD='/src'"])
    # /src is the source, writable; the root is read-only; /tmp is empty; the
    # only network device is the loopback; standard input is empty.
    assert [line for line in lines if not line.startswith('export ')] == ['/src', 'net: lo:']
    assert (src / 'built').read_text() == 'made\n'
    assert not os.path.exists(os.path.join(root, 'written'))
