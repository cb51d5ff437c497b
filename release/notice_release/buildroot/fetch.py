"""The root's .deb files, for a lock that pins them: each is taken from the
first source that has it, in this order, and checked against the lock's
SHA-256 and size before anything else sees it:

    the cache's debs/
    BUILD_ROOT_DEBS      a folder of .debs, or a bundle that "export" wrote
    the mirror           BUILD_ROOT_MIRROR / BUILD_ROOT_SECURITY_MIRROR, by pool path
    BUILD_ROOT_SNAPSHOT  BASE/archive/ARCHIVE/MOMENT/POOL-PATH

The hashes are the trust: no source needs a signed index, and a file whose
hash differs is named, never used (and removed from the cache), and the next
source is asked. A checked file is kept in the cache's debs/ under apt's
name for it."""

import concurrent.futures
import hashlib
import os
import secrets
import shutil
import tarfile
import time
import urllib.error
import urllib.request

from ..errors import ChainError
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
# What a bundle holds beside the .debs (each at debs/ + its pool file name).
BUNDLE_LOCK = 'build-root.lock'
BUNDLE_DEBS = 'debs/'


class Missing(Exception):
    """A source does not have a file; the message says what it answered."""


class Folder:
    """BUILD_ROOT_DEBS as a folder: a file by its pool name or by apt's."""

    def __init__(self, path):
        self.path = path
        self.label = f'BUILD_ROOT_DEBS ({path})'

    def open(self, name, version, arch, pinned):
        for leaf in (os.path.basename(pinned.pool_path), deb_name(name, version, arch)):
            path = os.path.join(self.path, leaf)
            if os.path.isfile(path):
                return open(path, 'rb'), f'BUILD_ROOT_DEBS ({path})'
        raise Missing('no such file')


class Bundle:
    """BUILD_ROOT_DEBS as a bundle: a tar with debs/ + each pool file name."""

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
    package of archive A at BASES[A]/POOL-PATH; an archive with no base is
    not asked."""

    def __init__(self, label, bases):
        self.label = label
        self.bases = bases

    def open(self, name, version, arch, pinned):
        base = self.bases.get(pinned.archive)
        if not base:
            raise Missing(f'no address for the {pinned.archive} archive')
        url = f'{base.rstrip("/")}/{pinned.pool_path}'
        # A failure that may pass (a name that did not resolve, a refused or
        # reset connection, a server's 5xx) is tried again after a pause; an
        # answer that the file is not there is final.
        for attempt in range(1, ATTEMPTS + 1):
            try:
                return urllib.request.urlopen(url, timeout=TIMEOUT), url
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


def sources(moment, environ=os.environ, mirror=None, security=None):
    """The sources after the cache, from the settings in ENVIRON: the lock's
    MOMENT places a file in the snapshot archive; MIRROR and SECURITY are
    the Debian mirror and its security archive (None: not asked)."""
    found = []
    given = environ.get('BUILD_ROOT_DEBS')
    if given:
        if os.path.isdir(given):
            found.append(Folder(given))
        else:
            found.append(Bundle(given))
    if mirror:
        found.append(Web(f'the mirror ({mirror}' + (f', {security}' if security else '') + ')',
                         {'debian': mirror, 'debian-security': security}))
    snapshot = environ.get('BUILD_ROOT_SNAPSHOT')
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
    """PACKAGE's checked file in folder DEBS (the cache), taken from the cache
    or else from the first of the sources AFTER_CACHE that has it: its path,
    or None and the list of what each place said."""
    version, arch = lock.packages[name]
    pinned = lock.files[name]
    path = os.path.join(debs, deb_name(name, version, arch))
    asked = []
    if os.path.isfile(path):
        why = how_it_differs(pinned, *hash_of(path))
        if why is None:
            return path, asked
        os.unlink(path)
        note(f'{os.path.basename(path)} in the cache ({path}) {why}: removed, not used.')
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
            return path, asked
        if os.path.exists(tmp):
            os.unlink(tmp)
        if why:
            note(f'{os.path.basename(path)} from {where} {why}: not used.')
            asked.append(f'{source.label}: it {why}')
    return None, asked


def gather(lock, debs, after_cache, note):
    """Every package's checked file of LOCK (which pins files) in the cache
    folder DEBS, from there or AFTER_CACHE (see get): name -> path. When a
    source lacks a file, the error names each package that no source has,
    what each place said, the lock's moment and the settings that would help."""
    os.makedirs(debs, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        results = dict(zip(sorted(lock.packages), pool.map(
            lambda name: get(lock, name, debs, after_cache, note), sorted(lock.packages))))
    lacking = [name for name, (path, _) in results.items() if path is None]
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
    return {name: path for name, (path, _) in results.items()}


def link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)
