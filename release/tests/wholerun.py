"""What the chain's whole-run tests share: the needs a case declares
(`@pytest.mark.needs(...)`, checked before it runs, each missing one a skip
that says why, or a failure where the environment says it provides it), a
snapshot of the source as it is now, the shared cached build root, a
private copy of it for a case that changes a root, and a throw-away
ordinary user with subordinate ids. conftest.py makes them fixtures; each
is made once per run (per worker), when first asked for.

The needs, each probed once a run, when a case first declares it:

    root           the run is root's
    committed_lock every file of the committed lock can be had here (else the
                   run uses a lock pinned at the mirror's current versions,
                   and a case whose point is the committed lock itself skips)
    sandbox        the build's sandbox (bubblewrap) can be entered here
    roots          this process can make a build root and enter it: as
                   root, or as an ordinary user with subordinate ids
    userns         an ordinary user may make a user namespace with a fresh
                   /proc (its sandbox); containers that cover parts of
                   /proc refuse it, and a chroot refuses any
    ordinary_user  root can make a throw-away user whose subordinate ids
                   it can map, and who has that sandbox
    mirror         this system's Debian mirror answers
    gpg            gpg and gpgv, to sign and check a synthetic archive
    softhsm        SoftHSM2 and python3-pykcs11, a token to sign with
    wine           Wine and a display for it (Xvfb, openbox, x11-utils)
    arm64          this machine runs arm64 programs in a root: natively,
                   or under binfmt_misc's emulation
    amd64          this machine is amd64
    mounts         root may make a mount namespace of its own, in which to
                   cover /proc or make a folder read-only (unshare, setpriv)
    container      a default container's conditions can be made in one and
                   hold (conditions.py): with /proc covered a fresh /proc in
                   a user namespace is refused, and with it whole the
                   sandbox has a user namespace, as on this host
    host_toolchain this machine's toolchain is the one the lock pins

CHAIN_TESTS_NEEDS_PROVIDED lists the needs that the environment provides,
as CI sets it: a case whose need is listed but missing fails, naming it,
where elsewhere it is skipped."""

import functools
import importlib.util
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import urllib.request

import pytest

import conditions
import helpers
import softhsm
from notice_release import ROOT, build
from notice_release.buildroot import check, fetch, lock as lock_module, make, sandbox, sources, userns
from notice_release.buildroot.lock import Lock
from notice_release.errors import ChainError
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
# The switch that CI sets: the needs that its environment provides.
PROVIDED = 'CHAIN_TESTS_NEEDS_PROVIDED'
# An ordinary user for the probes that need no user of their own.
NOBODY = 65534
# The kernel's entry for arm64 programs that Debian's qemu-user-static registers.
BINFMT = '/proc/sys/fs/binfmt_misc/qemu-aarch64'
WINE = ('wine', 'wineserver', 'Xvfb', 'openbox', 'xdpyinfo', 'xprop')


# ---- needs

def _have(*programs):
    missing = [p for p in programs if not shutil.which(p)]
    return f'{", ".join(missing)} not installed' if missing else None


def _root():
    return None if os.geteuid() == 0 else 'this run is not root\'s'


def _sandbox():
    why = _have('bwrap')
    if why:
        return why
    try:
        entered = userns.can_enter()
    except ChainError as error:
        return str(error)
    done = subprocess.run(sandbox.bwrap(None, ['true'], entered.user_namespace),
                          capture_output=True)
    return None if done.returncode == 0 else done.stderr.decode(errors='replace').strip()


def _roots():
    try:
        userns.mode()
    except ChainError as error:
        return str(error)
    return missing('sandbox')


def as_nobody():
    """The words that run a command as an ordinary user (nobody), where this is root."""
    return ['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups'] \
        if os.geteuid() == 0 else []


def _userns():
    works, words = userns.probe(as_nobody() + conditions.FRESH_PROC)
    return None if works else f'no user namespace with a fresh /proc can be made here ({words})'


def _ordinary_user():
    why = missing('root') or missing('userns')
    if why:
        return why
    work = tempfile.mkdtemp(prefix='notice-user-probe-', dir=LARGE)
    try:
        user = ThrowAwayUser(work, 'probe')
        try:
            # Its subordinate ids mapped (newuidmap), and its sandbox.
            for probe in (['unshare', '--user', '--map-root-user', '--map-auto', 'true'],
                          conditions.FRESH_PROC):
                works, words = userns.probe(user.prefix() + probe)
                if not works:
                    return f'a throw-away user cannot run "{" ".join(probe)}" here ({words})'
        finally:
            user.remove()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return None


def _mirror():
    mirror = sources.find(Lock(LOCK).suite, os.environ.get('BUILD_ROOT_MIRROR'),
                          environment=os.environ).mirror
    if not mirror:
        return 'this system has no Debian mirror in its apt sources'
    url = f'{mirror}/dists/{Lock(LOCK).suite}/InRelease'
    try:
        with urllib.request.urlopen(url, timeout=15) as answer:
            answer.read(1)
    except OSError as error:
        return f'the mirror does not answer ({url}: {error})'
    return None


def _softhsm():
    if not any(os.path.exists(path) for path in softhsm.MODULES):
        return 'SoftHSM2 (Debian\'s softhsm2) is not installed'
    if importlib.util.find_spec('PyKCS11') is None:
        return 'python3-pykcs11 is not installed'
    return None


def _arm64():
    """Natively, or through binfmt_misc's qemu-aarch64 entry, enabled and
    with its interpreter opened as it is registered (flag F), as a root has
    none."""
    machine = lock_module.machine_architecture()
    if machine == 'arm64':
        return None
    try:
        with open(BINFMT) as f:
            entry = f.read().split('\n')
    except OSError:
        return (f'this machine is {machine} and has no {BINFMT}: install qemu-user-static and'
                ' binfmt-support, and mount binfmt_misc'
                ' (mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc)')
    flags = next((line.split(':', 1)[1].strip() for line in entry if line.startswith('flags:')), '')
    if entry[0] != 'enabled':
        return f'{BINFMT} is not enabled (update-binfmts --enable qemu-aarch64)'
    if 'F' not in flags:
        return f'{BINFMT} has no F flag, so a root cannot reach its interpreter'
    return None


def _amd64():
    machine = lock_module.machine_architecture()
    return None if machine == 'amd64' else f'this machine is {machine}'


def in_conditions(command, cover, drop, read_only=None, env=None, timeout=300):
    """Runs COMMAND (a list) in a default container's conditions chosen
    (conditions.py): its status and its output and words together."""
    done = subprocess.run(conditions.line(cover, drop, read_only) + command,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    return done.returncode, done.stdout.decode('utf-8', 'replace')


def _mounts():
    why = missing('root') or _have('unshare', 'setpriv', 'bwrap')
    if why:
        return why
    status, words = in_conditions(['true'], cover=False, drop=False, timeout=60)
    return None if status == 0 else f'no mount namespace of its own can be made here: {words}'


def _container():
    why = missing('mounts')
    if why:
        return why
    status, words = in_conditions([sys.executable, '-m', 'notice_release.buildroot.userns'], cover=False,
                                  drop=False, env={'PYTHONPATH': os.path.join(ROOT, 'release')},
                                  timeout=60)
    if status != 0:
        return ('the sandbox cannot be entered in a user namespace here even with this /proc'
                f' (as in a container or a chroot): {words.strip()}')
    status, words = in_conditions(['true'], cover=True, drop=False, timeout=60)
    return None if status == 0 else words.strip()


def _host_toolchain():
    locked = sorted(f'{name} {version} {arch}' for name, (version, arch)
                    in Lock(LOCK).packages.items() if name in build.TOOLCHAIN_PACKAGES)
    done = subprocess.run(['dpkg-query', '-W', '-f=${Package} ${Version} ${Architecture}\n',
                           *build.TOOLCHAIN_PACKAGES], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    if done.returncode or sorted(done.stdout.splitlines()) != locked:
        return f'the host\'s toolchain is not the lock\'s ({", ".join(locked)})'
    return None


NEEDS = {
    'root': _root,
    'committed_lock': lambda: STALE and f'the committed lock cannot be had here:\n{STALE}',
    'sandbox': _sandbox,
    'roots': _roots,
    'userns': _userns,
    'ordinary_user': _ordinary_user,
    'mirror': _mirror,
    'gpg': lambda: _have('gpg', 'gpgv'),
    'softhsm': _softhsm,
    'wine': lambda: _have(*WINE),
    'arm64': _arm64,
    'amd64': _amd64,
    'mounts': _mounts,
    'container': _container,
    'host_toolchain': _host_toolchain,
}


@functools.lru_cache(maxsize=None)
def missing(need):
    """Why NEED is not met here, or None; each need is probed once a run."""
    if need not in NEEDS:
        raise ValueError(f'no such need: {need}')
    return NEEDS[need]()


@functools.lru_cache(maxsize=None)
def provided():
    """The needs that the environment says it provides (PROVIDED), read once."""
    names = os.environ.get(PROVIDED, '').split()
    unknown = [name for name in names if name not in NEEDS]
    if unknown:
        raise pytest.UsageError(f'{PROVIDED} names no such need: {", ".join(unknown)} (the needs:'
                                f' {", ".join(NEEDS)})')
    return frozenset(names)


def configure(config):
    """Declares the marker, and reads the switch, so that a wrong name in it
    stops the run before any case."""
    config.addinivalue_line('markers', 'needs(*needs): what the case needs (wholerun.NEEDS); a'
                            ' case whose need is missing is skipped, saying why, or fails where'
                            f' {PROVIDED} lists that need')
    provided()


def check_needs(item):
    """Skips ITEM, naming the first of its declared needs that is missing;
    fails it where the environment provides that need."""
    for marker in item.iter_markers('needs'):
        for need in marker.args:
            why = missing(need)
            if why and need in provided():
                pytest.fail(f'needs {need}, which {PROVIDED} says this environment provides,'
                            f' but: {why}', pytrace=False)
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


def snapshot_repo(source, where, message):
    """Folder WHERE as a repository of one commit: SOURCE's snapshot. Its name."""
    snapshot(source, where)
    return helpers.new_repository(where, message)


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

    def __init__(self, work, purpose='test'):
        self.name = f'notice-{purpose}-{os.getpid()}'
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
            done = self.run([sys.executable, '-m', 'notice_release.buildroot.userns', *probe],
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
