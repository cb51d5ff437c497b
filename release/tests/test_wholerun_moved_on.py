"""Time passing, with stand-ins on 127.0.0.1 (never the real snapshot
archive): a mirror that "has moved on", its main archive as today but no
index at all for its security archive, as if every security-only version
of the lock had been replaced, while its pool still holds all but one of
those files; and a snapshot archive that holds the lock's moment, Debian's
real signed indices and files laid out as Debian's snapshot archive lays
them out, answering its first requests 429 as a rate-limited archive does.
A release made today still verifies with an empty cache: the security
archive's indices and the one dropped file come from the snapshot archive,
the rest from the mirror's pool, asked of it one request at a time and each
source named; with no snapshot archive that answers, verify ends 2 within
60 s naming the bundle. A lock that pins a version that Debian's index will
never list again (libexpat1 2.5.0-1+deb12u5, with its real file) is named
by tools/build-root status, and tools/release refuses it at once.

    /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs --tier moved_on \\
        release/tests/test_wholerun_moved_on.py"""

import os
import re
import shutil
import subprocess
import time

import pytest

import helpers
import wholerun
from notice_release import ROOT, settings as declared
from notice_release.buildroot import make, sources
from notice_release.buildroot.lock import Lock
from archives import Archives, clean_env

pytestmark = pytest.mark.tier('moved_on')

LOCK = Lock(wholerun.LOCK)
# The version that Debian's security archive replaced two weeks after a lock
# pinned it: its index will never list it again.
GONE = {
    'amd64': 'package: libexpat1 2.5.0-1+deb12u5 amd64 sha256:cae5ded666d8573dd33060bc66fbac21'
             'eea8b101a6b56e2af8bd590fcfa65d79 107940 debian-security pool/updates/main/e/expat/'
             'libexpat1_2.5.0-1+deb12u5_amd64.deb',
    'arm64': 'package: libexpat1 2.5.0-1+deb12u5 arm64 sha256:4a733e7f636de4a4483e3e5d7b02dc8e'
             '788b115361a04dd58df89461ce2ae65a 91748 debian-security pool/updates/main/e/expat/'
             'libexpat1_2.5.0-1+deb12u5_arm64.deb',
}


def security_only():
    """The lock's packages whose file is the security archive's, by name."""
    return sorted(n for n, p in LOCK.files.items() if p.archive == 'debian-security')


@pytest.fixture(scope='module')
def moved_on(work, shared_root, servers):
    """The mirror that moved on, lacking the first security-only file, and a
    snapshot archive whose first two answers are 429, logging each request."""
    log = os.path.join(work, 'snapshot.log')
    made = Archives(work, os.path.dirname(shared_root), servers, changed=None,
                    dropped=security_only()[0], snapshot_options=('--busy', '2', '--log', log))
    made.log = log
    return made


@pytest.fixture(scope='module')
def release(work, shared_root):
    """A release of a commit of the source, made today with the shared cache:
    its repository and commit, and its folder."""
    repository = os.path.join(work, 'repository')
    commit = wholerun.snapshot_repo(ROOT, repository, 'A release of today')
    out = os.path.join(work, 'dist')
    done = subprocess.run([os.path.join(repository, 'tools', 'release'), out], cwd=repository,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout
    return repository, commit, out


def verify_late(release, env, work, name):
    """tools/verify of the release with an empty cache of its own and the
    settings ENV: its status, its words and the seconds it took."""
    repository, commit, out = release
    cache = os.path.join(work, name)
    start = time.monotonic()
    done = subprocess.run([os.path.join(repository, 'tools', 'verify'),
                           os.path.join(out, 'RIVuvodaVeder.exe'), commit],
                          cwd=repository, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, stdin=subprocess.DEVNULL, timeout=900,
                          env=clean_env(BUILD_ROOT_CACHE=cache, **env))
    seconds = time.monotonic() - start
    shutil.rmtree(cache, ignore_errors=True)
    return done.returncode, done.stdout, seconds


@pytest.fixture(scope='module')
def late(moved_on, release, work):
    """The release verified late: the mirror moved on, the snapshot archive busy at first."""
    return verify_late(release, {'BUILD_ROOT_MIRROR': moved_on.mirror,
                                 'BUILD_ROOT_SECURITY_MIRROR': moved_on.security,
                                 'BUILD_ROOT_SNAPSHOT': moved_on.snapshot}, work, 'late')


def test_a_release_verifies_late_each_file_from_where_it_still_is(late, moved_on):
    status, said, _ = late
    assert status == 0, said
    others = len(LOCK.files) - 1
    line = next(line for line in said.splitlines() if line.startswith('The files of '))
    files, _, vouchers = line.partition('; Debian\'s signed indices that vouch for them: ')
    # Every file but the dropped one from the mirror's pool, the dropped one
    # from the snapshot archive; the security archive's vouched for by the
    # moment's index there, the others by the mirror's.
    debian = sum(1 for p in LOCK.files.values() if p.archive == 'debian')
    for count, source in ((others, f'the mirror ({moved_on.mirror}, {moved_on.security})'),
                          (1, f'the snapshot archive ({moved_on.snapshot})')):
        assert re.search(rf'[:,] {count} from {re.escape(source)}(,|$)', files), line
    for count, index in ((debian, f'{moved_on.mirror}/dists/{LOCK.suite}/InRelease'),
                         (len(security_only()), f'{moved_on.snapshot}/archive/debian-security/'
                          f'{LOCK.snapshot}/dists/{LOCK.suite}-security/InRelease')):
        assert re.search(rf'(^|, ){count} from {re.escape(index)}(,|\.$)', vouchers), line


def test_the_snapshot_archive_is_asked_for_little_one_request_at_a_time(late, moved_on):
    with open(moved_on.log) as f:
        asked = [line.split() for line in f]
    # Its two busy answers were waited out; then the moment's security Release
    # and index, and the one file that the mirror's pool lacks, nothing more.
    assert [status for _, _, status, _ in asked[:2]] == ['429', '429']
    served = sorted(path for method, path, status, _ in asked if status == 'served')
    moment = f'/archive/debian-security/{LOCK.snapshot}'
    dropped = LOCK.files[security_only()[0]].pool_path
    assert served[-1] == f'{moment}/{dropped}'
    assert all(path.startswith(f'{moment}/dists/{LOCK.suite}-security/') for path in served[:-1])
    assert len(served) <= 3, served
    assert max(int(at_once) for *_, at_once in asked) == 1


def test_with_no_snapshot_archive_that_answers_verify_names_the_bundle_within_a_minute(
        moved_on, release, work):
    # A closed port: nothing listens there.
    status, said, seconds = verify_late(release, {
        'BUILD_ROOT_MIRROR': moved_on.mirror, 'BUILD_ROOT_SECURITY_MIRROR': moved_on.security,
        'BUILD_ROOT_SNAPSHOT': 'http://127.0.0.1:1'}, work, 'unreachable')
    assert status == 2, said
    assert seconds < 60, seconds
    assert 'No snapshot archive could be reached: 127.0.0.1:1 (' in said, said
    assert 'Set BUILD_ROOT_DEBS to the bundle of this lock that "tools/build-root export"' \
        ' wrote' in said, said


@pytest.mark.parametrize('busy', [0, 2])
def test_the_files_of_a_lock_are_gathered_late_whether_the_snapshot_archive_is_busy_or_not(
        busy, shared_root, servers, work):
    # Gathering and vouching alone, with no root made: 429s are waited out.
    folder = os.path.join(work, f'busy-{busy}')
    archives = Archives(folder, os.path.dirname(shared_root), servers, changed=None,
                        dropped=security_only()[-1], snapshot_options=('--busy', str(busy)))
    settings = declared.read({'BUILD_ROOT_CACHE': os.path.join(folder, 'cache'),
                              'BUILD_ROOT_MIRROR': archives.mirror,
                              'BUILD_ROOT_SECURITY_MIRROR': archives.security,
                              'BUILD_ROOT_SNAPSHOT': archives.snapshot})
    files = make.checked_files(LOCK, settings, sources.of(settings, LOCK.suite))
    assert {n: wholerun.sha256_of(p) for n, p in files.items()} == \
        {n: p.sha256 for n, p in LOCK.files.items()}


# ---- a lock that Debian has moved past

@pytest.fixture(scope='module')
def stale_lock(work):
    """The lock in use with libexpat1 at the version Debian's index dropped."""
    lines = []
    with open(wholerun.LOCK) as f:
        for line in f:
            words = line.split()
            if words[:2] == ['package:', 'libexpat1']:
                line = GONE[words[3]] + '\n'
            lines.append(line)
    path = os.path.join(work, 'stale.lock')
    with open(path, 'w') as f:
        f.writelines(lines)
    return path


def stale_status(lock, cache):
    return subprocess.run([wholerun.TOOL, 'status', '--lock', lock], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL,
                          env=clean_env(BUILD_ROOT_CACHE=cache), timeout=120)


@pytest.mark.needs('mirror')
def test_status_names_a_version_that_debian_no_longer_lists(stale_lock, work):
    done = stale_status(stale_lock, os.path.join(work, 'status-cache'))
    assert done.returncode == 1, done.stdout
    lines = done.stdout.splitlines()
    assert re.match(r'^.*stale\.lock \(bookworm [a-z0-9]+, [0-9]+ packages, of the moment'
                    r' [0-9T]+Z\): 1 of its files cannot be had and vouched for:$', lines[0])
    assert re.match(r'^  libexpat1 2\.5\.0-1\+deb12u5 \([a-z0-9]+\): no signed index that was'
                    r' asked lists it; the mirror has [^ ]+ now', lines[1]), lines
    assert 'Run "tools/build-root update" to pin the lock to the mirror\'s current versions,' \
        ' then run the tests and commit the lock.' in lines


@pytest.mark.needs('mirror')
def test_release_refuses_a_stale_lock_at_once(stale_lock, work):
    repository = os.path.join(work, 'stale-repository')
    wholerun.snapshot(ROOT, repository)
    shutil.copyfile(stale_lock, os.path.join(repository, 'tools', 'build-root.lock'))
    helpers.new_repository(repository, 'A commit of a stale lock')
    out = os.path.join(work, 'stale-dist')
    start = time.monotonic()
    done = subprocess.run([os.path.join(repository, 'tools', 'release'), out], cwd=repository,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          stdin=subprocess.DEVNULL,
                          env=clean_env(BUILD_ROOT_CACHE=os.path.join(work, 'release-cache')))
    assert done.returncode == 1, done.stdout
    assert time.monotonic() - start < 60
    said = stale_status(stale_lock, os.path.join(work, 'status-cache')).stdout
    # The same words as status, about the commit's lock, and nothing built.
    assert said.splitlines()[1] in done.stdout, done.stdout
    assert 'Building commit' not in done.stdout
    assert not os.path.exists(out)


@pytest.mark.needs('committed_lock', 'mirror')
def test_the_committed_lock_can_still_be_had():
    done = subprocess.run([wholerun.TOOL, 'status', '--lock', wholerun.COMMITTED_LOCK],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)
    assert done.returncode == 0, done.stdout
