"""The lock file: the suite, the architecture, the packages that the build
needs (include) and every package of the root with its exact version, and,
in a lock written since files are pinned, each package's file (its SHA-256,
size, archive and path in that archive's pool) and the moment at which the
versions were current, in the snapshot archive's form.

Its lines, '#' starting a comment:
    suite: bookworm
    architecture: amd64
    snapshot: 20261219T031400Z
    include: NAME...
    package: NAME VERSION ARCH [sha256:HEX SIZE ARCHIVE POOL-PATH]

ARCHIVE is "debian" or "debian-security". Either every package line pins its
file and there is a snapshot line, or none does and there is none (a lock
written before, which is made from the mirror with apt's own checks)."""

import datetime
import hashlib
import os
import re
import secrets
from dataclasses import dataclass

from ..errors import ChainError

NAME = re.compile(r'[a-z0-9][a-z0-9+.-]+$')
ARCH = re.compile(r'[a-z0-9][a-z0-9-]*$')
VERSION = re.compile(r'([0-9]+:)?[0-9][A-Za-z0-9.+~:-]*$')
SHA256 = re.compile(r'sha256:([0-9a-f]{64})$')
SIZE = re.compile(r'[1-9][0-9]*$')
MOMENT = re.compile(r'[0-9]{8}T[0-9]{6}Z$')
# The largest file a package may have: Debian's largest .debs are near 2 GB.
MAX_SIZE = 1 << 32
# The archives a file may come from, by their names in the snapshot archive.
ARCHIVES = ('debian', 'debian-security')
# A path in an archive's pool: pool/COMPONENT/.../NAME_VERSION_ARCH.deb, no ".." or blank.
POOL_PATH = re.compile(r'pool/(?:[A-Za-z0-9+.~_-]+/)+[A-Za-z0-9+.~_-]+\.deb$')


@dataclass(frozen=True)
class PinnedFile:
    """A package's file as the lock pins it."""
    sha256: str
    size: int
    archive: str        # one of ARCHIVES
    pool_path: str      # its path in that archive, from its pool/

    def words(self):
        return f'sha256:{self.sha256} {self.size} {self.archive} {self.pool_path}'


def is_time(moment):
    """Whether MOMENT (YYYYMMDDTHHMMSSZ) is a time that was or will be."""
    try:
        datetime.datetime.strptime(moment, '%Y%m%dT%H%M%SZ')
        return True
    except ValueError:
        return False


def deb_name(name, version, arch):
    """The file name that apt gives a package it downloads (as in the cache's
    debs/): NAME_VERSION_ARCH.deb, the epoch's colon written %3a."""
    return f'{name}_{version.replace(":", "%3a")}_{arch}.deb'


class Lock:
    """A parsed lock file. NAME is what messages call it (its path unless
    given); a mistake in it is a ChainError that names its line."""

    def __init__(self, path, name=None):
        self.name = name or path
        try:
            with open(path, 'rb') as f:
                self.data = f.read()
        except OSError as e:
            raise ChainError(f'Cannot read the lock {self.name}: {e.strerror}.')
        self.sha256 = hashlib.sha256(self.data).hexdigest()
        self.suite = self.architecture = self.snapshot = None
        self.include = []
        self.packages = {}          # name -> (version, arch)
        self.files = {}             # name -> PinnedFile, when the lock pins files
        try:
            text = self.data.decode('utf-8')
        except UnicodeDecodeError:
            raise ChainError(f'{self.name}: the lock is not UTF-8 text.')
        for number, line in enumerate(text.splitlines(), 1):
            self._parse_line(number, line.split('#', 1)[0].strip())
        for key in ('suite', 'architecture'):
            if getattr(self, key) is None:
                raise ChainError(f'{self.name}: the lock has no "{key}:" line.')
        if not self.packages:
            raise ChainError(f'{self.name}: the lock has no "package:" line.')
        for name in self.include:
            if name not in self.packages:
                raise ChainError(f'{self.name}: "{name}" is included but has no "package:" line.')
        if self.files or self.snapshot:
            if len(self.files) != len(self.packages):
                unpinned = sorted(set(self.packages) - set(self.files))
                raise ChainError(f'{self.name}: some packages pin their file and some do not'
                                 f' ({", ".join(unpinned[:5])}): every one must, or none.')
            if self.snapshot is None:
                raise ChainError(f'{self.name}: the lock pins files but has no "snapshot:" line.')

    def _parse_line(self, number, line):
        if not line:
            return

        def bad(why):
            raise ChainError(f'{self.name}:{number}: {why}')
        key, colon, value = line.partition(':')
        if not colon:
            bad(f'expected "key: value", not "{line}"')
        key, words = key.strip(), value.split()
        if key in ('suite', 'architecture'):
            if len(words) != 1 or not ARCH.match(words[0]):
                bad(f'"{key}:" takes one name')
            if getattr(self, key) is not None:
                bad(f'a second "{key}:" line')
            setattr(self, key, words[0])
        elif key == 'snapshot':
            if len(words) != 1 or not MOMENT.match(words[0]) or not is_time(words[0]):
                bad('"snapshot:" takes one moment, as 20261219T031400Z')
            if self.snapshot is not None:
                bad('a second "snapshot:" line')
            self.snapshot = words[0]
        elif key == 'include':
            for word in words:
                if not NAME.match(word):
                    bad(f'"{word}" is not a package name')
            self.include += words
        elif key == 'package':
            if len(words) not in (3, 7):
                bad('"package:" takes a name, a version and an architecture, and then'
                    ' its file\'s sha256:HEX, size, archive and pool path, or nothing')
            name, version, arch = words[:3]
            if not NAME.match(name):
                bad(f'"{name}" is not a package name')
            if not VERSION.match(version):
                bad(f'"{version}" is not a Debian version')
            if self.architecture is None or arch not in (self.architecture, 'all'):
                bad(f'"{arch}" is neither "all" nor the lock\'s architecture'
                    ' (which must come before the packages)')
            if name in self.packages:
                bad(f'a second "package:" line for {name}')
            self.packages[name] = (version, arch)
            if len(words) == 7:
                sha256, size, archive, pool_path = words[3:]
                if not SHA256.match(sha256):
                    bad(f'"{sha256}" is not sha256: and 64 lower-case hex digits')
                if not SIZE.match(size):
                    bad(f'"{size}" is not a size in bytes')
                if len(size) > 20 or int(size) > MAX_SIZE:
                    bad(f'a size of {size[:24]} bytes is past any package\'s ({MAX_SIZE})')
                if archive not in ARCHIVES:
                    bad(f'"{archive}" is not an archive (' + ' or '.join(ARCHIVES) + ')')
                if not POOL_PATH.match(pool_path) or '/../' in f'/{pool_path}':
                    bad(f'"{pool_path}" is not a path in an archive\'s pool')
                self.files[name] = PinnedFile(sha256[len('sha256:'):], int(size), archive,
                                              pool_path)
        else:
            bad(f'unknown key "{key}"')


def write_lock(path, suite, architecture, include, installed, files=None, snapshot=None):
    """Writes a lock for the packages installed (name -> (version, arch)),
    with FILES (name -> PinnedFile) and the SNAPSHOT moment when given, under
    a temporary name first, so that PATH is never half written."""
    lines = [
        '# The build root that releases are built in: every package of it, at its exact',
        '# version. Written by "tools/build-root update"; a change here changes the',
        '# bytes of the releases made after it.',
        f'suite: {suite}',
        f'architecture: {architecture}',
    ]
    if files:
        lines += [
            '# When these versions were current: where the snapshot archive has them.',
            f'snapshot: {snapshot}',
        ]
    lines += [
        '# What the build needs; the rest are the essential set and dependencies.',
        'include: ' + ' '.join(include),
    ]
    if files:
        lines.append('# Each package\'s file: its SHA-256, size, archive and path in its pool.')
    lines += [f'package: {name} {version} {arch}' + (f' {files[name].words()}' if files else '')
              for name, (version, arch) in sorted(installed.items())]
    tmp = f'{path}.tmp-{secrets.token_hex(4)}'
    with open(tmp, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    os.replace(tmp, path)
