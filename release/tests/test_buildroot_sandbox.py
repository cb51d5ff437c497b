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

import helpers
import wholerun
from buildroot_fixtures import standin_root
from notice_release import ROOT, build, settings as declared
from notice_release.buildroot import sandbox, userns
from notice_release.errors import ChainError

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


@pytest.mark.parametrize('user_namespace, namespaces', [
    (True, USER_NAMESPACE),
    (False, [('--unshare-net',), ('--unshare-pid',), ('--unshare-ipc',), ('--unshare-uts',),
             ('--unshare-cgroup-try',)]),
], ids=['in a user namespace (root or a user): every namespace',
        'as root where none can be made: every other one'])
@pytest.mark.parametrize('src', [None, '/work/src'], ids=['a build', 'build-root run'])
def test_the_bwrap_line(user_namespace, namespaces, src):
    line = sandbox.bwrap('/cache/root', ['bash', '-c', 'make'], user_namespace, src=src,
                         space=5 << 20)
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
    found, _ = options(sandbox.bwrap(None, ['true'], True)[1:])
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
    assert build.limits_of(declared.read(given)) == sandbox.Limits(seconds, space)


def test_one_deadline_from_the_start():
    """A build's terms set its deadline once, from its time bound, when it
    starts; what is left of it counts down to none, never below."""
    before = time.monotonic()
    terms = sandbox.Terms.from_now(True, sandbox.Limits(0.2, 1 << 20))
    assert before + 0.2 <= terms.deadline <= time.monotonic() + 0.2
    assert 0 < terms.left() <= 0.2
    time.sleep(0.25)
    assert terms.left() == 0


@pytest.mark.parametrize('value', ['0', '-1', '1e3', '5 s', '99999999999'])
def test_a_limit_that_is_no_number_is_named(value):
    with pytest.raises(ChainError, match='BUILD_TIME_LIMIT='):
        declared.read({'BUILD_TIME_LIMIT': value})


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


@pytest.mark.parametrize('as_user, user_namespace', [
    (False, None),
    # Its sandbox needs a user namespace with a fresh /proc, which a container
    # whose /proc is partly covered refuses.
    pytest.param(True, None, marks=pytest.mark.needs('root', 'userns')),
    pytest.param(False, False, marks=pytest.mark.needs('root')),
], ids=['as this process', 'as an ordinary user', 'as root where no user namespace can be made'])
@pytest.mark.needs('sandbox')
def test_what_the_command_gets(shared_tmp, as_user, user_namespace):
    where = tempfile.mkdtemp(dir=shared_tmp)
    os.chmod(where, 0o755)
    root = standin_root(os.path.join(where, 'root'))
    src = os.path.join(where, 'src')
    os.mkdir(src)
    # The way that the probe chose; where no user namespace can be made, as in
    # a chroot, none.
    way = 'False' if user_namespace is False else 'userns.sandbox_user_namespace()'
    code = ('import subprocess, sys; from notice_release.buildroot import sandbox, userns;'
            f' sys.exit(sandbox.run({root!r}, {src!r}, ["/sh", "-c", {INSIDE!r}], {way}).returncode)')
    command = [sys.executable, '-c', code]
    # The package, where the user can read it (a checkout may lie in root's
    # own home).
    package = os.path.join(where, 'release')
    shutil.copytree(os.path.join(ROOT, 'release', 'notice_release'),
                    os.path.join(package, 'notice_release'),
                    ignore=shutil.ignore_patterns('__pycache__'))
    env = {'PATH': '/usr/bin:/bin', 'PYTHONPATH': package}
    if as_user:
        os.chown(src, wholerun.NOBODY, wholerun.NOBODY)
        command = wholerun.as_nobody() + command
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
    return helpers.processes(helpers.holding(marker))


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
@pytest.mark.needs('sandbox')
def test_a_build_and_its_output(tmp_path, monkeypatch, script, outcome):
    builds_and_judges(tmp_path, monkeypatch, script, outcome, None)


@pytest.mark.parametrize('script, outcome', [
    (f'{EXE}; (exec -a notice-leftover-{{}} sleep 600) & disown; echo started', b'MZ built'),
    ('mkdir build && ln -s /etc/passwd build/RIVuvodaVeder.exe', WRONG),
    ('(exec -a notice-leftover-{} sleep 600) & exec -a notice-leftover-{} sleep 600',
     'did not end within its time bound of 2 s (BUILD_TIME_LIMIT)'),
], ids=['a process left running is ended', 'a link', 'past the time bound'])
@pytest.mark.needs('root', 'sandbox')
def test_a_build_as_root_without_a_user_namespace(tmp_path, monkeypatch, script, outcome):
    builds_and_judges(tmp_path, monkeypatch, script, outcome, False)


def builds_and_judges(tmp_path, monkeypatch, script, outcome, user_namespace):
    """Builds SCRIPT on the system view, in a user namespace or not
    (USER_NAMESPACE; None: as the probe chose), and checks OUTCOME (the bytes,
    or what the error says), that nothing of it is left and the tree is
    untouched."""
    # A bound on the output that the 4 MiB of the test's /src can pass.
    monkeypatch.setattr(sandbox, 'OUTPUT_LIMIT', 1 << 20)
    marker = f'notice-leftover-{os.getpid()}-{id(script)}'
    tree = tree_with(tmp_path, script.replace('notice-leftover-{}', marker))
    # The case of the time bound has a bound of 2 s; the others one that a
    # loaded machine cannot reach, so that a slow start is not taken for it.
    seconds = 2 if 'time bound' in str(outcome) else 60
    if user_namespace is None:
        user_namespace = userns.sandbox_user_namespace()
    start = time.monotonic()
    log = str(tmp_path / 'build.log')
    try:
        terms = sandbox.Terms.from_now(user_namespace, sandbox.Limits(seconds, 4 << 20))
        data = sandbox.build(None, tree, 'bash build.sh', log, terms, 'the test')
    except ChainError as error:
        data, message = None, str(error)
    assert time.monotonic() - start < 10
    if isinstance(outcome, bytes):
        assert data == outcome
    else:
        assert data is None and outcome in message, message
    # Nothing of the build is left, and the source folder on the host is untouched.
    for _ in range(50):
        if not leftovers(marker):
            break
        time.sleep(0.1)
    assert leftovers(marker) == []
    assert sorted(os.listdir(tree)) == ['build.sh']
    assert os.path.getsize(log) <= sandbox.LOG_LIMIT


@pytest.mark.needs('sandbox')
def test_the_words_kept_are_bounded(tmp_path):
    tree = tree_with(tmp_path, f'head -c 3M /dev/zero | tr "\\0" x >&2; echo the-end >&2; {EXE}')
    log = tmp_path / 'build.log'
    terms = sandbox.Terms.from_now(userns.sandbox_user_namespace(), sandbox.Limits(20, 4 << 20))
    assert sandbox.build(None, tree, 'bash build.sh', str(log), terms, 'the test') == b'MZ built'
    words = log.read_bytes()
    assert len(words) == sandbox.LOG_LIMIT and words.endswith(b'the-end\n')


@pytest.mark.parametrize('tree, raised', [
    ('missing', subprocess.CalledProcessError),
    ('larger than /src', ChainError),
], ids=['a tree that tar cannot pack', 'a tree that the sandbox stops unpacking'])
@pytest.mark.needs('sandbox')
def test_the_source_is_packed_into_the_sandbox_as_it_unpacks(tmp_path, tree, raised):
    """The tree's tar is fed straight into the sandbox: a tar that fails is
    this machine's error, not a verdict on the build; one that the sandbox
    stops reading (its /src full) ends with it, the build failing as the
    sandbox says; neither leaves a process or a file of the tar behind."""
    folder = tmp_path / 'tree'
    if tree != 'missing':
        folder.mkdir()
        (folder / 'build.sh').write_text(EXE)
        (folder / 'large').write_bytes(os.urandom(3 << 20))
        (folder / 'larger').write_bytes(os.urandom(3 << 20))
    log = tmp_path / 'build.log'
    terms = sandbox.Terms.from_now(userns.sandbox_user_namespace(), sandbox.Limits(20, 4 << 20))
    with pytest.raises(raised) as error:
        sandbox.build(None, str(folder), 'bash build.sh', str(log), terms, 'the test')
    if raised is ChainError:
        assert str(error.value) == 'The build of the test failed.'
    assert helpers.processes(helpers.holding(str(folder))) == []
    assert sorted(os.listdir(tmp_path)) == sorted(['build.log'] * (raised is ChainError)
                                                  + ['tree'] * (tree != 'missing'))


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
