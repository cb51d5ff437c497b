"""The sandbox that everything of a commit runs in: its bubblewrap line, what
a command inside gets (run for real, as root and as an ordinary user, in a
stand-in root), and a build's output as the sandbox hands it out, judged,
with its bounds of time and space, in a read-only view of this machine's
system.

The builds are small scripts on that read-only view, in the stand-in root,
with no capability, as root and as an ordinary user: their output a file, a
link, a FIFO, a folder or too large; a process left behind; past the time
and the space bounds."""

import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

import pytest

from buildroot_fixtures import standin_root
from notice_release import ROOT, settings as declared, userns
from notice_release.buildroot import sandbox
from notice_release.errors import ChainError

NOBODY = 65534


def options(line):
    """The options of a bwrap line before its "--", each with its arguments."""
    takes = {'--ro-bind': 2, '--bind': 2, '--symlink': 2, '--dev': 1, '--proc': 1, '--tmpfs': 1,
             '--chdir': 1, '--setenv': 2, '--size': 1, '--cap-drop': 1, '--remount-ro': 1}
    found, i = [], 0
    while line[i] != '--':
        n = takes.get(line[i], 0)
        found.append(tuple(line[i:i + n + 1]))
        i += n + 1
    return found, line[i + 1:]


USER_NAMESPACE = [('--unshare-all',), ('--unshare-user',)]


@pytest.mark.parametrize('as_root, user_namespace, namespaces', [
    (True, True, USER_NAMESPACE),
    (True, False, [('--unshare-net',), ('--unshare-pid',), ('--unshare-ipc',), ('--unshare-uts',),
                   ('--unshare-cgroup-try',)]),
    (False, True, USER_NAMESPACE),
], ids=['as root: a user namespace too', 'as root where none can be made: every other one',
        'as a user: every namespace'])
@pytest.mark.parametrize('src', [None, '/work/src'], ids=['a build', 'build-root run'])
def test_the_bwrap_line(as_root, user_namespace, namespaces, src):
    line = sandbox.bwrap('/cache/root', ['bash', '-c', 'make'], src=src, as_root=as_root,
                         user_namespace=user_namespace, space=5 << 20)
    assert line[0] == 'bwrap'
    found, command = options(line[1:])
    assert command == ['bash', '-c', 'make']
    assert [o for o in found if o[0].startswith('--unshare')] == namespaces
    assert not any(o[0].startswith(('--share', '--cap-add')) for o in found)
    assert ('--cap-drop', 'ALL') in found
    mounts = [o for o in found if o[0] in ('--ro-bind', '--bind', '--dev', '--proc', '--tmpfs',
                                           '--size')]
    source = [('--bind', src, '/src')] if src else [('--size', str(5 << 20)), ('--tmpfs', '/src')]
    assert mounts == [('--ro-bind', '/cache/root', '/'), ('--dev', '/dev'), ('--proc', '/proc'),
                      ('--size', str(5 << 20)), ('--tmpfs', '/tmp')] + source
    assert ('--remount-ro', '/proc') in found and ('--remount-ro', '/dev') in found
    assert ('--chdir', '/src') in found
    assert {'--die-with-parent', '--new-session'} <= {o[0] for o in found}
    # The environment is cleared first, then BUILD_ENV alone is set.
    names = [o[0] for o in found]
    assert names.index('--clearenv') < names.index('--setenv')
    assert {o[1]: o[2] for o in found if o[0] == '--setenv'} == sandbox.BUILD_ENV


def test_the_system_view():
    """A commit without a lock sees this machine's /usr and the few files the
    toolchain needs, read-only, and nothing else of the host."""
    found, _ = options(sandbox.bwrap(None, ['true'], as_root=True, user_namespace=True)[1:])
    shown = {o[2] for o in found if o[0] == '--ro-bind'} | {o[2] for o in found if o[0] == '--symlink'}
    assert {'/usr', '/etc/alternatives', '/var/lib/dpkg'} <= shown
    assert all(path in ('/usr', *sandbox.SYSTEM_PATHS) or path.strip('/') in sandbox.SYSTEM_TOP
               for path in shown), shown
    assert not any(o[0] == '--bind' for o in found)
    assert found[-len(sandbox.BUILD_ENV) - 3] == ('--remount-ro', '/')


@pytest.mark.parametrize('given, seconds, space', [
    ({}, 600, 1024 << 20),
    ({'BUILD_TIME_LIMIT': '5', 'BUILD_SPACE_LIMIT': '3'}, 5, 3 << 20),
], ids=['defaults', 'set'])
def test_the_limits(given, seconds, space):
    assert sandbox.limits(declared.read(given)) == sandbox.Limits(seconds, space)


@pytest.mark.parametrize('value', ['0', '-1', '1e3', '5 s', '99999999999'])
def test_a_limit_that_is_no_number_is_named(value):
    with pytest.raises(ChainError, match='BUILD_TIME_LIMIT='):
        declared.read({'BUILD_TIME_LIMIT': value})


def runs_bwrap():
    if not shutil.which('bwrap'):
        return 'there is no bwrap'
    try:
        userns.can_enter()
    except ChainError as error:
        return str(error)
    done = subprocess.run(sandbox.bwrap(None, ['true']), capture_output=True)
    return None if done.returncode == 0 else done.stderr.decode(errors='replace')


@pytest.fixture(scope='module')
def shared_tmp():
    """A folder that an ordinary user may read too."""
    where = tempfile.mkdtemp(prefix='notice-sandbox-test.', dir='/var/tmp')
    os.chmod(where, 0o755)
    yield where
    shutil.rmtree(where, ignore_errors=True)


# Run inside: dash's builtins alone. The environment, where it runs, its
# capabilities, what it may write, what /tmp holds, the network devices,
# whether standard input is empty, and how much /tmp holds.
INSIDE = ('export -p; pwd; while read -r key value; do case $key in CapEff:|CapPrm:|CapBnd:) '
          'echo "$key $value";; NoNewPrivs:) echo "$key $value";; esac; done </proc/self/status; '
          'echo made >built; echo x 2>/dev/null >/written && echo root-writable; '
          # Opened for writing, never written: whether the kernel's global
          # settings, sysrq and /dev could be written; each must be refused.
          'for f in /proc/sys/kernel/core_pattern /proc/sysrq-trigger /dev/made /dev/shm/made; do '
          '(exec 3>"$f") 2>/dev/null && echo "writable: $f"; done; '
          'for f in /tmp/* /tmp/.[!.]*; do [ ! -e "$f" ] || echo "in /tmp: $f"; done; '
          '{ read -r _; read -r _; while read -r device _; do echo "net: $device"; done; } '
          '</proc/net/dev; read -r line && echo stdin-read; exit 3')


@pytest.mark.parametrize('as_user, user_namespace', [(False, None), (True, None), (False, False)],
                         ids=['as this process', 'as an ordinary user',
                              'as root where no user namespace can be made'])
def test_what_the_command_gets(shared_tmp, as_user, user_namespace):
    why = runs_bwrap()
    if why:
        pytest.skip(f'bubblewrap cannot run here: {why}')
    if (as_user or user_namespace is False) and os.geteuid() != 0:
        pytest.skip('this is an ordinary user: the case is root\'s')
    where = tempfile.mkdtemp(dir=shared_tmp)
    os.chmod(where, 0o755)
    root = standin_root(os.path.join(where, 'root'))
    src = os.path.join(where, 'src')
    os.mkdir(src)
    # Where no user namespace can be made, as in a chroot: the probe says so.
    code = ('import subprocess, sys; from notice_release import userns;'
            ' from notice_release.buildroot import sandbox;'
            + (' userns.sandbox_user_namespace = lambda: False;' if user_namespace is False else '')
            + f' sys.exit(sandbox.run({root!r}, {src!r}, ["/sh", "-c", {INSIDE!r}]).returncode)')
    command = [sys.executable, '-c', code]
    # The package, where the user can read it (a checkout may lie in root's
    # own home).
    package = os.path.join(where, 'release')
    shutil.copytree(os.path.join(ROOT, 'release', 'notice_release'),
                    os.path.join(package, 'notice_release'),
                    ignore=shutil.ignore_patterns('__pycache__'))
    env = {'PATH': '/usr/bin:/bin', 'PYTHONPATH': package}
    if as_user:
        os.chown(src, NOBODY, NOBODY)
        command = ['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups'] + command
        # Its sandbox needs a user namespace with a fresh /proc, which a
        # container whose /proc is partly covered refuses.
        probe = subprocess.run(command[:4] + [sys.executable, '-c',
                               'import sys; from notice_release import userns;'
                               ' sys.exit(not userns.sandbox_user_namespace())'],
                               capture_output=True, cwd=where, env=env)
        if probe.returncode != 0:
            pytest.skip('an ordinary user may not make a user namespace with a fresh /proc here'
                        + (': ' + probe.stderr.decode(errors='replace').strip()
                           if probe.stderr else ''))
    done = subprocess.run(command, stdout=subprocess.PIPE, cwd=where, env=env)
    assert done.returncode == 3
    lines = done.stdout.decode().splitlines()
    # dash adds PWD of its own; nothing else comes in.
    assert sorted(line for line in lines if line.startswith('export ')) == sorted(
        [f"export {key}='{value}'" for key, value in sandbox.BUILD_ENV.items()] +
        ["export PWD='/src'"])
    # No capability at all; /src is the source, writable; the root is read-only;
    # /tmp is empty; the only network device is the loopback; standard input is empty.
    # Without a user namespace root keeps its bounding set, but with nothing
    # permitted and no_new_privs no program it runs can gain a capability.
    with open('/proc/self/status') as f:
        own = next(line.split()[1] for line in f if line.startswith('CapBnd:'))
    if user_namespace is None and not as_user:
        user_namespace = userns.sandbox_user_namespace()
    bounding = own if user_namespace is False else '0000000000000000'
    assert [line for line in lines if not line.startswith('export ')] == [
        '/src', 'CapPrm: 0000000000000000', 'CapEff: 0000000000000000',
        f'CapBnd: {bounding}', 'NoNewPrivs: 1', 'net: lo:']
    with open(os.path.join(src, 'built')) as f:
        assert f.read() == 'made\n'
    assert not os.path.exists(os.path.join(root, 'written'))


def tree_with(tmp_path, script):
    """A source tree whose build is SCRIPT (bash, run in /src)."""
    tree = tmp_path / 'tree'
    tree.mkdir()
    (tree / 'build.sh').write_text(script)
    return str(tree)


def leftovers(marker):
    """The processes of this machine whose command line holds MARKER."""
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                if marker.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


EXE = 'mkdir -p build && printf "MZ built" >build/RIVuvodaVeder.exe'
WRONG = 'did not make a regular file build/RIVuvodaVeder.exe'


# Each build: its script | the bytes that come out, or what the error says.
@pytest.mark.parametrize('script, outcome', [
    (EXE, b'MZ built'),
    (f'{EXE}; (exec -a notice-leftover-{{}} sleep 600) & disown; echo started', b'MZ built'),
    (f'{EXE}; (sleep 0.3; printf changed >build/RIVuvodaVeder.exe) & disown', b'MZ built'),
    ('mkdir build && ln -s /etc/passwd build/RIVuvodaVeder.exe', WRONG),
    ('mkdir build && ln -s ../build.sh build/RIVuvodaVeder.exe', WRONG),
    ('mkdir build && mkfifo build/RIVuvodaVeder.exe', WRONG),
    ('mkdir -p build/RIVuvodaVeder.exe', WRONG),
    ('mkdir real && printf MZ >real/RIVuvodaVeder.exe && ln -s real build', WRONG),
    ('mkdir build', WRONG),
    ('true', WRONG),
    ('mkdir build && head -c 3M /dev/zero >build/RIVuvodaVeder.exe', 'handed out more than 1048576 bytes'),
    ('mkdir build && head -c 1100K /dev/zero >build/RIVuvodaVeder.exe', WRONG),
    ('echo failing >&2; exit 1', 'failed.'),
    ('(exec -a notice-leftover-{} sleep 600) & exec -a notice-leftover-{} sleep 600',
     'did not end within its time bound of 2 s (BUILD_TIME_LIMIT)'),
    ('head -c 5M /dev/zero >fill', 'it may write 4 MiB in each (BUILD_SPACE_LIMIT'),
    ('head -c 5M /dev/zero >/tmp/fill', 'it may write 4 MiB in each (BUILD_SPACE_LIMIT'),
    ('kill -KILL $PPID; sleep 0.5', WRONG),
], ids=['a regular file', 'a process left running is ended', 'nothing changes it after the build',
        'a link to a file outside', 'a link to a file inside', 'a FIFO', 'a folder',
        'its folder a link', 'no file', 'no folder', 'too large', 'larger than a release', 'a failed build',
        'past the time bound', 'past the space bound in /src', 'past the space bound in /tmp',
        'the sandbox\'s script ended'])
def test_a_build_and_its_output(tmp_path, monkeypatch, script, outcome):
    builds_and_judges(tmp_path, monkeypatch, script, outcome)


@pytest.mark.parametrize('script, outcome', [
    (f'{EXE}; (exec -a notice-leftover-{{}} sleep 600) & disown; echo started', b'MZ built'),
    ('mkdir build && ln -s /etc/passwd build/RIVuvodaVeder.exe', WRONG),
    ('(exec -a notice-leftover-{} sleep 600) & exec -a notice-leftover-{} sleep 600',
     'did not end within its time bound of 2 s (BUILD_TIME_LIMIT)'),
], ids=['a process left running is ended', 'a link', 'past the time bound'])
def test_a_build_as_root_without_a_user_namespace(tmp_path, monkeypatch, script, outcome):
    if os.geteuid() != 0:
        pytest.skip('this is an ordinary user: the case is root\'s')
    monkeypatch.setattr(userns, 'sandbox_user_namespace', lambda: False)
    builds_and_judges(tmp_path, monkeypatch, script, outcome)


def builds_and_judges(tmp_path, monkeypatch, script, outcome):
    """Builds SCRIPT on the system view and checks OUTCOME (the bytes, or what
    the error says), that nothing of it is left and the tree is untouched."""
    # A bound on the output that the 4 MiB of the test's /src can pass.
    monkeypatch.setattr(sandbox, 'OUTPUT_LIMIT', 1 << 20)
    why = runs_bwrap()
    if why:
        pytest.skip(f'bubblewrap cannot run here: {why}')
    marker = f'notice-leftover-{os.getpid()}-{id(script)}'
    tree = tree_with(tmp_path, script.replace('notice-leftover-{}', marker))
    # The case of the time bound has a bound of 2 s; the others one that a
    # loaded machine cannot reach, so that a slow start is not taken for it.
    seconds = 2 if 'time bound' in str(outcome) else 60
    start = time.monotonic()
    log = str(tmp_path / 'build.log')
    try:
        exe = sandbox.build(None, tree, 'bash build.sh', log, sandbox.Limits(seconds, 4 << 20),
                            'the test')
    except ChainError as error:
        exe, message = None, str(error)
    assert time.monotonic() - start < 10
    if isinstance(outcome, bytes):
        assert exe == outcome
    else:
        assert exe is None and outcome in message, message
    # Nothing of the build is left, and the source folder on the host is untouched.
    for _ in range(50):
        if not leftovers(marker):
            break
        time.sleep(0.1)
    assert leftovers(marker) == []
    assert sorted(os.listdir(tree)) == ['build.sh']
    assert os.path.getsize(log) <= sandbox.LOG_LIMIT


def test_the_words_kept_are_bounded(tmp_path):
    why = runs_bwrap()
    if why:
        pytest.skip(f'bubblewrap cannot run here: {why}')
    tree = tree_with(tmp_path, f'head -c 3M /dev/zero | tr "\\0" x >&2; echo the-end >&2; {EXE}')
    log = tmp_path / 'build.log'
    assert sandbox.build(None, tree, 'bash build.sh', str(log), sandbox.Limits(20, 4 << 20),
                         'the test') == b'MZ built'
    words = log.read_bytes()
    assert len(words) == sandbox.LOG_LIMIT and words.endswith(b'the-end\n')


@pytest.mark.parametrize('kind', ['symlink', 'fifo', 'hardlink', 'two files', 'not a tar'])
def test_output_file_refuses(kind):
    """What the sandbox hands out is judged as a stranger's tar."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode='w') as tar:
        folder = tarfile.TarInfo('build')
        folder.type = tarfile.DIRTYPE
        tar.addfile(folder)
        member = tarfile.TarInfo(sandbox.OUTPUT)
        member.type = {'symlink': tarfile.SYMTYPE, 'fifo': tarfile.FIFOTYPE,
                       'hardlink': tarfile.LNKTYPE}.get(kind, tarfile.REGTYPE)
        member.linkname = '/etc/passwd'
        tar.addfile(member, io.BytesIO(b''))
        if kind == 'two files':
            tar.addfile(tarfile.TarInfo(sandbox.OUTPUT), io.BytesIO(b''))
    raw = data.getvalue() if kind != 'not a tar' else b'MZ' * 600
    with pytest.raises(ChainError, match='did not make a regular file'):
        sandbox.output_file(raw, 'the test')
