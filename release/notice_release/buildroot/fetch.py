"""The sources of the root's .deb files, for a lock that pins them, and the
files taken from them: each is taken from the first source that has it, in
this order, and checked against the lock's SHA-256 and size before anything
else sees it:

    the cache            sha256/HEX, by content
    BUILD_ROOT_DEBS      a folder of .debs, or a bundle that "export" wrote
    the mirror           BUILD_ROOT_MIRROR / BUILD_ROOT_SECURITY_MIRROR, by pool path
    snapshot archives    BUILD_ROOT_SNAPSHOT (default Debian's), each at
                         BASE/archive/ARCHIVE/MOMENT/POOL-PATH, asked one
                         request at a time, 429 and 503 retried with backoff

Every source answers the same questions (Source): whether it has a file
(without fetching it), the file, the signed Releases of a suite, and an
index that a Release lists; and it names itself in messages by its label. A
web source that cannot be reached at all is not asked again by the same
command.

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
import email.utils
import hashlib
import os
import secrets
import tarfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from ..errors import ChainError
from .archive import BEGIN, MAX_RELEASE, MAX_RELEASES
from .lock import ARCHIVES, deb_name

# A request waits this long for each answer; a whole file may take this long
# plus a second for each MIN_RATE bytes.
TIMEOUT = 30
MIN_RATE = 100_000
CHUNK = 1 << 20
# Files are fetched and hashed side by side.
WORKERS = 8
# How often a request that failed in a way that may pass is made.
ATTEMPTS = 3
# A snapshot archive limits how often one address may ask it (429, 503):
# such an answer is retried after the pause that its Retry-After asks for, at
# most SNAPSHOT_PAUSE seconds, else after 1, 2, 4, 8 and 16 s; so one request
# waits at most about SNAPSHOT_ATTEMPTS * SNAPSHOT_PAUSE seconds in all.
SNAPSHOT_ATTEMPTS = 6
SNAPSHOT_PAUSE = 30
BUSY = (429, 503)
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


class Source:
    """A place that the root's files and Debian's signed indices are asked of.
    LABEL names it in messages. Each answers:

      has(name, version, arch, pinned)   whether it holds that file, fetching none
      open(name, version, arch, pinned)  (the file as a stream, where it was taken),
                                         or Missing, saying why
      releases(archive, suite)           (where, (data, detached signature or None))
                                         for each signed Release it has of SUITE,
                                         or (where, why there is none)
      index(archive, suite, path, sha256, size)
                                         (bytes or None, where they came from or why not)
    """
    label = ''

    def has(self, name, version, arch, pinned):
        return False

    def open(self, name, version, arch, pinned):
        raise Missing('it holds no .debs')

    def releases(self, archive, suite):
        return iter(())

    def index(self, archive, suite, path, sha256, size):
        return None, f'{self.label}: no {suite} {path}'


class Kept(Source):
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

    def has(self, name, version, arch, pinned):
        path = os.path.join(self.folder, BY_HASH, pinned.sha256)
        return os.path.isfile(path) and not os.path.islink(path) and \
            os.path.getsize(path) == pinned.size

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

    def path_of(self, name, version, arch, pinned):
        for leaf in (os.path.basename(pinned.pool_path), deb_name(name, version, arch)):
            path = os.path.join(self.folder, leaf)
            if os.path.isfile(path):
                return path
        return None

    def has(self, name, version, arch, pinned):
        path = self.path_of(name, version, arch, pinned)
        return path is not None and os.path.getsize(path) == pinned.size

    def open(self, name, version, arch, pinned):
        path = self.path_of(name, version, arch, pinned)
        if path is None:
            raise Missing('no such file')
        return open(path, 'rb'), f'BUILD_ROOT_DEBS ({path})'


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

    def has(self, name, version, arch, pinned):
        member = self.members.get(BUNDLE_DEBS + os.path.basename(pinned.pool_path))
        return member is not None and member.size == pinned.size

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


class Held:
    """An answer being read while HOLD (a lock) is held, released when it is closed."""

    def __init__(self, answer, hold):
        self.answer, self.hold = answer, hold

    def read(self, n):
        return self.answer.read(n)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        try:
            self.answer.close()
        finally:
            self.hold.release()


class Web(Source):
    """An archive over HTTP (or any address urllib reads): the file of a
    package of archive A at BASES[A]/POOL-PATH, and its suites' signed
    Releases and indices at BASES[A]/dists/SUITE/; an archive with no base is
    not asked.

    A busy answer (429, or a server's 5xx) is tried again, ATTEMPTS times
    in all, after the pause its Retry-After asks for (at most PAUSE seconds),
    else after BACKOFF(attempt) seconds. A name that does not resolve, or a
    refused or reset connection, is tried again after 1 and 2 s (the
    module's ATTEMPTS in all), and when it lasts, that host is not asked
    again by this command: every later request answers at once.
    ONE_AT_A_TIME: each request waits for the one before it to be read
    whole."""

    def __init__(self, label, bases, attempts=ATTEMPTS, backoff=lambda attempt: attempt,
                 pause=SNAPSHOT_PAUSE, one_at_a_time=False):
        self.label = label
        self.bases = bases
        self.attempts, self.backoff, self.pause = attempts, backoff, pause
        self.hold = threading.Lock() if one_at_a_time else None
        # host -> why it could not be reached
        self.unreachable = {}

    def waited(self, answer, attempt):
        """The pause before ATTEMPT + 1 after the busy ANSWER (an HTTPError)."""
        after = answer.headers.get('Retry-After', '') if answer.headers else ''
        if after.strip().isdigit():
            return min(int(after), self.pause)
        when = email.utils.parsedate_to_datetime(after) if after.strip() else None
        if when is not None and when.tzinfo is not None:
            return max(0, min(when.timestamp() - time.time(), self.pause))
        return self.backoff(attempt)

    def get(self, url, method='GET'):
        """The answer to URL, opened (see the class for what is tried again);
        Missing, saying why, when there is none."""
        host = urllib.parse.urlsplit(url).netloc
        failed = 0
        for attempt in range(1, self.attempts + 1):
            if host in self.unreachable:
                raise Missing(f'{url}: not asked, as {host} could not be reached'
                              f' ({self.unreachable[host]})')
            try:
                return urllib.request.urlopen(urllib.request.Request(url, method=method),
                                              timeout=TIMEOUT)
            except urllib.error.HTTPError as e:
                e.close()
                if (e.code not in BUSY and e.code < 500) or attempt == self.attempts:
                    raise Missing(f'{url}: HTTP {e.code}')
                pause = self.waited(e, attempt)
            except ValueError as e:
                raise Missing(f'{url}: {e}')
            except (urllib.error.URLError, OSError) as e:
                reason = getattr(e, 'reason', e)
                failed += 1
                if failed == ATTEMPTS or attempt == self.attempts:
                    self.unreachable.setdefault(host, str(reason))
                    raise Missing(f'{url}: {reason}')
                pause = failed
            time.sleep(pause)

    def asked(self, url, method='GET'):
        """get, one request at a time where this source asks so: the answer,
        whose closing lets the next request go."""
        if self.hold is None:
            return self.get(url, method)
        self.hold.acquire()
        try:
            return Held(self.get(url, method), self.hold)
        except BaseException:
            self.hold.release()
            raise

    def read(self, url, bound):
        try:
            with self.asked(url) as answer:
                return read_bounded(answer, bound, url)
        except OSError as e:
            raise Missing(f'{url}: {e}')

    def url_of(self, pinned):
        base = self.bases.get(pinned.archive)
        if not base:
            raise Missing(f'no address for the {pinned.archive} archive')
        return f'{base.rstrip("/")}/{pinned.pool_path}'

    def has(self, name, version, arch, pinned):
        """Whether the archive answers for the file's path with its size (a HEAD
        request: nothing of the file is fetched)."""
        try:
            with self.asked(self.url_of(pinned), 'HEAD') as answer:
                length = answer.headers.get('Content-Length')
                return length is None or length.strip() == str(pinned.size)
        except (Missing, OSError):
            return False

    def open(self, name, version, arch, pinned):
        url = self.url_of(pinned)
        return self.asked(url), url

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


def mirror_source(mirrors):
    """The Debian mirror and its security archive of MIRRORS (a
    sources.Mirrors) as a source; None when there is no mirror."""
    if not mirrors.mirror:
        return None
    return Web(f'the mirror ({mirrors.mirror}'
               + (f', {mirrors.security}' if mirrors.security else '') + ')',
               {'debian': mirrors.mirror, 'debian-security': mirrors.security})


class Snapshot(Web):
    """A snapshot archive at BASE, laid out as Debian's is, at the lock's
    MOMENT: asked one request at a time, its busy answers retried with
    backoff (SNAPSHOT_ATTEMPTS), as it limits how often an address asks."""

    def __init__(self, base, moment):
        base = base.rstrip('/')
        super().__init__(f'the snapshot archive ({base})',
                         {archive: f'{base}/archive/{archive}/{moment}' for archive in ARCHIVES},
                         attempts=SNAPSHOT_ATTEMPTS, backoff=lambda attempt: 2 ** (attempt - 1),
                         one_at_a_time=True)


def asked_after_cache(moment, settings, mirrors):
    """The sources asked after the cache, in their order: BUILD_ROOT_DEBS's
    folder or bundle, the mirror of MIRRORS (a sources.Mirrors), and each
    snapshot archive of BUILD_ROOT_SNAPSHOT at the lock's MOMENT."""
    found = []
    given = settings.build_root_debs
    if given:
        found.append(Folder(given) if os.path.isdir(given) else Bundle(given))
    mirror = mirror_source(mirrors)
    if mirror:
        found.append(mirror)
    found += [Snapshot(base, moment) for base in settings.build_root_snapshot]
    return found


def what_would_help(after, moment):
    """What to set when the sources AFTER the cache lack a file or an index of
    a lock of MOMENT: a snapshot archive when none is asked, and else the
    bundle, naming each snapshot archive that could not be reached."""
    snapshots = [source for source in after if isinstance(source, Snapshot)]
    if not snapshots:
        return (f'Set BUILD_ROOT_SNAPSHOT to the base address of Debian\'s snapshot archive'
                f' (or one laid out as it is), which keeps every file at the moment {moment};'
                f' or BUILD_ROOT_DEBS to a folder of these .debs or to a bundle that'
                f' "tools/build-root export" wrote.')
    unreachable = [f'{host} ({why})' for source in snapshots
                   for host, why in source.unreachable.items()]
    said = ('No snapshot archive could be reached: ' + ', '.join(unreachable) + '. ') \
        if len(unreachable) == len(snapshots) else ''
    return (f'{said}Set BUILD_ROOT_DEBS to the bundle of this lock that "tools/build-root'
            f' export" wrote (or a folder of these .debs), or BUILD_ROOT_SNAPSHOT to a snapshot'
            f' archive that keeps the moment {moment}.')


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


def get(lock, name, debs, after, note):
    """PACKAGE's checked file in folder DEBS (the cache's files by content),
    taken from the cache or else from the first of the sources AFTER that
    has it: its path, the list of what each place said, where it was taken
    from and the label of that source (path None when no place has it)."""
    version, arch = lock.packages[name]
    pinned = lock.files[name]
    path = os.path.join(debs, pinned.sha256)
    label = deb_name(name, version, arch)
    asked = []
    if os.path.lexists(path):
        why = how_it_differs(pinned, *hash_of(path)) if os.path.isfile(path) and \
            not os.path.islink(path) else 'is not a regular file'
        if why is None:
            return path, asked, f'the cache ({path})', 'the cache'
        os.unlink(path)
        note(f'{label} in the cache ({path}) {why}: removed, not used.')
        asked.append(f'the cache ({debs}): it {why}, removed')
    else:
        asked.append(f'the cache ({debs}): not there')
    for source in after:
        tmp = f'{path}.part-{secrets.token_hex(4)}'
        try:
            stream, where = source.open(name, version, arch, pinned)
            why = copy_checked(stream, pinned, tmp)
        except (Missing, OSError) as e:
            asked.append(f'{source.label}: {e}')
            why = ''
        if why is None:
            os.replace(tmp, path)
            return path, asked, where, source.label
        if os.path.exists(tmp):
            os.unlink(tmp)
        if why:
            note(f'{label} from {where} {why}: not used.')
            asked.append(f'{source.label}: it {why}')
    return None, asked, None, None


def gather(lock, debs, after, note, taken=None, came=None):
    """Every package's checked file of LOCK (which pins files) in the cache
    folder DEBS, from there or AFTER (see get): name -> path; TAKEN,
    when given, gets name -> where each was taken from. When a source lacks
    a file, the error names each package that no source has, what each place
    said, the lock's moment and the settings that would help. CAME, when
    given, gets name -> the label of the source each was taken from."""
    os.makedirs(debs, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        results = dict(zip(sorted(lock.packages), pool.map(
            lambda name: get(lock, name, debs, after, note), sorted(lock.packages))))
    if taken is not None:
        taken.update({name: where for name, (_, _, where, _) in results.items() if where})
    lacking = [name for name, (path, _, _, _) in results.items() if path is None]
    if lacking:
        lines = [f'No source has the file that {lock.name} pins for {len(lacking)} of its'
                 f' packages (its versions were current at {lock.snapshot}):']
        for name in lacking:
            version, arch = lock.packages[name]
            lines.append(f'  {name} {version} ({arch}), sha256:{lock.files[name].sha256},'
                         f' {lock.files[name].archive} {lock.files[name].pool_path}; asked:')
            lines += [f'    {answer}' for answer in results[name][1]]
        lines.append(what_would_help(after, lock.snapshot))
        raise ChainError('\n'.join(lines))
    if came is not None:
        came.update({name: label for name, (_, _, _, label) in results.items()})
    return {name: path for name, (path, _, _, _) in results.items()}
