"""Where the root's packages come from: the one place that finds the mirror
(tools/build-root and tools/test-in-debian alike), from the settings or else
from this system's apt sources as "apt-get indextargets" tells them.

Mirrors is the mirror, a Debian mirror and its security archive, which give
the apt lines of a suite; one is found for each command (of, find) and
handed down. For a lock that pins no files, what their package indices hold
is checked against the lock before anything is installed; "update" reads
each package's file from them, for each architecture that it pins (see
pinned_files and pinned_roots). A lock that pins files takes each file as
fetch.py does instead (the cache, a folder or bundle, the mirror, the
snapshot archive), checked by its hash."""

import csv
import glob
import os
import re
import shlex
import subprocess
import tempfile
from dataclasses import dataclass
from typing import Callable, Mapping, Optional, Sequence

from debian import deb822

from ..errors import ChainError
from ..settings import Settings
from .lock import Lock, PinnedFile

# What is read, inside the system's root (/, or a stand-in in the tests).
DISTRO_INFO = 'usr/share/distro-info/debian.csv'
OS_RELEASE = 'etc/os-release'
# What apt says of a system's sources: a deb822 record for each index that
# "apt-get update" would fetch, read from the sources alone (no Release is
# read, so nothing need have been fetched).
APT_GET = 'apt-get'
INDEX_TARGETS = ['indextargets', '--no-release-info']


@dataclass(frozen=True)
class Mirrors:
    """The mirror: a Debian mirror MIRROR and its security archive SECURITY,
    either None when there is none; addresses without a trailing '/'. One is
    found for each command (find) and handed down to what asks it."""
    mirror: Optional[str] = None
    security: Optional[str] = None

    def apt_lines(self, suite: str) -> list[str]:
        """The sources.list lines of SUITE. Versions are pinned, so a suite
        more than needed does no harm: the updates and security suites are
        there for packages the lock took from them."""
        lines = [f'deb {self.mirror} {suite} main', f'deb {self.mirror} {suite}-updates main']
        if self.security:
            lines.append(f'deb {self.security} {suite}-security main')
        return lines

    def needed(self) -> 'Mirrors':
        """These mirrors, for a root made through apt, which cannot be made
        without a mirror: a ChainError when there is none."""
        if not self.mirror:
            raise ChainError('No Debian mirror: this system has no apt source for Debian;'
                             ' set BUILD_ROOT_MIRROR to one.')
        return self


@dataclass(frozen=True)
class Target:
    """One package index that apt's sources name: the address of its archive
    (SITE), its suite (RELEASE) and its component."""
    site: str
    release: str
    component: str


def apt_targets(system: str, environment: Mapping[str, str]) -> list[Target]:
    """The package indices of the binary ("deb") sources of SYSTEM's apt, as
    "apt-get indextargets" tells them from its sources (.list and .sources
    files, their options, disabled and commented entries as apt takes them),
    in apt's order. apt runs with ENVIRONMENT, the command's; an empty folder
    stands for its fetched lists, so that only the sources are read. A
    ChainError when apt cannot read them."""
    with tempfile.TemporaryDirectory(prefix='apt-lists-') as lists:
        options = ['-o', f'Dir::State::Lists={lists}', '-o', 'Dir::State::status=/dev/null']
        if system != '/':
            options = ['-o', f'Dir={system}'] + options
        try:
            done = subprocess.run([APT_GET, *options, *INDEX_TARGETS], stdin=subprocess.DEVNULL,
                                  capture_output=True, env=dict(environment))
        except OSError as e:
            raise ChainError(f'Cannot ask apt for this system\'s sources ({APT_GET}: {e.strerror}).')
    if done.returncode != 0:
        said = done.stderr.decode('utf-8', 'replace').strip()
        raise ChainError('apt cannot read this system\'s sources, so they name no mirror: set'
                         ' BUILD_ROOT_MIRROR and BUILD_ROOT_SECURITY_MIRROR, or mend them.'
                         f' apt said:\n{said}')
    return [Target(record['Site'], record['Release'], record['Component'])
            for record in deb822.Deb822.iter_paragraphs(done.stdout.decode('utf-8', 'replace'),
                                                       use_apt_pkg=False)
            if record.get('Target-Of') == 'deb' and record.get('Identifier') == 'Packages'
            and {'Site', 'Release', 'Component'} <= set(record)]


def debian_series(system: str = '/') -> set[str]:
    """Debian's release names (bookworm, trixie, sid...) that SYSTEM knows:
    distro-info-data's, and its own when it is Debian."""
    series = set()
    try:
        with open(os.path.join(system, DISTRO_INFO), newline='') as f:
            series |= {row['series'] for row in csv.DictReader(f) if row.get('series')}
    except OSError:
        pass
    try:
        with open(os.path.join(system, OS_RELEASE)) as f:
            fields = dict(line.rstrip('\n').partition('=')[::2] for line in f if '=' in line)
    except OSError:
        fields = {}
    words = {key: ' '.join(shlex.split(value)) for key, value in fields.items()}
    if words.get('ID') == 'debian' and words.get('VERSION_CODENAME'):
        series.add(words['VERSION_CODENAME'])
    return series


def find(suite: str, mirror: Optional[str] = None, security: Optional[str] = None,
         environment: Mapping[str, str] = {}, system: str = '/') -> Mirrors:
    """The mirror for SUITE: MIRROR and SECURITY when given (the settings
    BUILD_ROOT_MIRROR and BUILD_ROOT_SECURITY_MIRROR), else this system's own
    apt sources for Debian, as apt reads them (apt_targets, with
    ENVIRONMENT). A Debian archive serves every release, so a source of any
    Debian release with "main" will do, one of SUITE first; the security
    archive is the one with a SUITE-security, or any RELEASE-security, or
    else the one beside the mirror. SYSTEM: the root of the system whose
    sources and release names are read."""
    if mirror and security:
        return Mirrors(mirror.rstrip('/'), security.rstrip('/'))
    targets = apt_targets(system, environment)
    series = debian_series(system) | {suite}

    def first(want: Callable[[str], bool]) -> Optional[str]:
        return next((target.site.rstrip('/') for target in targets
                     if target.component == 'main' and want(target.release)), None)

    mirror = mirror or first(lambda s: s == suite) or first(lambda s: s in series)
    if not mirror:
        return Mirrors()
    security = security or first(lambda s: s == f'{suite}-security') or \
        first(lambda s: s.endswith('-security') and s[:-len('-security')] in series)
    # A system made by debootstrap or mmdebstrap has no security source at all:
    # Debian's archives keep it beside the main one, as debian-security.
    if not security and mirror.rstrip('/').endswith('/debian'):
        security = mirror.rstrip('/') + '-security'
    return Mirrors(mirror.rstrip('/'), security.rstrip('/') if security else None)


def of(settings: Settings, suite: str) -> Mirrors:
    """The mirror of a command for SUITE, from its SETTINGS (find)."""
    return find(suite, settings.build_root_mirror, settings.build_root_security_mirror,
                settings.environment)


def missing_packages(lock: Lock, root: str) -> list[str]:
    """The packages of LOCK, as "NAME VERSION (ARCH)", that the package
    indices which apt fetched into ROOT do not have at their versions."""
    have: set[tuple[str, str, str]] = set()
    for path in glob.glob(os.path.join(root, 'var/lib/apt/lists/*_Packages')):
        with open(path, encoding='utf-8', errors='replace') as f:
            for p in deb822.Packages.iter_paragraphs(f, use_apt_pkg=False,
                                                     fields=['Package', 'Version', 'Architecture']):
                have.add((p['Package'], p['Version'], p['Architecture']))
    return [f'{name} {version} ({arch})' for name, (version, arch) in sorted(lock.packages.items())
            if (name, version, arch) not in have]


# apt's name for a fetched index: the address's path with "_" for "/", ending
# in dists_SUITE_COMPONENT_binary-ARCH_Packages; the suite tells the archive.
INDEX_SUITE = re.compile(r'_dists_([^_]+)_[^_]+_binary-[^_]+_Packages$')


def pinned_files(lists: str, installed: Mapping[str, tuple[str, str]]) -> dict[str, PinnedFile]:
    """The file of each package installed (name -> (version, arch)) as the
    package indices that apt fetched into folder LISTS (and checked against
    their signed Release files) have it: name -> PinnedFile. An index of a
    SUITE-security suite is the security archive's; the others are Debian's,
    which is taken first when both have a version (it keeps it longer)."""
    found: dict[str, PinnedFile] = {}
    for path in sorted(glob.glob(os.path.join(lists, '*_Packages'))):
        suite = INDEX_SUITE.search(os.path.basename(path))
        archive = 'debian-security' if suite and suite.group(1).endswith('-security') else 'debian'
        with open(path, encoding='utf-8', errors='replace') as f:
            for p in deb822.Packages.iter_paragraphs(
                    f, use_apt_pkg=False,
                    fields=['Package', 'Version', 'Architecture', 'SHA256', 'Size', 'Filename']):
                name = p['Package']
                if installed.get(name) != (p.get('Version'), p.get('Architecture')):
                    continue
                if name in found and (archive == 'debian-security' or found[name].archive == 'debian'):
                    continue
                found[name] = PinnedFile(p['SHA256'], int(p['Size']), archive, p['Filename'])
    return found


def pinned_roots(lists: str, installed: Mapping[str, tuple[str, str]], architectures: Sequence[str]
                 ) -> dict[str, tuple[dict[str, tuple[str, str]], dict[str, PinnedFile]]]:
    """What update pins for each of ARCHITECTURES from the packages installed
    (name -> (version, arch), of one of them) and the indices that apt
    fetched into LISTS: architecture -> (its packages at the same versions,
    each of that architecture or "all"; their files, see pinned_files), in
    the order of ARCHITECTURES. An architecture whose indices lack any of
    those versions is a ChainError that names each."""
    roots: dict[str, tuple[dict[str, tuple[str, str]], dict[str, PinnedFile]]] = {}
    for architecture in architectures:
        theirs = {name: (version, 'all' if arch == 'all' else architecture)
                  for name, (version, arch) in installed.items()}
        files = pinned_files(lists, theirs)
        lacking = sorted(set(theirs) - set(files))
        if lacking:
            raise ChainError(f'Debian\'s {architecture} indices lack '
                             + ', '.join(f'{name} {theirs[name][0]} ({theirs[name][1]})'
                                         for name in lacking)
                             + ': the lock pins ' + ' and '.join(architectures)
                             + ' at the same versions, so it is not written.')
        roots[architecture] = (theirs, files)
    return roots
