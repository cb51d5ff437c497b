"""Whether Debian's archive vouches for the files that a lock pins: a file is
vouched for when a package index lists it (its name, version, architecture,
SHA-256, size and pool path), that index's hash is listed by its suite's
Release file, and that Release file is signed by a key of Debian's archive
keyrings, as of the signature's own time.

A Release is judged by gpgv's machine-readable status lines, read here: a
good signature counts, and so does one by a key that has expired since but
had not when it signed; a revoked key, a bad signature or a key that was
already expired at the signature's time does not. Valid-Until is not read:
it says how fresh a mirror is, and a release is checked years later.

Any Release that Debian signed for the lock's suite and architecture may
vouch (SUITE and SUITE-updates for Debian's archive, SUITE-security for its
security archive): a signed index only ever lists files that Debian built,
so an old one vouches as well as today's, and a lock written before the
indices were kept keeps working. Each source of .debs (the cache, a folder
or bundle, the mirror, the snapshot archive) is a fetch.Source, asked for
Releases and indices the same way (its releases and index), named by its
label; each Release and index is checked the same way, whichever gave it."""

import datetime
import gzip
import hashlib
import lzma
import os
import re
import subprocess
import tempfile
import zlib
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Set, Tuple, Union

from debian import deb822

from ..errors import ChainError, Unsound
from .lock import Lock

# A source of Releases and indices (a fetch.Source, which this module is
# below), and what is given each Release and index that vouched (see survey).
Source = Any
Keep = Callable[[str, bytes, Optional[bytes]], object]

# The trust root: Debian's archive keys, and those Debian has retired since
# (a release signed before a key was retired still verifies). A constant, not
# a setting: nothing that a verifier is handed can change it.
KEYRINGS = ('/usr/share/keyrings/debian-archive-keyring.gpg',
            '/usr/share/keyrings/debian-archive-removed-keys.gpg')
GPGV = '/usr/bin/gpgv'
# Bounds on what is read from a source: a Release file (Debian's are about
# 150 kB) and an index once decompressed, when its Release does not list it.
MAX_RELEASE = 16 << 20
MAX_INDEX = 1 << 30
# The most Releases of one suite that a kept source (the cache, a folder, a
# bundle) has checked: each costs a run of gpgv, and a bundle may hold any
# number.
MAX_RELEASES = 64
# The compressed forms of an index, in the order they are asked for: gzip
# first, as Debian's 50 MB index decompresses in a quarter of xz's time
# (0.2 s, not 0.8) for 3 MB more to fetch.
COMPRESSIONS = ('.gz', '.xz', '')
BEGIN = b'-----BEGIN PGP SIGNED MESSAGE-----\n'
SIGNATURE = b'\n-----BEGIN PGP SIGNATURE-----\n'
END = b'\n-----END PGP SIGNATURE-----'


class Refused(Exception):
    """A source's Release or index is not one to trust; the message says why."""


def suites_of(archive: str, suite: str) -> List[str]:
    """The suites whose signed indices may list a file of ARCHIVE_NAME for a lock
    of SUITE, in the order they are asked."""
    if archive == 'debian-security':
        return [f'{suite}-security']
    return [suite, f'{suite}-updates']


def component_of(pool_path: str) -> str:
    """The component whose index lists a file at POOL_PATH: the folder before
    the file's first-letter folder (pool/main/c/cmake/..., and the security
    archive's pool/updates/main/u/util-linux/...)."""
    parts = pool_path.split('/')
    return parts[-4] if len(parts) >= 5 else parts[1]


def signatures(status: bytes) -> List[Dict[str, List[List[str]]]]:
    """The signatures that gpgv's status lines STATUS (bytes) report, each a
    dict of its status keywords to their arguments (lists of words)."""
    found: List[Dict[str, List[List[str]]]] = []
    for line in status.decode('utf-8', 'replace').splitlines():
        words = line.split()
        if words[:1] != ['[GNUPG:]'] or len(words) < 2:
            continue
        if words[1] == 'NEWSIG':
            found.append({})
        elif found:
            found[-1].setdefault(words[1], []).append(words[2:])
    return found


def seconds(word: str) -> int:
    """A time in gpg's status lines: seconds since 1970, or ISO 8601 (YYYYMMDDTHHMMSS,
    gpg's form, which has no Z: not a lock's moment)."""
    if word.isdigit():
        return int(word)
    return int(datetime.datetime.strptime(word, '%Y%m%dT%H%M%S').replace(
        tzinfo=datetime.timezone.utc).timestamp())


def counts(signature: Dict[str, List[List[str]]]) -> Tuple[bool, Optional[str]]:
    """Whether one signature of gpgv's report counts, and the fingerprint of its key."""
    valid = signature.get('VALIDSIG')
    if not valid or len(valid[0]) < 3 or 'REVKEYSIG' in signature or 'BADSIG' in signature:
        return False, None
    try:
        fingerprint, made = valid[0][0], seconds(valid[0][2])
    except ValueError:
        return False, None
    if 'GOODSIG' in signature:
        return True, fingerprint
    if 'EXPKEYSIG' in signature:
        # Expired since: it counts when every key expiry reported for it
        # came after the signature was made (none reported: cannot tell).
        try:
            expiries = [seconds(words[0]) for words in signature.get('KEYEXPIRED', []) if words]
        except ValueError:
            return False, fingerprint
        return bool(expiries) and min(expiries) > made, fingerprint
    return False, None


def verified_text(data: bytes, signature: Optional[bytes] = None,
                  keyrings: Optional[Sequence[str]] = None) -> bytes:
    """The signed text of a Release: DATA an InRelease (clear-signed) when
    SIGNATURE is None, else a Release and its detached SIGNATURE. Refused
    when no signature by a key of KEYRINGS (default: the module's) counts."""
    keyrings = [k for k in (keyrings or KEYRINGS) if os.path.isfile(k)]
    if not keyrings:
        raise ChainError('None of Debian\'s archive keyrings is here (' + ', '.join(KEYRINGS) +
                         '): install debian-archive-keyring.')
    if signature is None:
        # One clear-signed message and nothing around it, so that what gpgv
        # checks is all that is read.
        if not data.startswith(BEGIN) or data.count(b'-----BEGIN PGP') != 2 or \
                SIGNATURE not in data or not data.rstrip().endswith(END):
            raise Refused('it is not one clear-signed message')
    with tempfile.TemporaryDirectory(prefix='gpgv-') as home:
        paths = []
        for leaf, content in (('data', data), ('data.sig', signature)):
            if content is not None:
                paths.append(os.path.join(home, leaf))
                with open(paths[-1], 'wb') as f:
                    f.write(content)
        text = os.path.join(home, 'text')
        command = [GPGV, '--homedir', home, '--status-fd', '1', '--output', text]
        for keyring in keyrings:
            command += ['--keyring', keyring]
        try:
            run = subprocess.run(command + paths[::-1], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise ChainError(f'Cannot run {GPGV} to check a Release\'s signature: {e}.')
        found = signatures(run.stdout)
        if not any(counts(s)[0] for s in found):
            if not found:
                raise Refused('it has no signature that gpgv could read')
            raise Refused('no signature on it is by a key of Debian\'s archive'
                          ' that was valid when it signed')
        if signature is not None:
            return data
        with open(text, 'rb') as f:
            return f.read()


class Release:
    """A Release's signed TEXT, read: what it is for and its indices' hashes."""

    def __init__(self, text: bytes, where: str) -> None:
        self.where = where
        try:
            fields = deb822.Release(text.decode('utf-8'))
        except (UnicodeDecodeError, ValueError) as e:
            raise Refused(f'it cannot be read ({e})')
        self.names = {name for name in (fields.get('Suite'), fields.get('Codename'))
                      if name is not None}
        self.architectures = set(fields.get('Architectures', '').split())
        # path -> (sha256, size)
        self.indices: Dict[str, Tuple[str, int]] = {}
        for entry in fields.get('SHA256', []):
            try:
                self.indices[entry['name']] = (entry['sha256'].lower(), int(entry['size']))
            except (KeyError, ValueError):
                continue

    def check_for(self, suite: str, architecture: str) -> None:
        if suite not in self.names:
            raise Refused(f'it is for {"/".join(sorted(self.names)) or "no suite"}, not {suite}')
        if architecture not in self.architectures:
            raise Refused(f'it is not for {architecture}')


def unpacked(data: bytes, path: str, plain_size: Optional[int]) -> bytes:
    """An index's bytes DATA (fetched as PATH) decompressed, no more than
    PLAIN_SIZE bytes (the Release's size of the plain index, or MAX_INDEX)."""
    limit = plain_size if plain_size is not None else MAX_INDEX
    d: Union[lzma.LZMADecompressor, 'zlib._Decompress']
    try:
        if path.endswith('.xz'):
            d = lzma.LZMADecompressor()
            out = d.decompress(data, max_length=limit + 1)
        elif path.endswith('.gz'):
            d = zlib.decompressobj(16 + zlib.MAX_WBITS)
            out = d.decompress(data, limit + 1)
        else:
            out = data
    except (lzma.LZMAError, zlib.error, gzip.BadGzipFile, EOFError) as e:
        raise Refused(f'{path} cannot be decompressed ({e})')
    if len(out) > limit or (plain_size is not None and len(out) != plain_size):
        raise Refused(f'{path} does not decompress to the size its Release lists')
    return out


PACKAGE = re.compile(rb'Package: ([^\n]+)\n')


def entries(index: bytes, names: Iterable[str]
            ) -> Dict[Tuple[str, str, str], List[Tuple[str, int, str]]]:
    """The paragraphs of the package index INDEX (bytes) for the packages
    NAMES: (name, version, arch) -> (sha256, size, filename). Only the
    paragraphs of those names are parsed."""
    found: Dict[Tuple[str, str, str], List[Tuple[str, int, str]]] = {}
    for paragraph in index.split(b'\n\n'):
        paragraph = paragraph.lstrip(b'\n')
        first = PACKAGE.match(paragraph)
        if not first or first.group(1).decode('utf-8', 'replace').strip() not in names:
            continue
        try:
            p = deb822.Packages(paragraph.decode('utf-8'))
            key = (p['Package'], p['Version'], p['Architecture'])
            found.setdefault(key, []).append((p['SHA256'].lower(), int(p['Size']), p['Filename']))
        except (KeyError, ValueError, UnicodeDecodeError):
            continue
    return found


def vouch(lock: Lock, sources: Iterable[Source], files_from: Optional[Dict[str, str]] = None,
          keep: Optional[Keep] = None, hint: Optional[str] = None) -> 'Tally':
    """Checks that Debian's signed indices list every file that LOCK pins (see
    survey). FILES_FROM (name -> where its file was taken) names the source of
    each file in a refusal, and HINT says what would help. Returns the
    survey's Tally when every file is vouched for; ends an Unsound error when
    a signed index lists a package's name, version and architecture only with
    another file, else a ChainError naming each unvouched package and what
    each source said."""
    tally = survey(lock, sources, keep)
    if tally.left:
        raise refusal(lock, tally, files_from, hint)
    return tally


def survey(lock: Lock, sources: Iterable[Source], keep: Optional[Keep] = None) -> 'Tally':
    """What Debian's signed indices say of every file that LOCK pins, asking
    SOURCES (fetch.Source: releases() and index()) in their order, each only
    for what the ones before it did not vouch for: a Tally. KEEP(kind, data,
    signature) is given each Release and index that vouched, so that they can
    be kept."""
    tally = Tally(set(lock.files), {name: [] for name in lock.files}, {}, {}, {})
    for source in sources:
        for archive in sorted({lock.files[n].archive for n in tally.left}):
            for suite in suites_of(archive, lock.suite):
                mine = {n for n in tally.left if lock.files[n].archive == archive}
                if not mine:
                    break
                for release_where, signed in source.releases(archive, suite):
                    if not mine:
                        break
                    vouch_by_release(lock, source, archive, suite, release_where, signed,
                                     mine, tally, keep)
        if not tally.left:
            break
    return tally


@dataclass
class Tally:
    """What the sources said of a lock's files while they are vouched for."""
    left: Set[str]      # the names of the files not vouched for yet
    asked: Dict[str, List[str]]  # name -> what each source and index said of it
    # name -> (the Release's where, the file that its index lists)
    contradicted: Dict[str, Tuple[str, str]]
    # name -> (the source, the Release's where) that vouched for it
    vouched: Dict[str, Tuple[Source, str]]
    # name -> [(another version of it, the source whose index lists it)]
    listed: Dict[str, List[Tuple[str, Source]]]

    def tell(self, names: Iterable[str], answer: str) -> None:
        for name in names:
            self.asked[name].append(answer)


def vouch_by_release(lock: Lock, source: Source, archive: str, suite: str,
                     release_where: str, signed: Union[str, Tuple[bytes, Optional[bytes]]],
                     mine: Set[str], tally: 'Tally', keep: Optional[Keep]) -> None:
    """Vouches, in TALLY, for those of the files MINE (names, of ARCHIVE_NAME;
    each vouched for leaves it) that the Release of SUITE from SOURCE at
    RELEASE_WHERE and its indices list: SIGNED is what releases() gave, its
    data and detached signature, or why there is none. KEEP: see vouch."""
    if isinstance(signed, str):
        tally.tell(mine, f'{source.label}: {signed}')
        return
    try:
        text = verified_text(*signed)
        release = Release(text, release_where)
        release.check_for(suite, lock.architecture)
    except Refused as e:
        tally.tell(mine, f'{release_where}: {e}')
        return
    used = False
    for component in sorted({component_of(lock.files[n].pool_path) for n in mine}):
        names = {n for n in mine if component_of(lock.files[n].pool_path) == component}
        try:
            data, plain = index_of(source, archive, suite, release, component,
                                   lock.architecture)
        except Refused as e:
            tally.tell(names, str(e))
            continue
        # Only an index that vouched for a file is kept, with its Release.
        if vouch_by_index(lock, plain, names, (source, release_where), f'{suite} {component}',
                          mine, tally):
            used = True
            if keep:
                keep('index', data, None)
    if used and keep:
        keep('release', *signed)


def vouch_by_index(lock: Lock, plain: bytes, names: Set[str], voucher: Tuple[Source, str],
                   part: str, mine: Set[str], tally: 'Tally') -> bool:
    """Whether the index PLAIN (decompressed: of PART, its suite and
    component, that the Release of VOUCHER, (its source, where), lists)
    vouched for any of the files NAMES: each it lists as pinned leaves MINE
    and TALLY's left; each it lists with another file is contradicted; each
    it lists at other versions only has those in TALLY's listed."""
    release_where = voucher[1]
    listed = entries(plain, names)
    vouched = False
    for n in names:
        version, arch = lock.packages[n]
        pinned = lock.files[n]
        got = listed.get((n, version, arch))
        if not got:
            tally.asked[n].append(f'{release_where}: {part} does not list {n} {version} ({arch})')
            for other in sorted(v for (name, v, a) in listed if name == n and a == arch):
                if (other, voucher[0]) not in tally.listed.setdefault(n, []):
                    tally.listed[n].append((other, voucher[0]))
        elif (pinned.sha256, pinned.size, pinned.pool_path) in got:
            tally.left.discard(n)
            mine.discard(n)
            tally.contradicted.pop(n, None)
            tally.vouched[n] = voucher
            vouched = True
        else:
            sha256, size, filename = got[0]
            tally.contradicted[n] = (release_where, f'sha256:{sha256} {size} {filename}')
    return vouched


def refusal(lock: Lock, tally: 'Tally', files_from: Optional[Dict[str, str]],
            hint: Optional[str] = None) -> ChainError:
    """The error for the files of LOCK that no source vouched for (TALLY's
    left): Unsound when a signed index contradicts one, else a ChainError
    that ends with HINT (what would help; default: a bundle or a snapshot
    archive)."""
    lines: List[str] = []
    for n in sorted(tally.left):
        version, arch = lock.packages[n]
        pinned = lock.files[n]
        taken = f' from {files_from[n]}' if files_from and n in files_from else ''
        lines.append(f'  {n} {version} ({arch}), sha256:{pinned.sha256}{taken}')
        if n in tally.contradicted:
            lines.append(f'    {tally.contradicted[n][0]} lists it as {tally.contradicted[n][1]}')
        else:
            lines += [f'    {answer}' for answer in tally.asked[n]] \
                or ['    no source has a signed index']
    plain = [n for n in tally.left if n in tally.contradicted]
    if plain:
        return Unsound(f'Debian\'s signed indices list another file for {len(plain)} of the'
                       f' packages that {lock.name} pins; nothing of them is used:\n'
                       + '\n'.join(lines))
    return ChainError(f'No index that Debian signed vouches for the file that {lock.name} pins'
                      f' for {len(tally.left)} of its packages; nothing of them is used:\n'
                      + '\n'.join(lines) + '\n' + (hint or
                      f'A bundle that "tools/build-root export" wrote carries the indices it'
                      f' needs; else set BUILD_ROOT_SNAPSHOT to Debian\'s snapshot archive, which'
                      f' keeps the indices of the moment {lock.snapshot}.'))


def index_of(source: Source, archive: str, suite: str, release: Release, component: str,
             architecture: str) -> Tuple[bytes, bytes]:
    """The package index of COMPONENT and ARCHITECTURE that RELEASE lists,
    from SOURCE, checked against the Release's hash: (bytes as given, bytes
    decompressed); Refused, saying why, when there is none."""
    base = f'{component}/binary-{architecture}/Packages'
    plain = release.indices.get(base)
    tried = []
    for ending in COMPRESSIONS:
        listed = release.indices.get(base + ending)
        if not listed:
            continue
        sha256, size = listed
        data, where = source.index(archive, suite, base + ending, sha256, size)
        if data is None:
            tried.append(where)
            continue
        if len(data) != size or hashlib.sha256(data).hexdigest() != sha256:
            tried.append(f'{where}: not the file that its Release lists')
            continue
        try:
            return data, unpacked(data, base + ending, plain and plain[1])
        except Refused as e:
            tried.append(f'{where}: {e}')
    if not tried:
        raise Refused(f'{release.where}: it lists no {base}')
    raise Refused('; '.join(tried))
