"""Where the root's packages come from, and the one place that finds this
system's Debian mirror (tools/build-root and tools/test-in-debian alike).

Mirrors is a Debian mirror and its security archive, which give the apt
lines of a suite. For a lock that pins no files, what their package indices
hold is checked against the lock before anything is installed; "update"
reads each package's file from them, for each architecture that it pins
(see pinned_files and pinned_roots). A lock that pins files takes each
file as fetch.py does instead (the cache, a folder or bundle, the mirror,
the snapshot archive), checked by its hash."""

import csv
import glob
import os
import re
import shlex
from dataclasses import dataclass

from debian import deb822

from ..errors import ChainError
from .lock import PinnedFile

# What is read, inside the system's root (/, or a stand-in in the tests).
APT = 'etc/apt'
DISTRO_INFO = 'usr/share/distro-info/debian.csv'
OS_RELEASE = 'etc/os-release'


@dataclass
class Mirrors:
    """A Debian mirror MIRROR, with its security archive SECURITY (None: none)."""
    mirror: str
    security: str = None

    def apt_lines(self, suite):
        """The sources.list lines of SUITE. Versions are pinned, so a suite
        more than needed does no harm: the updates and security suites are
        there for packages the lock took from them."""
        lines = [f'deb {self.mirror} {suite} main', f'deb {self.mirror} {suite}-updates main']
        if self.security:
            lines.append(f'deb {self.security} {suite}-security main')
        return lines


def one_line_sources(path):
    """The entries of a one-line-style sources.list, as deb822-like dicts."""
    entries = []
    with open(path) as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            kind, _, rest = line.partition(' ')
            rest = rest.strip()
            if rest.startswith('['):
                # Options in brackets, e.g. [arch=amd64 signed-by=...]: not needed here.
                end = rest.find(']')
                if end < 0:
                    continue
                rest = rest[end + 1:].strip()
            words = rest.split()
            if len(words) >= 2:
                entries.append({'Types': kind, 'URIs': words[0], 'Suites': words[1],
                                'Components': ' '.join(words[2:])})
    return entries


def system_sources(system='/'):
    """The apt sources of SYSTEM: deb822 .sources files and one-line .list files."""
    apt = os.path.join(system, APT)
    entries = []
    for path in [os.path.join(apt, 'sources.list')] + \
            sorted(glob.glob(os.path.join(apt, 'sources.list.d', '*.list'))):
        if os.path.isfile(path):
            entries += one_line_sources(path)
    for path in sorted(glob.glob(os.path.join(apt, 'sources.list.d', '*.sources'))):
        with open(path) as f:
            for entry in deb822.Deb822.iter_paragraphs(f, use_apt_pkg=False):
                if entry.get('Enabled', 'yes').lower() != 'no':
                    entries.append(entry)
    return [e for e in entries if 'deb' in e.get('Types', '').split()]


def debian_series(system='/'):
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


def mirrors(suite, mirror=None, security=None, system='/'):
    """The Debian mirror and its security archive for SUITE: MIRROR and
    SECURITY when given, else this system's own apt sources for Debian. A
    Debian archive serves every release, so a source of any Debian release
    with "main" will do, one of SUITE first; the security archive is the one
    with a RELEASE-security, or else the one beside the mirror. The mirror is
    None when there is none; addresses come without a trailing '/'. SYSTEM:
    the root of the system whose sources and release names are read."""
    sources = system_sources(system)
    series = debian_series(system) | {suite}

    def first(want):
        for entry in sources:
            suites = entry.get('Suites', '').split()
            if 'main' in entry.get('Components', '').split() and any(map(want, suites)):
                return entry['URIs'].split()[0].rstrip('/')
        return None

    mirror = mirror or first(lambda s: s == suite) or first(lambda s: s in series)
    if not mirror:
        return None, None
    security = security or first(lambda s: s == f'{suite}-security') or \
        first(lambda s: s.endswith('-security') and s[:-len('-security')] in series)
    # A system made by debootstrap or mmdebstrap has no security source at all:
    # Debian's archives keep it beside the main one, as debian-security.
    if not security and mirror.rstrip('/').endswith('/debian'):
        security = mirror.rstrip('/') + '-security'
    return mirror.rstrip('/'), security and security.rstrip('/')


def missing_packages(lock, root):
    """The packages of LOCK, as "NAME VERSION (ARCH)", that the package
    indices which apt fetched into ROOT do not have at their versions."""
    have = set()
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


def pinned_files(lists, installed):
    """The file of each package installed (name -> (version, arch)) as the
    package indices that apt fetched into folder LISTS (and checked against
    their signed Release files) have it: name -> PinnedFile. An index of a
    SUITE-security suite is the security archive's; the others are Debian's,
    which is taken first when both have a version (it keeps it longer)."""
    found = {}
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


def pinned_roots(lists, installed, architectures):
    """What update pins for each of ARCHITECTURES from the packages installed
    (name -> (version, arch), of one of them) and the indices that apt
    fetched into LISTS: architecture -> (its packages at the same versions,
    each of that architecture or "all"; their files, see pinned_files), in
    the order of ARCHITECTURES. An architecture whose indices lack any of
    those versions is a ChainError that names each."""
    roots = {}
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
