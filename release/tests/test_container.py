"""tools/verify and tools/build-root where people run them: in a container
with its default settings. Its conditions are made here without a container
runtime (conditions.py): a mount namespace in which parts of /proc are
covered as Podman and Docker cover them, every other proc mount of the host
unmounted (so the kernel refuses a fresh /proc in a user namespace),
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

import conditions
import wholerun
from conditions import COVERED, FRESH_PROC
from notice_release import ROOT
from notice_release.buildroot import userns

pytestmark = pytest.mark.tier('container')

VERIFY = os.path.join(ROOT, 'tools', 'verify')
BUILD_ROOT = os.path.join(ROOT, 'tools', 'build-root')
# What a case that runs in the conditions with /proc covered needs.
needs_container = pytest.mark.needs('container')


def contained(command, cover, drop, read_only=None, env=None, timeout=300):
    """Runs COMMAND (a list) in the container's conditions chosen: its status,
    its output and words together, and the seconds it took."""
    start = time.monotonic()
    status, words = wholerun.in_conditions(command, cover, drop, read_only, env, timeout)
    return status, words, time.monotonic() - start


def probed(cover, drop):
    """What notice_release.buildroot.userns says under those conditions: (its status, its words)."""
    status, words, _ = contained([sys.executable, '-m', 'notice_release.buildroot.userns'], cover,
                                 drop, env={'PYTHONPATH': os.path.join(ROOT, 'release')}, timeout=60)
    return status, words


@pytest.fixture(scope='module')
def verify_of(work):
    """The words of tools/verify of a file against a commit of the source with
    the lock that the run uses (the committed one, unless Debian has moved
    past it), in a repository of its own."""
    repository = os.path.join(work, 'repository')
    commit = wholerun.snapshot_repo(ROOT, repository, 'The commit to verify')
    return lambda exe: [os.path.join(repository, 'tools', 'verify'), exe, commit]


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
@needs_container
def test_a_default_container_is_refused_at_once_with_its_causes(release, tmp_path, command):
    """/proc covered and no CAP_SYS_ADMIN or CAP_NET_ADMIN: status 2 before
    anything is fetched or made, naming each cause and what to do."""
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


@needs_container
def test_with_a_whole_proc_it_verifies_in_a_user_namespace(release, verify_of):
    """No capability to spare, but /proc whole: the sandbox's user namespace."""
    status, words, seconds = contained(verify_of(release), cover=False, drop=True)
    print(f'verified in {seconds:.2f} s')
    assert status == 0, words
    assert 'runs in the sandbox in a user namespace of its own' in words
    assert f'{release} is the build of commit' in words


@needs_container
def test_with_its_capabilities_kept_it_verifies_without_a_user_namespace_and_says_so(release, verify_of):
    """/proc covered, CAP_SYS_ADMIN and CAP_NET_ADMIN kept: the sandbox as
    uid 0 without a user namespace, said in one line with what it does not
    contain; the build still has no capability."""
    status, words = probed(cover=True, drop=False)
    assert status == 1 and 'no fresh /proc' in words, words
    status, words, seconds = contained(verify_of(release), cover=True, drop=False)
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
@needs_container
def test_the_probe_says_which_sandbox_and_why_not_the_other(cover, drop, status, words):
    found, said = probed(cover, drop)
    assert found == status, said
    for word in words:
        assert word in said, said


# A proc mounted beside /proc, in a mount namespace of the case's own: the
# covering alone (its control) then stands for no container, and the kernel
# allows a fresh /proc; the conditions made whole refuse it again, and the
# probe says so.
EXTRA_PROC = 'mkdir -p "$1" && mount -t proc proc "$1" && shift && exec "$@"'
COVER_ALONE = ['sh', '-c', 'mount --bind /dev/null "$1" && shift && exec "$@"', '_', COVERED[0]]


@pytest.mark.parametrize('made_by, command, status, said', [
    (COVER_ALONE, FRESH_PROC, 0, ''),
    (None, FRESH_PROC, 1, 'Operation not permitted'),
    (None, [sys.executable, '-m', 'notice_release.buildroot.userns'], 1, 'no fresh /proc'),
], ids=['covered alone, a fresh /proc is allowed', 'the conditions refuse a fresh /proc',
        'the probe says there is no fresh /proc'])
@needs_container
def test_another_proc_mounted_anywhere_leaves_the_conditions_whole(tmp_path, made_by, command,
                                                                   status, said):
    extra = ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c', EXTRA_PROC, '_',
             str(tmp_path / 'proc')]
    made_by = made_by or conditions.line(cover=True, drop=False)
    done = subprocess.run(extra + made_by + command, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, 'release')))
    assert done.returncode == status and said in done.stdout, done.stdout


@pytest.mark.parametrize('where', ['ro', 'ro/below'], ids=['a folder not writable',
                                                           'a folder that cannot be made'])
@pytest.mark.parametrize('command', [[BUILD_ROOT, 'make'], [BUILD_ROOT, 'info']],
                         ids=['tools/build-root make', 'tools/build-root info'])
@pytest.mark.needs('mounts')
def test_an_unwritable_cache_is_named(tmp_path, where, command):
    (tmp_path / 'ro').mkdir()
    status, words, _ = contained(command, cover=False, drop=False, read_only=str(tmp_path / 'ro'),
                                 env={'BUILD_ROOT_CACHE': str(tmp_path / where)})
    assert status == 2, words
    assert 'BUILD_ROOT_CACHE' in words and str(tmp_path / where) in words, words
    assert 'Traceback' not in words


@pytest.mark.needs('mounts')
def test_an_unwritable_release_folder_is_named_before_the_build(tmp_path):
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
