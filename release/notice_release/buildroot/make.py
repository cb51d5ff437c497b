"""The cache of roots and their making: a root is made by mmdebstrap from the
lock's pinned versions alone, checked, and kept in the cache by the lock's
SHA-256; Root.ensure checks a cached root once and makes it again when it is
not as locked."""

import fcntl
import glob
import os
import secrets
import shutil
import subprocess
import sys
import tempfile

from debian import deb822

from ..errors import ChainError
from . import check, sandbox, sources

# The folder that holds the notice_release package, for the hook that runs it.
RELEASE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def say(*words):
    print(*words, file=sys.stderr, flush=True)


def cache_dir():
    """Where roots are kept: BUILD_ROOT_CACHE, else the user's cache."""
    cache = os.environ.get('BUILD_ROOT_CACHE')
    if not cache:
        base = os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache')
        cache = os.path.join(base, 'rivuvodaveder', 'build-root')
    os.makedirs(cache, exist_ok=True)
    return os.path.realpath(cache)


def remove_tree(path):
    """Removes PATH, also folders that their own modes keep from being emptied."""
    def retry(function, name, _):
        os.chmod(os.path.dirname(name), 0o700)
        if os.path.isdir(name) and not os.path.islink(name):
            os.chmod(name, 0o700)
            shutil.rmtree(name, onerror=retry)
        else:
            function(name)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, onerror=retry)
    elif os.path.lexists(path):
        os.unlink(path)


def archives(suite):
    """Where the root of SUITE takes its packages from: the Debian archive of
    the settings BUILD_ROOT_MIRROR and BUILD_ROOT_SECURITY_MIRROR, else of
    this system's apt sources."""
    mirror, security = sources.mirrors(suite, os.environ.get('BUILD_ROOT_MIRROR'),
                                       os.environ.get('BUILD_ROOT_SECURITY_MIRROR'))
    if not mirror:
        raise ChainError('No Debian mirror: this system has no apt source for Debian;'
                         ' set BUILD_ROOT_MIRROR to one.')
    return [sources.Archive(mirror, security)]


def mmdebstrap(how, lock, target, include, variant, hooks):
    """The mmdebstrap command that makes a root of INCLUDE for LOCK's suite and
    architecture from its archives, writing TARGET (a tar; "-", standard output).
    The cache's paths go into hooks unquoted, so they must hold no blank."""
    lines = [line for archive in archives(lock.suite) for line in archive.apt_lines(lock.suite)]
    debs = os.path.join(cache_dir(), 'debs')
    os.makedirs(debs, exist_ok=True)
    command = [
        'mmdebstrap', '--quiet', f'--mode={how}', f'--variant={variant}',
        f'--architectures={lock.architecture}', '--format=tar',
        '--include=' + ','.join(include),
        # Old index files, as the snapshot archive serves, are allowed, and
        # signatures by keys that have expired since: the versions are pinned
        # and apt still checks each signature and each package's hash.
        '--aptopt=Acquire::Check-Valid-Until "false"',
        '--aptopt=Apt::Key::gpgvcommand "/usr/libexec/mmdebstrap/gpgvnoexpkeysig"',
        # The downloaded packages are kept beside the roots, so a remake of a
        # damaged root, or of a changed lock, fetches only what is new.
        '--skip=essential/unlink',
        '--setup-hook=mkdir -p "$1"/var/cache/apt/archives/',
        f'--setup-hook=sync-in {debs} /var/cache/apt/archives/',
        # apt's update is run by a hook, so that a later hook can read what it
        # fetched; its signature check writes a temporary file as the _apt
        # user, in the new root's own /tmp, as a container's /tmp may be closed
        # to that user.
        '--skip=update',
        '--setup-hook=mkdir -p "$1/tmp" && chmod 1777 "$1/tmp" && env TMPDIR="$1/tmp"'
        ' APT_CONFIG="$MMDEBSTRAP_APT_CONFIG" apt-get update --error-on=any -q=2',
    ] + hooks + [
        f'--customize-hook=sync-out /var/cache/apt/archives {debs}',
        # The folder the source is bound to, as the root is read-only in use.
        f'--customize-hook=mkdir -p "$1"{sandbox.SOURCE_MOUNT}',
        lock.suite, target,
    ] + lines
    return command


def make_root(lock, where):
    """Makes LOCK's root in folder WHERE (which must not exist), checks it."""
    how = sandbox.mode()
    tmp = os.path.join(os.path.dirname(where), 'tmp')
    os.makedirs(tmp, exist_ok=True)
    pinned = [f'{name}={version}' for name, (version, arch) in sorted(lock.packages.items())]
    lock_copy = os.path.join(os.path.dirname(where), os.path.basename(where) + '.lock-file')
    with open(lock_copy, 'wb') as f:
        f.write(lock.data)
    # The indices that apt fetched are checked for every pinned version before
    # apt is asked for them (tools/build-root available): apt's own failure
    # would name one package in words of its own.
    hooks = [
        f'--setup-hook=env PYTHONPATH={RELEASE} {sys.executable} -m notice_release.buildroot'
        f' available --lock {lock_copy} --name "$BUILD_ROOT_LOCK_NAME" "$1"',
    ]
    # Every package is named with its version and nothing more is taken in
    # (the custom variant installs only what it is given), so apt has no
    # choice to make.
    command = mmdebstrap(how, lock, '-', pinned, 'custom', hooks)
    os.makedirs(where)
    env = dict(os.environ, TMPDIR=tmp, BUILD_ROOT_LOCK_NAME=lock.name)
    # The root comes as a tar on a pipe and is unpacked here: as root with its
    # owners, as a user all the user's own (the unshare mode's own folder would
    # belong to subordinate ids that the user cannot remove). /dev is bwrap's.
    make = subprocess.Popen(command, stdout=subprocess.PIPE, env=env)
    unpack = subprocess.run(['tar', '-x', '-C', where, '--exclude=./dev/*'], stdin=make.stdout,
                            stderr=subprocess.PIPE)
    make.stdout.close()
    status = make.wait()
    os.unlink(lock_copy)
    if status != 0:
        raise ChainError(f'Making the build root of {lock.name} failed (mmdebstrap ended with {status}).')
    if unpack.returncode != 0:
        sys.stderr.buffer.write(unpack.stderr)
        raise ChainError(f'Unpacking the build root of {lock.name} failed.')
    problems = check.problems_of(where, lock, record=False)
    if problems:
        raise ChainError(f'The build root made from {lock.name} is not as locked: '
                         + '; '.join(problems))
    check.write_tree_record(where)


class Root:
    """LOCK's root in the cache, held under a file lock while in use: shared
    once ensured, until close (or the end of a with block)."""

    def __init__(self, lock):
        self.lock = lock
        self.cache = cache_dir()
        self.path = os.path.join(self.cache, lock.sha256)
        self.flock = open(os.path.join(self.cache, lock.sha256 + '.flock'), 'a')

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        self.flock.close()

    def ensure(self):
        """Checks the cached root, making it again when it is not as locked;
        its folder. Callers serialise on the file lock; a root is made under a
        temporary name and renamed into place only once checked, so an
        interrupted make leaves nothing that a later call would take."""
        fcntl.flock(self.flock, fcntl.LOCK_EX)
        for leftover in glob.glob(self.path + '.tmp-*') + glob.glob(self.path + '.old-*'):
            remove_tree(leftover)
        if os.path.isdir(self.path):
            problems = check.problems_of(self.path, self.lock)
            if not problems:
                fcntl.flock(self.flock, fcntl.LOCK_SH)
                return self.path
            say(f'The cached build root {self.path} is not as {self.lock.name} says:')
            for problem in problems[:10]:
                say(f'  {problem}')
            if len(problems) > 10:
                say(f'  and {len(problems) - 10} more')
            say('Making it again.')
            old = f'{self.path}.old-{secrets.token_hex(4)}'
            os.rename(self.path, old)
            remove_tree(old)
        say(f'Making the build root of {self.lock.name} ({self.lock.suite} {self.lock.architecture},'
            f' {len(self.lock.packages)} packages) in {self.path}...')
        tmp = f'{self.path}.tmp-{secrets.token_hex(4)}'
        try:
            make_root(self.lock, tmp)
        except BaseException:
            remove_tree(tmp)
            raise
        os.rename(tmp, self.path)
        fcntl.flock(self.flock, fcntl.LOCK_SH)
        return self.path

    def problems(self):
        """What in the cached root differs from the lock, under a shared hold
        on it; None when there is no root."""
        fcntl.flock(self.flock, fcntl.LOCK_SH)
        if not os.path.isdir(self.path):
            return None
        return check.problems_of(self.path, self.lock)


def current_versions(lock):
    """The packages (name -> (version, arch)) of a root of LOCK's included
    packages at the mirror's current versions, unpinned: what update pins."""
    work = tempfile.mkdtemp(prefix='update-', dir=cache_dir())
    try:
        status = os.path.join(work, 'status')
        command = mmdebstrap(sandbox.mode(), lock, '/dev/null', lock.include, 'essential',
                             [f'--customize-hook=copy-out /var/lib/dpkg/status {work}'])
        # The null format makes and drops the root; only its status comes out.
        command[command.index('--format=tar')] = '--format=null'
        if subprocess.run(command, env=dict(os.environ, TMPDIR=work)).returncode != 0:
            raise ChainError('Making a root at the mirror\'s current versions failed.')
        with open(status, encoding='utf-8') as f:
            return {p['Package']: (p['Version'], p['Architecture'])
                    for p in deb822.Packages.iter_paragraphs(f, use_apt_pkg=False)
                    if p.get('Status') == 'install ok installed'}
    finally:
        remove_tree(work)
