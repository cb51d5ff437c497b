"""The root's .deb files, for a lock that pins them: each is taken from the
first source that has it, in this order, and checked against the lock's
SHA-256 and size before anything else sees it:

    the cache's debs/
    BUILD_ROOT_DEBS      a folder of .debs, or a bundle that "export" wrote
    the mirror           BUILD_ROOT_MIRROR / BUILD_ROOT_SECURITY_MIRROR, by pool path
    BUILD_ROOT_SNAPSHOT  BASE/archive/ARCHIVE/MOMENT/POOL-PATH

A file whose hash differs is named, never used (and removed from the
cache), and the next source is asked. A checked file is kept in the cache
by its content, at sha256/HEX, so that no lock can remove or replace a file
that another lock pins. The lock's hash is only half of the trust: before
anything reads a file, archive.vouch checks that Debian's signed indices
list it, asking the same sources for them (releases and index below): the
cache keeps the signed Release files it was given at releases/HEX (and
HEX.gpg, a detached signature) and their indices at sha256/HEX, as a bundle
and a folder may hold them too; an archive has them at dists/SUITE/."""

import concurrent.futures
import hashlib
import os
import secrets
import tarfile
import time
import urllib.error
import urllib.request

from ..errors import ChainError
from .archive import BEGIN, MAX_RELEASE, MAX_RELEASES
from .lock import deb_name

# A request waits this long for each answer; a whole file may take this long
# plus a second for each MIN_RATE bytes.
TIMEOUT = 30
MIN_RATE = 100_000
CHUNK = 1 << 20
# Files are fetched and hashed side by side.
WORKERS = 8
# How often a request that failed in a way that may pass is made.
ATTEMPTS = 3
# What a bundle holds beside the .debs (each at debs/ + its pool file name):
# the lock, and the signed Releases and indices that vouch for the .debs, as
# the cache keeps them (a folder may hold them too).
BUNDLE_LOCK = 'build-root.lock'
BUNDLE_DEBS = 'debs/'
RELEASES = 'releases/'
BY_HASH = 'sha256/'


class Missing(Exception):
    """A source does not have a file; the message says what it answered."""


def read_bounded(f, size, what):
    """Up to SIZE bytes of file F, and Missing when it holds more."""
    data = f.read(size + 1)
    if len(data) > size:
        raise Missing(f'{what} is larger than {size} bytes')
    return data


def might_be_for(data, suite):
    """Whether the (not yet checked) Release DATA names SUITE: a cheap sieve
    before its signature is checked, which decides."""
    return f'\nCodename: {suite}\n'.encode() in data or f'\nSuite: {suite}\n'.encode() in data


class Kept:
    """Signed Releases and indices kept by content, as the cache, a bundle and
    a folder hold them: releases/HEX (HEX.gpg beside it when detached) and
    sha256/HEX. READ(name, bound) gives a member's bytes or raises Missing;
    NAMES() lists the members under releases/."""

    def releases(self, archive, suite):
        given = 0
        for name in sorted(self.names()):
            if name.endswith('.gpg') or given == MAX_RELEASES:
                continue
            try:
                data = self.read(RELEASES + name, MAX_RELEASE)
                if not might_be_for(data, suite):
                    continue
                signature = None
                if not data.startswith(BEGIN):
                    signature = self.read(RELEASES + name + '.gpg', MAX_RELEASE)
            except (Missing, OSError):
                continue
            given += 1
            yield f'{self.label[:-1]}: {RELEASES}{name})', (data, signature)

    def index(self, archive, suite, path, sha256, size):
        where = f'{self.label[:-1]}: {BY_HASH}{sha256})'
        try:
            return self.read(BY_HASH + sha256, size), where
        except (Missing, OSError):
            return None, f'{self.label}: no {suite} {path}'


class KeptInFolder(Kept):
    """Releases and indices kept in FOLDER as files, never read through a link."""

    def __init__(self, folder, label):
        self.folder = folder
        self.label = label

    def names(self):
        try:
            return os.listdir(os.path.join(self.folder, RELEASES))
        except OSError:
            return []

    def read(self, name, bound):
        fd = os.open(os.path.join(self.folder, name), os.O_RDONLY | os.O_NOFOLLOW)
        with os.fdopen(fd, 'rb') as f:
            return read_bounded(f, bound, name)


class Store(KeptInFolder):
    """The cache's files by content: FOLDER/sha256/HEX and FOLDER/releases/."""

    def __init__(self, folder):
        super().__init__(folder, f'the cache ({folder})')

    def keep(self, kind, data, signature):
        """Keeps a Release (and its detached SIGNATURE) or an index that
        vouched; the names it is kept under, in the cache as in a bundle."""
        hexdigest = hashlib.sha256(data).hexdigest()
        folder = RELEASES if kind == 'release' else BY_HASH
        os.makedirs(os.path.join(self.folder, folder), exist_ok=True)
        names = []
        for leaf, content in ((hexdigest, data), (hexdigest + '.gpg', signature)):
            if content is None:
                continue
            names.append(folder + leaf)
            path = os.path.join(self.folder, folder, leaf)
            if os.path.isfile(path) and not os.path.islink(path):
                continue
            tmp = f'{path}.part-{secrets.token_hex(4)}'
            with open(tmp, 'wb') as f:
                f.write(content)
            os.replace(tmp, path)
        return names


class Folder(KeptInFolder):
    """BUILD_ROOT_DEBS as a folder: a file by its pool name or by apt's, and
    signed Releases and indices as the cache keeps them."""

    def __init__(self, path):
        super().__init__(path, f'BUILD_ROOT_DEBS ({path})')

    def open(self, name, version, arch, pinned):
        for leaf in (os.path.basename(pinned.pool_path), deb_name(name, version, arch)):
            path = os.path.join(self.folder, leaf)
            if os.path.isfile(path):
                return open(path, 'rb'), f'BUILD_ROOT_DEBS ({path})'
        raise Missing('no such file')


class Bundle(Kept):
    """BUILD_ROOT_DEBS as a bundle: a tar with debs/ + each pool file name,
    and signed Releases and indices as the cache keeps them."""

    def __init__(self, path):
        self.path = path
        self.label = f'the bundle BUILD_ROOT_DEBS ({path})'
        try:
            with tarfile.open(path, 'r:') as tar:
                self.members = {m.name: m for m in tar.getmembers() if m.isfile()}
        except (OSError, tarfile.TarError) as e:
            raise ChainError(f'BUILD_ROOT_DEBS: {path} is neither a folder nor a bundle'
                             f' that "tools/build-root export" wrote ({e}).')

    def open(self, name, version, arch, pinned):
        member = self.members.get(BUNDLE_DEBS + os.path.basename(pinned.pool_path))
        if member is None:
            raise Missing('not in it')
        # A file of its own for each, as files are read side by side.
        f = open(self.path, 'rb')
        f.seek(member.offset_data)
        return Part(f, member.size), f'{self.label[:-1]}: {member.name})'

    def names(self):
        return [name[len(RELEASES):] for name in self.members
                if name.startswith(RELEASES) and '/' not in name[len(RELEASES):]]

    def read(self, name, bound):
        member = self.members.get(name)
        if member is None:
            raise Missing('not in it')
        if member.size > bound:
            raise Missing(f'{name} is larger than {bound} bytes')
        with open(self.path, 'rb') as f:
            f.seek(member.offset_data)
            return f.read(member.size)


class Part:
    """SIZE bytes of the open file F from where it stands, read as a file."""

    def __init__(self, f, size):
        self.f, self.left = f, size

    def read(self, n):
        data = self.f.read(min(n, self.left))
        self.left -= len(data)
        return data

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.f.close()


class Web:
    """An archive over HTTP (or any address urllib reads): the file of a
    package of archive A at BASES[A]/POOL-PATH, and its suites' signed
    Releases and indices at BASES[A]/dists/SUITE/; an archive with no base is
    not asked."""

    def __init__(self, label, bases):
        self.label = label
        self.bases = bases

    def get(self, url):
        """The answer to URL, opened. A failure that may pass (a name that did
        not resolve, a refused or reset connection, a server's 5xx) is tried
        again after a pause; an answer that the file is not there is final."""
        for attempt in range(1, ATTEMPTS + 1):
            try:
                return urllib.request.urlopen(url, timeout=TIMEOUT)
            except urllib.error.HTTPError as e:
                e.close()
                if e.code < 500 or attempt == ATTEMPTS:
                    raise Missing(f'{url}: HTTP {e.code}')
            except ValueError as e:
                raise Missing(f'{url}: {e}')
            except (urllib.error.URLError, OSError) as e:
                if attempt == ATTEMPTS:
                    raise Missing(f'{url}: {getattr(e, "reason", e)}')
            time.sleep(attempt)

    def read(self, url, bound):
        try:
            with self.get(url) as answer:
                return read_bounded(answer, bound, url)
        except OSError as e:
            raise Missing(f'{url}: {e}')

    def open(self, name, version, arch, pinned):
        base = self.bases.get(pinned.archive)
        if not base:
            raise Missing(f'no address for the {pinned.archive} archive')
        url = f'{base.rstrip("/")}/{pinned.pool_path}'
        return self.get(url), url

    def releases(self, archive, suite):
        base = self.bases.get(archive)
        if not base:
            return
        dists = f'{base.rstrip("/")}/dists/{suite}'
        bound = MAX_RELEASE
        try:
            data = self.read(f'{dists}/InRelease', bound)
            yield f'{dists}/InRelease', (data, None)
            return
        except Missing as e:
            missing = str(e)
        try:
            data = self.read(f'{dists}/Release', bound)
            signature = self.read(f'{dists}/Release.gpg', bound)
        except Missing as e:
            yield f'{dists}/InRelease', f'{missing}, and {e}'
            return
        yield f'{dists}/Release', (data, signature)

    def index(self, archive, suite, path, sha256, size):
        url = f'{self.bases[archive].rstrip("/")}/dists/{suite}/{path}'
        try:
            return self.read(url, size), url
        except Missing as e:
            return None, str(e)


def after_cache(moment, settings, mirror=None, security=None):
    """The places asked after the cache, from SETTINGS (BUILD_ROOT_DEBS and
    BUILD_ROOT_SNAPSHOT): the lock's MOMENT places a file in the snapshot
    archive; MIRROR and SECURITY are the Debian mirror and its security
    archive (None: not asked)."""
    found = []
    given = settings.build_root_debs
    if given:
        if os.path.isdir(given):
            found.append(Folder(given))
        else:
            found.append(Bundle(given))
    if mirror:
        found.append(Web(f'the mirror ({mirror}' + (f', {security}' if security else '') + ')',
                         {'debian': mirror, 'debian-security': security}))
    snapshot = settings.build_root_snapshot
    if snapshot:
        base = snapshot.rstrip('/')
        found.append(Web(f'BUILD_ROOT_SNAPSHOT ({base})',
                         {archive: f'{base}/archive/{archive}/{moment}'
                          for archive in ('debian', 'debian-security')}))
    return found


def how_it_differs(pinned, size, sha256):
    """Why a file of SIZE bytes and SHA256 is not PINNED's; None when it is."""
    if size != pinned.size:
        return f'has {size} bytes, not the lock\'s {pinned.size}'
    if sha256 != pinned.sha256:
        return f'has SHA-256 {sha256}, not the lock\'s {pinned.sha256}'
    return None


def hash_of(path):
    h = hashlib.sha256()
    size = 0
    with open(path, 'rb') as f:
        while chunk := f.read(CHUNK):
            h.update(chunk)
            size += len(chunk)
    return size, h.hexdigest()


def copy_checked(stream, pinned, tmp):
    """Copies STREAM into file TMP, no more than one byte past the lock's
    size and within the time allowed for it; how it differs from PINNED
    (None: it is the file)."""
    allowed = TIMEOUT + pinned.size / MIN_RATE
    deadline = time.monotonic() + allowed
    h = hashlib.sha256()
    size = 0
    with stream, open(tmp, 'wb') as out:
        while size <= pinned.size:
            chunk = stream.read(min(CHUNK, pinned.size + 1 - size))
            if not chunk:
                break
            h.update(chunk)
            out.write(chunk)
            size += len(chunk)
            if time.monotonic() > deadline:
                raise Missing(f'it took longer than {allowed:.0f} s')
    return how_it_differs(pinned, size, h.hexdigest())


def get(lock, name, debs, after_cache, note):
    """PACKAGE's checked file in folder DEBS (the cache's files by content),
    taken from the cache or else from the first of the sources AFTER_CACHE
    that has it: its path, the list of what each place said, and where it
    was taken from (path None when no place has it)."""
    version, arch = lock.packages[name]
    pinned = lock.files[name]
    path = os.path.join(debs, pinned.sha256)
    label = deb_name(name, version, arch)
    asked = []
    if os.path.lexists(path):
        why = how_it_differs(pinned, *hash_of(path)) if os.path.isfile(path) and \
            not os.path.islink(path) else 'is not a regular file'
        if why is None:
            return path, asked, f'the cache ({path})'
        os.unlink(path)
        note(f'{label} in the cache ({path}) {why}: removed, not used.')
        asked.append(f'the cache ({debs}): it {why}, removed')
    else:
        asked.append(f'the cache ({debs}): not there')
    for source in after_cache:
        tmp = f'{path}.part-{secrets.token_hex(4)}'
        try:
            stream, where = source.open(name, version, arch, pinned)
            why = copy_checked(stream, pinned, tmp)
        except (Missing, OSError) as e:
            asked.append(f'{source.label}: {e}')
            why = ''
        if why is None:
            os.replace(tmp, path)
            return path, asked, where
        if os.path.exists(tmp):
            os.unlink(tmp)
        if why:
            note(f'{label} from {where} {why}: not used.')
            asked.append(f'{source.label}: it {why}')
    return None, asked, None


def gather(lock, debs, after_cache, note, taken=None):
    """Every package's checked file of LOCK (which pins files) in the cache
    folder DEBS, from there or AFTER_CACHE (see get): name -> path; TAKEN,
    when given, gets name -> where each was taken from. When a source lacks
    a file, the error names each package that no source has, what each place
    said, the lock's moment and the settings that would help."""
    os.makedirs(debs, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        results = dict(zip(sorted(lock.packages), pool.map(
            lambda name: get(lock, name, debs, after_cache, note), sorted(lock.packages))))
    if taken is not None:
        taken.update({name: where for name, (_, _, where) in results.items() if where})
    lacking = [name for name, (path, _, _) in results.items() if path is None]
    if lacking:
        lines = [f'No source has the file that {lock.name} pins for {len(lacking)} of its'
                 f' packages (its versions were current at {lock.snapshot}):']
        for name in lacking:
            version, arch = lock.packages[name]
            lines.append(f'  {name} {version} ({arch}), sha256:{lock.files[name].sha256},'
                         f' {lock.files[name].archive} {lock.files[name].pool_path}; asked:')
            lines += [f'    {answer}' for answer in results[name][1]]
        lines.append(f'Set BUILD_ROOT_SNAPSHOT to the base address of Debian\'s snapshot archive'
                     f' (or one laid out as it is), which keeps every file at the moment'
                     f' {lock.snapshot}; or BUILD_ROOT_DEBS to a folder of these .debs or to a'
                     f' bundle that "tools/build-root export" wrote.')
        raise ChainError('\n'.join(lines))
    return {name: path for name, (path, _, _) in results.items()}
