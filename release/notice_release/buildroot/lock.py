"""The lock file: the suite, the architectures whose roots it pins, the
packages that the build needs (include) and every package of the root with
its exact version, and, in a lock written since files are pinned, each
package's file (its SHA-256, size, archive and path in that archive's pool)
and the moment at which the versions were current, in the snapshot
archive's form.

Its lines, '#' starting a comment:
    suite: bookworm
    architectures: amd64 arm64      (a lock written before: architecture: amd64)
    snapshot: 20261219T031400Z
    include: NAME...
    package: NAME VERSION ARCH [sha256:HEX SIZE ARCHIVE POOL-PATH]

ARCHIVE is "debian" or "debian-security". Either every package line pins its
file and there is a snapshot line, or none does and there is none (a lock
written before, which is made from the mirror with apt's own checks).

Every architecture's root holds the same packages at the same versions: a
package of one architecture has a line for each, with that architecture's
file; an arch:all package has one line, its file the same for all. A Lock
is read for one architecture (the root of this machine's, unless
BUILD_ROOT_ARCHITECTURE chooses another): its packages and files are that
root's, and a lock without that architecture is refused as it is read,
before anything is fetched."""

import datetime
import functools
import hashlib
import os
import re
import secrets
import subprocess
from dataclasses import dataclass, field
from typing import Callable, Mapping, NoReturn, Optional

from ..errors import ChainError

NAME = re.compile(r'[a-z0-9][a-z0-9+.-]+$')
ARCH = re.compile(r'[a-z0-9][a-z0-9-]*$')
VERSION = re.compile(r'([0-9]+:)?[0-9][A-Za-z0-9.+~:-]*$')
SHA256 = re.compile(r'sha256:([0-9a-f]{64})$')
SIZE = re.compile(r'[1-9][0-9]*$')
MOMENT = re.compile(r'[0-9]{8}T[0-9]{6}Z$')
# How a lock writes a moment (its snapshot's): the snapshot archive's own form, in UTC.
MOMENT_FORMAT = '%Y%m%dT%H%M%SZ'
# The largest file a package may have: Debian's largest .debs are near 2 GB.
MAX_SIZE = 1 << 32
# The archives a file may come from, by their names in the snapshot archive.
ARCHIVES = ('debian', 'debian-security')
# A path in an archive's pool: pool/COMPONENT/.../NAME_VERSION_ARCH.deb, no ".." or blank.
POOL_PATH = re.compile(r'pool/(?:[A-Za-z0-9+.~_-]+/)+[A-Za-z0-9+.~_-]+\.deb$')
# The architectures whose roots "tools/build-root update" pins, in the order
# that the lock lists them.
ARCHITECTURES = ('amd64', 'arm64')
# Where a commit keeps its lock.
COMMITTED = 'tools/build-root.lock'
# The setting that chooses a root of another architecture than this machine's.
ARCHITECTURE_SETTING = 'BUILD_ROOT_ARCHITECTURE'


@dataclass(frozen=True)
class PinnedFile:
    """A package's file as the lock pins it."""
    sha256: str
    size: int
    archive: str        # one of ARCHIVES
    pool_path: str      # its path in that archive, from its pool/

    def words(self) -> str:
        return f'sha256:{self.sha256} {self.size} {self.archive} {self.pool_path}'


def is_time(moment: str) -> bool:
    """Whether MOMENT (YYYYMMDDTHHMMSSZ) is a time that was or will be."""
    try:
        datetime.datetime.strptime(moment, MOMENT_FORMAT)
        return True
    except ValueError:
        return False


def deb_name(name: str, version: str, arch: str) -> str:
    """The file name that apt gives a package it downloads (as in the cache's
    debs/): NAME_VERSION_ARCH.deb, the epoch's colon written %3a."""
    return f'{name}_{version.replace(":", "%3a")}_{arch}.deb'


@functools.lru_cache(maxsize=None)
def machine_architecture() -> str:
    """This machine's architecture, in Debian's name (dpkg --print-architecture)."""
    try:
        done = subprocess.run(['dpkg', '--print-architecture'], stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, text=True)
    except OSError as e:
        raise ChainError(f'Cannot tell this machine\'s architecture (dpkg: {e.strerror}).')
    if done.returncode != 0 or not ARCH.match(done.stdout.strip()):
        raise ChainError('Cannot tell this machine\'s architecture (dpkg --print-architecture).')
    return done.stdout.strip()


def chosen_architecture(given: Optional[str] = None) -> tuple[str, str]:
    """The architecture of the root to make and use: GIVEN, the value of
    BUILD_ROOT_ARCHITECTURE (None: unset), else this machine's; and the words
    that say what chose it."""
    if given:
        if not ARCH.match(given):
            raise ChainError(f'{ARCHITECTURE_SETTING}="{given}" is not an architecture\'s name'
                             ' (as amd64 or arm64).')
        return given, f'{ARCHITECTURE_SETTING} chooses {given}'
    return machine_architecture(), f'this machine is {machine_architecture()}'


# What a package's line holds: the package, or the package and its file.
PACKAGE_WORDS = (3, 7)
# The words of a lock's lines: (name, arch) -> (version, PinnedFile or None).
Lines = dict[tuple[str, str], tuple[str, Optional[PinnedFile]]]
# Raises the ChainError that names a lock's line and says why it is wrong.
Bad = Callable[[str], NoReturn]
# What update pins for each architecture: architecture -> (the packages
# installed, name -> (version, arch); their files, name -> PinnedFile, or None).
Roots = Mapping[str, tuple[dict[str, tuple[str, str]], Optional[dict[str, PinnedFile]]]]


@dataclass
class Words:
    """What a lock's lines say, as they are read, before the whole is checked."""
    suite: Optional[str] = None
    snapshot: Optional[str] = None
    architectures: list[str] = field(default_factory=list)     # as the lock lists them
    include: list[str] = field(default_factory=list)
    lines: Lines = field(default_factory=dict)                  # every root's


def take_suite(words: Words, key: str, values: list[str], bad: Bad) -> None:
    if len(values) != 1 or not ARCH.match(values[0]):
        bad(f'"{key}:" takes one name')
    if words.suite is not None:
        bad(f'a second "{key}:" line')
    words.suite = values[0]


def take_architectures(words: Words, key: str, values: list[str], bad: Bad) -> None:
    if key == 'architecture' and len(values) != 1 or not values or \
            not all(ARCH.match(value) and value != 'all' for value in values):
        bad(f'"{key}:" takes one name' if key == 'architecture' else
            f'"{key}:" takes the names of architectures')
    if len(set(values)) != len(values):
        bad('an architecture named twice')
    if words.architectures:
        bad('a second "architecture:" line')
    words.architectures = values


def take_snapshot(words: Words, key: str, values: list[str], bad: Bad) -> None:
    if len(values) != 1 or not MOMENT.match(values[0]) or not is_time(values[0]):
        bad('"snapshot:" takes one moment, as 20261219T031400Z')
    if words.snapshot is not None:
        bad('a second "snapshot:" line')
    words.snapshot = values[0]


def take_include(words: Words, key: str, values: list[str], bad: Bad) -> None:
    for value in values:
        if not NAME.match(value):
            bad(f'"{value}" is not a package name')
    words.include += values


def take_package(words: Words, key: str, values: list[str], bad: Bad) -> None:
    if len(values) not in PACKAGE_WORDS:
        bad('"package:" takes a name, a version and an architecture, and then'
            ' its file\'s sha256:HEX, size, archive and pool path, or nothing')
    name, version, arch = values[:3]
    if not NAME.match(name):
        bad(f'"{name}" is not a package name')
    if not VERSION.match(version):
        bad(f'"{version}" is not a Debian version')
    architectures, lines = words.architectures, words.lines
    if arch != 'all' and arch not in architectures or not architectures:
        bad(f'"{arch}" is neither "all" nor the lock\'s architecture'
            ' (which must come before the packages)')
    if (name, arch) in lines or (name, 'all') in lines or \
            arch == 'all' and any(n == name for n, _ in lines):
        bad(f'a second "package:" line for {name}' +
            ('' if arch == 'all' or len(architectures) == 1 else f' ({arch})'))
    lines[name, arch] = (version, pinned_file(values[3:], bad) if values[3:] else None)


def pinned_file(values: list[str], bad: Bad) -> PinnedFile:
    """The file that a package's line pins: its VALUES past the package's."""
    sha256, size, archive, pool_path = values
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
    return PinnedFile(sha256[len('sha256:'):], int(size), archive, pool_path)


# The kinds of a lock's lines: each key, and what checks its words and keeps
# them (with the key, the line's words after the colon, and what refuses it).
LINE_KINDS: Mapping[str, Callable[[Words, str, list[str], Bad], None]] = {
    'suite': take_suite,
    'architecture': take_architectures,
    'architectures': take_architectures,
    'snapshot': take_snapshot,
    'include': take_include,
    'package': take_package,
}


class Lock:
    """A parsed lock file, read for the root of ARCHITECTURE (None: the one
    that chosen_architecture gives for SETTING, BUILD_ROOT_ARCHITECTURE's
    value). NAME is what messages call it (its path
    unless given); a mistake in it is a ChainError that names its line, and so
    is a lock without that architecture."""

    def __init__(self, path: str, name: Optional[str] = None,
                 architecture: Optional[str] = None, setting: Optional[str] = None) -> None:
        self.name = name or path
        self.data = self._read(path)
        self.sha256 = hashlib.sha256(self.data).hexdigest()
        words = self._parsed(self.data)
        self.suite: str = self._checked(words)
        self.snapshot = words.snapshot
        self.architectures = words.architectures
        self.include = words.include
        self.lines = words.lines
        self.architecture = self._chosen(architecture, setting)
        # The root of this architecture: its packages and, when pinned, their files.
        mine = {key: value for key, value in self.lines.items()
                if key[1] in (self.architecture, 'all')}
        self.packages = {name: (version, arch) for (name, arch), (version, _) in mine.items()}
        self.files = {name: pinned for (name, _), (_, pinned) in mine.items() if pinned}

    def _read(self, path: str) -> bytes:
        try:
            with open(path, 'rb') as f:
                return f.read()
        except OSError as e:
            raise ChainError(f'Cannot read the lock {self.name}: {e.strerror}.')

    def _parsed(self, data: bytes) -> Words:
        """What the lines of DATA say, each line checked as its kind wants."""
        try:
            text = data.decode('utf-8')
        except UnicodeDecodeError:
            raise ChainError(f'{self.name}: the lock is not UTF-8 text.')
        words = Words()
        for number, line in enumerate(text.splitlines(), 1):
            self._parse_line(words, number, line.split('#', 1)[0].strip())
        return words

    def _parse_line(self, words: Words, number: int, line: str) -> None:
        if not line:
            return

        def bad(why: str) -> NoReturn:
            raise ChainError(f'{self.name}:{number}: {why}')
        key, colon, value = line.partition(':')
        if not colon:
            bad(f'expected "key: value", not "{line}"')
        key = key.strip()
        kind = LINE_KINDS.get(key)
        if kind is None:
            bad(f'unknown key "{key}"')
        kind(words, key, value.split(), bad)

    def _checked(self, words: Words) -> str:
        """WORDS' suite, once the lock as a whole is checked: every line that
        it needs is there, every architecture's root has the same packages
        at the same versions, and every package pins its file or none does."""
        if words.suite is None:
            raise ChainError(f'{self.name}: the lock has no "suite:" line.')
        if not words.architectures:
            raise ChainError(f'{self.name}: the lock has no "architecture:" line.')
        if not words.lines:
            raise ChainError(f'{self.name}: the lock has no "package:" line.')
        names = {name for name, _ in words.lines}
        for name in words.include:
            if name not in names:
                raise ChainError(f'{self.name}: "{name}" is included but has no "package:" line.')
        for name in sorted(names):
            self._check_alike(words, name)
        self._check_pinned(words)
        return words.suite

    def _check_alike(self, words: Words, name: str) -> None:
        """That package NAME is in every architecture's root, at one version."""
        if (name, 'all') in words.lines:
            return
        versions = {arch: words.lines[name, arch][0] for arch in words.architectures
                    if (name, arch) in words.lines}
        lacking = [arch for arch in words.architectures if arch not in versions]
        if lacking:
            raise ChainError(f'{self.name}: {name} has no "package:" line for '
                             + ' or '.join(lacking) + ': each architecture\'s root has'
                             ' every package.')
        if len(set(versions.values())) > 1:
            raise ChainError(f'{self.name}: {name} is ' + ', '.join(
                f'{version} for {arch}' for arch, version in versions.items()) +
                ': each architecture\'s root has the same versions.')

    def _check_pinned(self, words: Words) -> None:
        """That every package pins its file, with the lock's moment, or none does."""
        pinned = [key for key, (_, file) in words.lines.items() if file]
        if not pinned and not words.snapshot:
            return
        if len(pinned) != len(words.lines):
            unpinned = sorted({name for (name, _), (_, p) in words.lines.items() if not p})
            raise ChainError(f'{self.name}: some packages pin their file and some do not'
                             f' ({", ".join(unpinned[:5])}): every one must, or none.')
        if words.snapshot is None:
            raise ChainError(f'{self.name}: the lock pins files but has no "snapshot:" line.')

    def _chosen(self, architecture: Optional[str], setting: Optional[str]) -> str:
        """The architecture that the lock is read for: ARCHITECTURE when given,
        else the one that chosen_architecture gives for SETTING; refused when
        the lock has no root of it."""
        chosen, why = architecture, f'the root of {architecture} is asked for'
        if chosen is None:
            chosen, why = chosen_architecture(setting)
        if chosen not in self.architectures:
            raise ChainError(self.refusal(why))
        return chosen

    def refusal(self, chosen: str) -> str:
        """Why the lock has no root for this reading's architecture, and how to
        run one that it has; CHOSEN: the words that say what chose it."""
        other = self.architectures[0]
        return (f'{self.name} pins the build root for {" and ".join(self.architectures)} alone,'
                f' and {chosen}: nothing was fetched. To run its {other} root here, install Debian\'s'
                f' qemu-user-static and binfmt-support (with binfmt_misc mounted, as'
                f' /proc/sys/fs/binfmt_misc) and set {ARCHITECTURE_SETTING}={other};'
                f' or run on an {other} machine.')

    @property
    def root_name(self) -> str:
        """The name that the cache keeps this architecture's root of the lock by."""
        return f'{self.sha256}-{self.architecture}'


def read_from_commit(repository: str, commit: str, work: str, environment: Mapping[str, str],
                     architecture_setting: Optional[str] = None) -> Optional[Lock]:
    """COMMIT's own lock in the git REPOSITORY (a checkout or a bare clone),
    read for the root that ARCHITECTURE_SETTING (BUILD_ROOT_ARCHITECTURE's
    value) chooses and written into folder WORK (build-root.lock); None when
    the commit has no lock (any before the root came). git runs with
    ENVIRONMENT, the command's (settings.Settings.environment)."""
    shown = subprocess.run(['git', '-C', repository, 'show', f'{commit}:{COMMITTED}'],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL, env=environment)
    if shown.returncode != 0:
        return None
    path = os.path.join(work, 'build-root.lock')
    with open(path, 'wb') as f:
        f.write(shown.stdout)
    return Lock(path, f'{commit}:{COMMITTED}', setting=architecture_setting)


def write_roots(path: str, suite: str, include: list[str], roots: Roots,
                snapshot: Optional[str] = None) -> None:
    """Writes a lock of the ROOTS (architecture -> (the packages installed,
    name -> (version, arch), and FILES, name -> PinnedFile, or None)), in
    their order, with the SNAPSHOT moment when files are given, under a
    temporary name first, so that PATH is never half written. One
    architecture gets the "architecture:" line that a lock had before there
    were more. Every root has the same packages at the same versions, an
    arch:all package the same file, or this is a ChainError."""
    architectures = list(roots)
    first, (installed, files) = architectures[0], roots[architectures[0]]
    for other in architectures[1:]:
        theirs, their_files = roots[other]
        for name, (version, arch) in sorted(installed.items()):
            want = (version, 'all' if arch == 'all' else other)
            if theirs.get(name) != want or (files and arch == 'all' and their_files is not None
                                            and their_files[name] != files[name]):
                raise ChainError(f'{name} is {version} {arch} in the {first} root but'
                                 f' {" ".join(theirs.get(name, ("not there",)))} in the {other}'
                                 ' root: a lock has the same versions for each architecture.')
        if set(theirs) != set(installed):
            raise ChainError(f'The {other} root has other packages than the {first} root: '
                             + ', '.join(sorted(set(theirs) ^ set(installed))) + '.')
    lines = [
        '# The build root that releases are built in: every package of it, at its exact',
        '# version. Written by "tools/build-root update"; a change here changes the',
        '# bytes of the releases made after it.',
        f'suite: {suite}',
        f'architecture: {first}' if len(architectures) == 1 else
        'architectures: ' + ' '.join(architectures),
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
        lines.append('# Each package\'s file: its SHA-256, size, archive and path in its pool;'
                     if len(architectures) > 1 else
                     '# Each package\'s file: its SHA-256, size, archive and path in its pool.')
        if len(architectures) > 1:
            lines.append('# an arch:all package\'s once, the others\' once for each architecture.')
    for name, (version, arch) in sorted(installed.items()):
        for each in ([first] if arch == 'all' else architectures):
            their_arch = 'all' if arch == 'all' else each
            each_files = roots[each][1]
            pinned = each_files[name] if files and each_files is not None else None
            lines.append(f'package: {name} {version} {their_arch}' +
                         (f' {pinned.words()}' if pinned else ''))
    tmp = f'{path}.tmp-{secrets.token_hex(4)}'
    with open(tmp, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    os.replace(tmp, path)
