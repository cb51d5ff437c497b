"""tools/verify and tools/build-root where people run them: in a container
with its default settings. Its conditions are made here without a container
runtime: a mount namespace in which parts of /proc are covered as Podman and
Docker cover them (so the kernel refuses a fresh /proc in a user namespace),
and root without CAP_SYS_ADMIN and CAP_NET_ADMIN (setpriv's bounding set),
with unprivileged user namespaces still allowed. Each whole-run case needs
root, and is skipped, saying why, where these conditions cannot be made.

The verifying cases use the shared cached root (the default cache, under
its file lock, as the tools do), so each takes seconds; the refusals make
no root at all.

The covered parts are /proc/keys and /proc/timer_list, bound over with
/dev/null. With both conditions, tools/verify, tools/build-root make and run
end 2 in well under a second, naming the covered /proc, the missing
capabilities and what to do, with no cache made; with /proc whole, verify
ends 0 in a user namespace; with the capabilities kept, it ends 0 as uid 0
without one and says so. The probe's words are checked for each, and an
unwritable BUILD_ROOT_CACHE and release folder are named, status 2, with no
traceback."""

import os
import shutil
import subprocess
import sys
import time

import pytest

from notice_release import ROOT, userns

pytestmark = pytest.mark.tier('container')

VERIFY = os.path.join(ROOT, 'tools', 'verify')
BUILD_ROOT = os.path.join(ROOT, 'tools', 'build-root')
# What Podman and Docker cover by default, among others: files bound over
# with /dev/null, which a fresh /proc in a user namespace would uncover.
COVERED = ('/proc/keys', '/proc/timer_list')
# Runs "$@" in a mount namespace of its own: /proc covered when COVER is 1,
# CAP_SYS_ADMIN and CAP_NET_ADMIN out of the bounding set when DROP is 1 (so
# the command, run by execve, has neither).
CONDITIONS = r'''
set -e
if [ "$COVER" = 1 ]; then for f in ''' + ' '.join(COVERED) + r'''; do mount --bind /dev/null "$f"; done; fi
[ -z "$READ_ONLY" ] || mount -t tmpfs -o ro,size=1m tmpfs "$READ_ONLY"
if [ "$DROP" = 1 ]; then exec setpriv --bounding-set -sys_admin,-net_admin -- "$@"; fi
exec "$@"
'''


def contained(command, cover, drop, read_only=None, env=None, timeout=300):
    """Runs COMMAND (a list) in the container's conditions chosen: its status,
    its output and words together, and the seconds it took."""
    start = time.monotonic()
    done = subprocess.run(
        ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c', CONDITIONS, '_']
        + command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        timeout=timeout, env=dict(os.environ, COVER=str(int(cover)), DROP=str(int(drop)),
                                  READ_ONLY=read_only or '', **(env or {})))
    return done.returncode, done.stdout.decode('utf-8', 'replace'), time.monotonic() - start


def probed(cover, drop):
    """What notice_release.userns says under those conditions: (its status, its words)."""
    status, words, _ = contained([sys.executable, '-m', 'notice_release.userns'], cover, drop,
                                 env={'PYTHONPATH': os.path.join(ROOT, 'release')}, timeout=60)
    return status, words


@pytest.fixture(scope='module')
def mounts():
    """Whether a mount namespace of the test's own can be made here (to cover
    /proc, or to make a folder read-only even to root): None when it can, else
    why not (for the skip)."""
    if os.geteuid() != 0:
        return 'this needs root, to make a mount namespace and cover /proc'
    for tool in ('unshare', 'setpriv', 'bwrap'):
        if not shutil.which(tool):
            return f'there is no {tool}'
    return None


@pytest.fixture(scope='module')
def conditions(mounts):
    """Whether the container's conditions can be made here, from a host whose
    own /proc lets the sandbox have a user namespace: None when they can,
    else why not (for the skip)."""
    if mounts:
        return mounts
    status, words = probed(False, False)
    if status != 0:
        return ('the sandbox cannot be entered in a user namespace here even with this /proc'
                f' (as in a container or a chroot): {words.strip()}')
    return None


def needs(conditions):
    if conditions:
        pytest.skip(conditions)


@pytest.fixture
def release(tmp_path, reference):
    """The reference build, alone in a folder, as a release's file."""
    path = tmp_path / 'release' / 'RIVuvodaVeder.exe'
    path.parent.mkdir()
    shutil.copyfile(reference.exe, path)
    return str(path)


@pytest.mark.parametrize('command', [
    lambda exe: [VERIFY, exe],
    lambda exe: [BUILD_ROOT, 'make'],
    lambda exe: [BUILD_ROOT, 'run', '--src', os.path.dirname(exe), '--', 'true'],
], ids=['tools/verify', 'tools/build-root make', 'tools/build-root run'])
def test_a_default_container_is_refused_at_once_with_its_causes(conditions, release, tmp_path,
                                                                command):
    """/proc covered and no CAP_SYS_ADMIN or CAP_NET_ADMIN: status 2 before
    anything is fetched or made, naming each cause and what to do."""
    needs(conditions)
    cache = tmp_path / 'cache'
    status, words, seconds = contained(command(release), cover=True, drop=True,
                                       env={'BUILD_ROOT_CACHE': str(cache)})
    assert status == 2, words
    print(f'refused in {seconds:.2f} s')
    # Nothing was made, and the cache was not even opened.
    assert not cache.exists()
    assert seconds < 30, words
    said = ' '.join(words.split())
    for cause in ['No sandbox can be entered here', 'no fresh /proc', COVERED[0],
                  'lacks CAP_SYS_ADMIN and CAP_NET_ADMIN', '--privileged',
                  'as an ordinary user on a host that allows user namespaces']:
        assert cause in said, words
    assert 'Making the build root' not in said and 'regular file' not in said
    assert 'Traceback' not in words


def test_with_a_whole_proc_it_verifies_in_a_user_namespace(conditions, release):
    """No capability to spare, but /proc whole: the sandbox's user namespace."""
    needs(conditions)
    status, words, seconds = contained([VERIFY, release], cover=False, drop=True)
    print(f'verified in {seconds:.2f} s')
    assert status == 0, words
    assert 'runs in the sandbox in a user namespace of its own' in words
    assert f'{release} is the build of commit' in words


def test_with_its_capabilities_kept_it_verifies_without_a_user_namespace_and_says_so(
        conditions, release):
    """/proc covered, CAP_SYS_ADMIN and CAP_NET_ADMIN kept: the sandbox as
    uid 0 without a user namespace, said in one line with what it does not
    contain; the build still has no capability."""
    needs(conditions)
    status, words = probed(cover=True, drop=False)
    assert status == 1 and 'no fresh /proc' in words, words
    status, words, seconds = contained([VERIFY, release], cover=True, drop=False)
    print(f'verified in {seconds:.2f} s')
    assert status == 0, words
    said = ' '.join(words.split())
    assert "runs in the sandbox as this machine's uid 0, with no capability but in no user" \
        " namespace" in said, words
    assert userns.UNCONTAINED in said
    assert f'{release} is the build of commit' in words


@pytest.mark.parametrize('cover, drop, status, words', [
    (True, True, 1, ['No sandbox can be entered here', 'no fresh /proc', COVERED[1]]),
    (False, True, 0, ['in a user namespace of its own', 'Not as uid 0 without a user namespace',
                      'lacks CAP_SYS_ADMIN and CAP_NET_ADMIN']),
    (True, False, 1, ["as this machine's uid 0", 'Not in a user namespace', 'no fresh /proc']),
], ids=['a default container', 'a whole /proc', 'the capabilities kept'])
def test_the_probe_says_which_sandbox_and_why_not_the_other(conditions, cover, drop, status, words):
    needs(conditions)
    found, said = probed(cover, drop)
    assert found == status, said
    for word in words:
        assert word in said, said


@pytest.mark.parametrize('where', ['ro', 'ro/below'], ids=['a folder not writable',
                                                           'a folder that cannot be made'])
@pytest.mark.parametrize('command', [[BUILD_ROOT, 'make'], [BUILD_ROOT, 'info']],
                         ids=['tools/build-root make', 'tools/build-root info'])
def test_an_unwritable_cache_is_named(mounts, tmp_path, where, command):
    needs(mounts)
    (tmp_path / 'ro').mkdir()
    status, words, _ = contained(command, cover=False, drop=False, read_only=str(tmp_path / 'ro'),
                                 env={'BUILD_ROOT_CACHE': str(tmp_path / where)})
    assert status == 2, words
    assert 'BUILD_ROOT_CACHE' in words and str(tmp_path / where) in words, words
    assert 'Traceback' not in words


def test_an_unwritable_release_folder_is_named_before_the_build(mounts, tmp_path):
    needs(mounts)
    (tmp_path / 'ro').mkdir()
    out = tmp_path / 'ro' / 'dist'
    status, words, _ = contained([os.path.join(ROOT, 'tools', 'release'), str(out)], cover=False,
                                 drop=False, read_only=str(tmp_path / 'ro'))
    assert status == 2, words
    assert f'cannot be written to {out}' in words, words
    assert 'Building commit' not in words and 'Traceback' not in words


# The refusal's advice, by what the chain can tell of where it runs; each
# message names the causes found.
CAUSES = {userns.IN_A_USER_NAMESPACE: 'a user namespace can be made, but no fresh /proc in it',
          userns.AS_UID_0: 'this root lacks CAP_SYS_ADMIN and CAP_NET_ADMIN'}


@pytest.mark.parametrize('runtime, ordinary_user, said, not_said', [
    ('Podman', False, ['This runs in a Podman container', '--security-opt unmask=ALL', '--privileged'],
     ['systempaths']),
    ('Docker', False, ['This runs in a Docker container', '--security-opt systempaths=unconfined',
                       'seccomp=unconfined', '--privileged'], ['unmask=ALL']),
    (None, False, ['In a Podman container', 'unmask=ALL', 'in a Docker container',
                   'systempaths=unconfined', 'as an ordinary user on a host that allows'], []),
    (None, True, ['Let this user make user namespaces', 'user.max_user_namespaces',
                  'run the command as root'], ['This runs in']),
], ids=['Podman', 'Docker', 'no container that it can tell', 'an ordinary user'])
def test_the_refusal_says_what_to_do(runtime, ordinary_user, said, not_said):
    message = userns.Sandbox(None, CAUSES, ordinary_user, runtime).refusal()
    for words in said + list(CAUSES.values()):
        assert words in message
    for words in not_said:
        assert words not in message


def test_what_covers_proc_and_which_runtime(tmp_path):
    mountinfo = tmp_path / 'mountinfo'
    mountinfo.write_text(
        '22 1 0:21 / /proc rw,nosuid - proc proc rw\n'
        '23 22 0:22 / /proc/sys/fs/binfmt_misc rw - autofs systemd-1 rw\n'
        '24 22 0:5 /null /proc/keys rw,nosuid - devtmpfs udev rw\n'
        '25 22 0:23 / /proc/acpi ro - tmpfs tmpfs ro\n'
        '26 1 0:24 / /processes rw - ext4 /dev/sda1 rw\n')
    assert userns.covered_proc(str(mountinfo)) == ['/proc/keys', '/proc/acpi']
    (tmp_path / 'containerenv').touch()
    marks = ((str(tmp_path / 'containerenv'), 'Podman'), (str(tmp_path / 'dockerenv'), 'Docker'))
    assert userns.container(marks) == 'Podman'
    assert userns.container(marks[1:]) is None


def test_the_proc_probe_differs_from_the_sandbox_only_in_its_proc():
    """The second probe, which tells a refused fresh /proc from other causes,
    binds the host's /proc where the sandbox mounts its own, and nothing else
    differs."""
    from notice_release.buildroot import sandbox
    line = sandbox.probe_line(True)
    bound = userns.with_proc_bound(line)
    assert '--proc' not in bound
    i = line.index('--proc')
    assert line[i:i + 4] == ['--proc', '/proc', '--remount-ro', '/proc']
    assert bound == line[:i] + ['--ro-bind', '/proc', '/proc'] + line[i + 4:]
