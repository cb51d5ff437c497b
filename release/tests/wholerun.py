"""What the chain's whole-run tests share: the needs a case declares
(`@pytest.mark.needs(...)`, checked before it runs, each missing one a skip
that says why), a snapshot of the source as it is now, the shared cached
build root, a private copy of it for a case that changes a root, and a
throw-away ordinary user with subordinate ids. conftest.py makes them
fixtures; each is made once per run (per worker), when first asked for.

The needs:

    root       the run is root's
    committed_lock  every file of the committed lock can be had here (else
               the run uses a lock pinned at the mirror's current versions,
               and a case whose point is the committed lock itself skips)
    userns     this process may make a user namespace with a fresh /proc
               (the sandbox's strong form); containers that cover parts of
               /proc refuse it
    mirror     this system's Debian mirror answers
    gpg        gpg and gpgv, to sign and check a synthetic archive
    softhsm    SoftHSM2, the stand-in for a token
    wine       Wine and Xvfb, to run a Windows program

An ordinary user's own needs (being made, mapping its subordinate ids, its
user namespace with a fresh /proc) are the `ordinary_user` fixture's: it
skips, saying which is missing.

A whole root is made only where the make is what is tested: once by an
ordinary user and once refused (test_wholerun_build_root.py, the tier
build_root), once by root from a bundle with no network
(test_wholerun_build_root_files.py, build_root_files); every other question
that those tiers ask of a root (which source gives a file, what a source
lacks, what is refused and named) is answered where the files are gathered,
before mmdebstrap runs. Each tier is selected by --tier NAME, which
chain_units' default run leaves out."""

import functools
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import urllib.request

import pytest

from notice_release import ROOT, userns
from notice_release.buildroot import check, fetch, make, sources
from notice_release.buildroot.lock import Lock
HERE = os.path.dirname(os.path.realpath(__file__))
TOOL = os.path.join(ROOT, 'tools', 'build-root')
COMMITTED_LOCK = os.path.join(ROOT, 'tools', 'build-root.lock')
# The lock that the whole runs use (lock_in_use.py, a ctest fixture): the
# committed one, or where Debian has moved past it, one pinned at the mirror's
# current versions; then STALE says what tools/build-root status said of the
# committed one.
IN_USE = os.environ.get('CHAIN_TESTS_LOCK_FOLDER', '')
LOCK = os.path.join(IN_USE, 'build-root.lock') if IN_USE and \
    os.path.isfile(os.path.join(IN_USE, 'build-root.lock')) else COMMITTED_LOCK
STALE = None
if LOCK != COMMITTED_LOCK and os.path.isfile(os.path.join(IN_USE, 'stale.txt')):
    with open(os.path.join(IN_USE, 'stale.txt')) as f:
        STALE = f.read().strip()
# Roots are large: they go to /var/tmp, which is on disk where /tmp may not be.
LARGE = '/var/tmp'
# The range useradd gives the throw-away user, where login.defs gives none.
SUBORDINATE_IDS = '100000-165535'


# ---- needs

def _mirror_answers():
    mirror, _ = sources.mirrors(Lock(LOCK).suite, os.environ.get('BUILD_ROOT_MIRROR'))
    if not mirror:
        return 'this system has no Debian mirror in its apt sources'
    url = f'{mirror}/dists/{Lock(LOCK).suite}/InRelease'
    try:
        with urllib.request.urlopen(url, timeout=15) as answer:
            answer.read(1)
    except OSError as error:
        return f'the mirror does not answer ({url}: {error})'
    return None


def _have(*programs):
    missing = [p for p in programs if not shutil.which(p)]
    return f'{", ".join(missing)} not installed' if missing else None


NEEDS = {
    'root': lambda: None if os.geteuid() == 0 else 'this case needs root',
    'committed_lock': lambda: STALE and f'the committed lock cannot be had here:\n{STALE}',
    'userns': lambda: None if userns.sandbox_user_namespace() else
    'no user namespace with a fresh /proc can be made here',
    'mirror': _mirror_answers,
    'gpg': lambda: _have('gpg', 'gpgv'),
    'softhsm': lambda: None if os.path.exists('/usr/lib/softhsm/libsofthsm2.so') else
    'SoftHSM2 is not installed',
    'wine': lambda: _have('wine', 'Xvfb'),
}


@functools.lru_cache(maxsize=None)
def missing(need):
    """Why NEED is not met here, or None; each need is probed once a run."""
    if need not in NEEDS:
        raise ValueError(f'no such need: {need}')
    return NEEDS[need]()


def check_needs(item):
    """Skips ITEM, naming the first of its declared needs that is missing."""
    for marker in item.iter_markers('needs'):
        for need in marker.args:
            why = missing(need)
            if why:
                pytest.skip(f'needs {need}: {why}')


# ---- the source

def tool(command, *arguments):
    """The words of tools/build-root COMMAND on the lock that the run uses."""
    return [TOOL, command, '--lock', LOCK, *arguments]


def sha256_of(path):
    """The SHA-256 of the file at PATH, as fetch hashes the files it takes;
    an OSError where there is none, so that no two missing files compare
    equal."""
    return fetch.hash_of(path)[1]



def snapshot(source, where):
    """Copies the tracked files of SOURCE, as they are now, into folder WHERE
    (made readable to all), so that uncommitted work is what gets tested."""
    os.makedirs(where, exist_ok=True)
    files = subprocess.run(['git', '-C', source, 'ls-files', '-z'], check=True,
                           stdout=subprocess.PIPE).stdout
    pack = subprocess.Popen(['tar', '--null', '-T', '-', '--ignore-failed-read', '-cf', '-'],
                            cwd=source, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    unpack = subprocess.Popen(['tar', '-C', where, '-xf', '-'], stdin=pack.stdout)
    pack.stdout.close()
    pack.communicate(files)
    assert unpack.wait() == 0 and pack.returncode == 0
    if LOCK != COMMITTED_LOCK and os.path.realpath(source) == os.path.realpath(ROOT):
        # The lock that the run uses, in the commits that the cases make.
        shutil.copyfile(LOCK, os.path.join(where, 'tools', 'build-root.lock'))
    subprocess.run(['chmod', '-R', 'a+rX', where], check=True)
    return where


GIT_AUTHOR = ['-c', 'user.name=Test', '-c', 'user.email=test@invalid', '-c', 'commit.gpgsign=false']


def commit_all(repository, message, author=GIT_AUTHOR):
    """Commits every file of REPOSITORY; the new commit's name."""
    subprocess.run(['git', '-C', repository, 'add', '-A'], check=True)
    subprocess.run(['git', '-C', repository, *author, 'commit', '--quiet', '-m', message],
                   check=True)
    return subprocess.run(['git', '-C', repository, 'rev-parse', 'HEAD'], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def snapshot_repo(source, where, message):
    """Folder WHERE as a repository of one commit: SOURCE's snapshot. Its name."""
    snapshot(source, where)
    subprocess.run(['git', 'init', '--quiet', where], check=True)
    return commit_all(where, message)


# ---- roots

def shared_root():
    """The shared cached root of the lock in use (the default cache), made
    when it is missing or not as locked, under the cache's lock; its folder."""
    made = subprocess.run([TOOL, 'make', '--lock', LOCK], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE,
                          text=True, stdin=subprocess.DEVNULL)
    if made.returncode != 0:
        # Not cached, and nowhere to make it from: the cases that need it skip.
        why = missing('mirror')
        if why:
            pytest.skip(f'needs the shared build root, which is not cached and cannot be made: {why}')
        pytest.fail(f'the shared build root could not be made:\n{made.stderr}')
    return made.stdout.strip()


class PrivateRoot:
    """A copy of the shared root in a cache of its own, with its record,
    for a case that changes a root. For root it is of hard links, which take
    no space: `own(path)` gives a file of the root an inode of its own before
    it is changed in place, so the shared root is never touched. For another
    owner it is a copy, all that owner's, as that owner's make gives it."""

    def __init__(self, shared, cache, owner=None):
        self.lock = Lock(LOCK)
        self.cache = cache
        os.makedirs(os.path.join(cache, make.RECORDS), exist_ok=True)
        self.path = os.path.join(cache, self.lock.root_name)
        self.record = os.path.join(cache, make.RECORDS, self.lock.root_name + '.json')
        self.linked = owner is None
        subprocess.run(['cp', '-a', '-l' if self.linked else '--reflink=auto', shared, self.path],
                       check=True)
        if owner is not None:
            # By number, as OWNER (a user's id or name) may have no group of its name.
            entry = pwd.getpwuid(owner) if isinstance(owner, int) else pwd.getpwnam(owner)
            owner = f'{entry.pw_uid}:{entry.pw_gid}'
            subprocess.run(['chown', '-R', owner, cache], check=True)
        shared_record = os.path.join(os.path.dirname(shared), make.RECORDS,
                                     os.path.basename(shared) + '.json')
        check.write_record(check.record_of(self.path, check.read_record(shared_record)),
                           self.record)
        if owner is not None:
            subprocess.run(['chown', owner, self.record], check=True)

    def own(self, path):
        """The host path of PATH inside the root, made a file of its own."""
        where = check.in_root(self.path, path)
        if self.linked and os.path.isfile(where) and not os.path.islink(where):
            copy = where + '.own'
            shutil.copy2(where, copy)
            os.chown(copy, os.stat(where).st_uid, os.stat(where).st_gid)
            os.rename(copy, where)
        return where

    def env(self):
        """The environment that points the chain at this cache."""
        return dict(os.environ, BUILD_ROOT_CACHE=self.cache)


# ---- an ordinary user

class ThrowAwayUser:
    """An ordinary user made for the run, with subordinate ids and a home of
    its own; removed with the run. `run` runs a command as it, with an
    environment of its own only."""

    def __init__(self, work):
        self.name = f'notice-test-{os.getpid()}'
        self.home = os.path.join(work, 'home')
        subprocess.run(['useradd', '--no-create-home', '--home-dir', self.home,
                        '--shell', '/usr/sbin/nologin', self.name], check=True)
        # Made, the user goes again when any step after fails.
        try:
            with open('/etc/subuid') as f:
                if not any(line.startswith(self.name + ':') for line in f):
                    subprocess.run(['usermod', '--add-subuids', SUBORDINATE_IDS,
                                    '--add-subgids', SUBORDINATE_IDS, self.name], check=True)
            entry = pwd.getpwnam(self.name)
            self.uid, self.gid = entry.pw_uid, entry.pw_gid
            os.makedirs(self.home)
            os.chown(self.home, self.uid, self.gid)
        except BaseException:
            self.remove()
            raise

    def prefix(self):
        return ['setpriv', f'--reuid={self.uid}', f'--regid={self.gid}', '--init-groups']

    def env(self, **settings):
        # No test asks a real snapshot archive.
        return {'PATH': '/usr/bin:/bin', 'HOME': self.home, 'LC_ALL': 'C.UTF-8',
                'BUILD_ROOT_SNAPSHOT': 'none', **settings}

    def run(self, command, settings=None, **options):
        """Runs COMMAND as the user, with its own environment and SETTINGS."""
        return subprocess.run(self.prefix() + ['env', '-i', *[f'{k}={v}' for k, v in
                                                              self.env(**(settings or {})).items()],
                                               *command], **options)

    def give(self, *paths):
        """Makes PATHS (and what they hold) the user's own."""
        subprocess.run(['chown', '-R', f'{self.uid}:{self.gid}', *paths], check=True)

    def why_not_usable(self, release):
        """Why the user cannot make or enter a root here, or None: it must
        read the chain at RELEASE, map its ids (the probe with --map), and
        have the sandbox in a user namespace (the probe alone, which ends 0
        only for that sandbox); each probe says why not."""
        for probe in (['--map'], []):
            done = self.run([sys.executable, '-m', 'notice_release.userns', *probe],
                            settings={'PYTHONPATH': release}, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True,
                            timeout=2 * userns.PROBE_SECONDS + 10)
            if done.returncode != 0:
                return done.stdout.strip() or f'the probe ended {done.returncode}'
        return None

    def remove(self):
        subprocess.run(['userdel', self.name], stderr=subprocess.DEVNULL)


def large_folder(prefix):
    """A folder for roots and caches, on disk; readable to all, so that the
    throw-away user can reach what it is given inside."""
    where = tempfile.mkdtemp(prefix=prefix, dir=LARGE)
    os.chmod(where, 0o755)
    return where
