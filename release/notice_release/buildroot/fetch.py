"""The sources of the root's .deb files, for a lock that pins them, and the
files taken from them: each is taken from the first source that has it, in
this order, and checked against the lock's SHA-256 and size before anything
else sees it:

    the cache            sha256/HEX, by content (Store)
    BUILD_ROOT_DEBS      a folder of .debs (Folder), or a bundle that "export"
                         wrote (Bundle)
    the mirror           BUILD_ROOT_MIRROR / BUILD_ROOT_SECURITY_MIRROR, by pool
                         path (Web; the command's sources.Mirrors)
    snapshot archives    BUILD_ROOT_SNAPSHOT (default Debian's), each at
                         BASE/archive/ARCHIVE/MOMENT/POOL-PATH, asked one
                         request at a time, 429 and 503 retried with backoff
                         (Snapshot)

Each is a Source, the one type of them: it answers the same four questions,
asked the same way (whether it has a file, without fetching it; the file;
the signed Releases of a suite; an index that a Release lists), and names
itself in messages by its label. A web source that cannot be reached at all
is not asked again by the same command.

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
from typing import Any, BinaryIO, Callable, Iterator, Optional, Protocol, Union

from ..errors import ChainError
from ..settings import Settings
from .archive import BEGIN, MAX_RELEASE, MAX_RELEASES
from .lock import ARCHIVES, Lock, PinnedFile, deb_name
from .sources import Mirrors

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


class Stream(Protocol):
    """A file as a source gives it: read in parts, and closed at the end of a
    with block."""

    def read(self, n: int = -1, /) -> bytes: ...

    def __enter__(self) -> Any: ...

    def __exit__(self, kind: Any, value: Any, traceback: Any, /) -> Any: ...


# A signed Release as a source gives it: its data, and its detached signature
# (None: the data is an InRelease, signed within).
Signed = tuple[bytes, Optional[bytes]]
# One answer of Source.releases: where it came from, and the signed Release or
# why there is none.
ReleaseAnswer = tuple[str, Union[Signed, str]]


def read_bounded(f: Stream, size: int, what: str) -> bytes:
    """Up to SIZE bytes of file F, and Missing when it holds more."""
    data = f.read(size + 1)
    if len(data) > size:
        raise Missing(f'{what} is larger than {size} bytes')
    return data


def might_be_for(data: bytes, suite: str) -> bool:
    """Whether the (not yet checked) Release DATA names SUITE: a cheap sieve
    before its signature is checked, which decides."""
    return f'\nCodename: {suite}\n'.encode() in data or f'\nSuite: {suite}\n'.encode() in data


class Source:
    """A place that the root's files and Debian's signed indices are asked of:
    the cache (Store), a folder (Folder) or bundle (Bundle), the mirror (Web)
    and a snapshot archive (Snapshot). None is trusted: what it gives is
    checked by its caller, against the lock's hash and Debian's signatures.

    It names itself in messages by LABEL ("the cache (FOLDER)", "the mirror
    (URL)"...), and the place of each thing it gives by a WHERE of its own
    (a path, an address, a bundle's member). A package's file is asked by
    the package's NAME, VERSION and ARCH and the lock's PINNED file; a
    Release by its ARCHIVE (one of lock.ARCHIVES) and SUITE; an index by
    those, its PATH in the Release and the Release's SHA256 and SIZE of it.
    Each answers, asking no more of itself than the question needs:

      has       whether it holds that file, fetching none of it
      open      (the file as a Stream, its WHERE), or Missing, saying why
      releases  (WHERE, (data, detached signature or None)) for each signed
                Release it has that may be SUITE's, or (WHERE, why there is none)
      index     (the bytes, their WHERE), or (None, why there are none)

    What it lacks is said as an answer, never raised, but for open's Missing.
    This class is a source that has nothing."""
    label = ''

    def has(self, name: str, version: str, arch: str, pinned: PinnedFile) -> bool:
        return False

    def open(self, name: str, version: str, arch: str, pinned: PinnedFile) -> tuple[Stream, str]:
        raise Missing('it holds no .debs')

    def releases(self, archive: str, suite: str) -> Iterator[ReleaseAnswer]:
        return iter(())

    def index(self, archive: str, suite: str, path: str, sha256: str,
              size: int) -> tuple[Optional[bytes], str]:
        return None, f'{self.label}: no {suite} {path}'


class Kept(Source):
    """Signed Releases and indices kept by content, as the cache, a bundle and
    a folder hold them: releases/HEX (HEX.gpg beside it when detached) and
    sha256/HEX. READ(name, bound) gives a member's bytes or raises Missing;
    NAMES() lists the members under releases/."""

    def names(self) -> list[str]:
        raise NotImplementedError

    def read(self, name: str, bound: int) -> bytes:
        raise NotImplementedError

    def releases(self, archive: str, suite: str) -> Iterator[ReleaseAnswer]:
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

    def index(self, archive: str, suite: str, path: str, sha256: str,
              size: int) -> tuple[Optional[bytes], str]:
        where = f'{self.label[:-1]}: {BY_HASH}{sha256})'
        try:
            return self.read(BY_HASH + sha256, size), where
        except (Missing, OSError):
            return None, f'{self.label}: no {suite} {path}'


class KeptInFolder(Kept):
    """Releases and indices kept in FOLDER as files, never read through a link."""

    def __init__(self, folder: str, label: str) -> None:
        self.folder = folder
        self.label = label

    def names(self) -> list[str]:
        try:
            return os.listdir(os.path.join(self.folder, RELEASES))
        except OSError:
            return []

    def read(self, name: str, bound: int) -> bytes:
        fd = os.open(os.path.join(self.folder, name), os.O_RDONLY | os.O_NOFOLLOW)
        with os.fdopen(fd, 'rb') as f:
            return read_bounded(f, bound, name)


class Store(KeptInFolder):
    """The cache's files by content: FOLDER/sha256/HEX and FOLDER/releases/."""

    def __init__(self, folder: str) -> None:
        super().__init__(folder, f'the cache ({folder})')

    def has(self, name: str, version: str, arch: str, pinned: PinnedFile) -> bool:
        path = os.path.join(self.folder, BY_HASH, pinned.sha256)
        return os.path.isfile(path) and not os.path.islink(path) and \
            os.path.getsize(path) == pinned.size

    def keep(self, kind: str, data: bytes, signature: Optional[bytes]) -> list[str]:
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

    def __init__(self, path: str) -> None:
        super().__init__(path, f'BUILD_ROOT_DEBS ({path})')

    def path_of(self, name: str, version: str, arch: str, pinned: PinnedFile) -> Optional[str]:
        for leaf in (os.path.basename(pinned.pool_path), deb_name(name, version, arch)):
            path = os.path.join(self.folder, leaf)
            if os.path.isfile(path):
                return path
        return None

    def has(self, name: str, version: str, arch: str, pinned: PinnedFile) -> bool:
        path = self.path_of(name, version, arch, pinned)
        return path is not None and os.path.getsize(path) == pinned.size

    def open(self, name: str, version: str, arch: str, pinned: PinnedFile) -> tuple[Stream, str]:
        path = self.path_of(name, version, arch, pinned)
        if path is None:
            raise Missing('no such file')
        return open(path, 'rb'), f'BUILD_ROOT_DEBS ({path})'


class Bundle(Kept):
    """BUILD_ROOT_DEBS as a bundle: a tar with debs/ + each pool file name,
    and signed Releases and indices as the cache keeps them."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.label = f'the bundle BUILD_ROOT_DEBS ({path})'
        try:
            with tarfile.open(path, 'r:') as tar:
                self.members = {m.name: m for m in tar.getmembers() if m.isfile()}
        except (OSError, tarfile.TarError) as e:
            raise ChainError(f'BUILD_ROOT_DEBS: {path} is neither a folder nor a bundle'
                             f' that "tools/build-root export" wrote ({e}).')

    def has(self, name: str, version: str, arch: str, pinned: PinnedFile) -> bool:
        member = self.members.get(BUNDLE_DEBS + os.path.basename(pinned.pool_path))
        return member is not None and member.size == pinned.size

    def open(self, name: str, version: str, arch: str, pinned: PinnedFile) -> tuple[Stream, str]:
        member = self.members.get(BUNDLE_DEBS + os.path.basename(pinned.pool_path))
        if member is None:
            raise Missing('not in it')
        # A file of its own for each, as files are read side by side.
        f = open(self.path, 'rb')
        f.seek(member.offset_data)
        return Part(f, member.size), f'{self.label[:-1]}: {member.name})'

    def names(self) -> list[str]:
        return [name[len(RELEASES):] for name in self.members
                if name.startswith(RELEASES) and '/' not in name[len(RELEASES):]]

    def read(self, name: str, bound: int) -> bytes:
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

    def __init__(self, f: BinaryIO, size: int) -> None:
        self.f, self.left = f, size

    def read(self, n: int = -1, /) -> bytes:
        data = self.f.read(self.left if n < 0 else min(n, self.left))
        self.left -= len(data)
        return data

    def __enter__(self) -> 'Part':
        return self

    def __exit__(self, *_: Any) -> None:
        self.f.close()


class Held:
    """An answer being read while HOLD (a lock) is held, released when it is closed."""

    def __init__(self, answer: Any, hold: threading.Lock) -> None:
        self.answer, self.hold = answer, hold

    def read(self, n: int = -1, /) -> bytes:
        data: bytes = self.answer.read(n)
        return data

    def __enter__(self) -> 'Held':
        return self

    def __exit__(self, *_: Any) -> None:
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

    def __init__(self, label: str, bases: dict[str, Optional[str]], attempts: int = ATTEMPTS,
                 backoff: Callable[[int], float] = lambda attempt: attempt,
                 pause: float = SNAPSHOT_PAUSE, one_at_a_time: bool = False) -> None:
        self.label = label
        self.bases = bases
        self.attempts, self.backoff, self.pause = attempts, backoff, pause
        self.hold = threading.Lock() if one_at_a_time else None
        # host -> why it could not be reached
        self.unreachable: dict[str, str] = {}

    def waited(self, answer: urllib.error.HTTPError, attempt: int) -> float:
        """The pause before ATTEMPT + 1 after the busy ANSWER (an HTTPError)."""
        after = answer.headers.get('Retry-After', '') if answer.headers else ''
        if after.strip().isdigit():
            return min(int(after), self.pause)
        when = email.utils.parsedate_to_datetime(after) if after.strip() else None
        if when is not None and when.tzinfo is not None:
            return max(0, min(when.timestamp() - time.time(), self.pause))
        return self.backoff(attempt)

    def get(self, url: str, method: str = 'GET') -> Any:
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

    def asked(self, url: str, method: str = 'GET') -> Any:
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

    def read(self, url: str, bound: int) -> bytes:
        try:
            with self.asked(url) as answer:
                return read_bounded(answer, bound, url)
        except OSError as e:
            raise Missing(f'{url}: {e}')

    def url_of(self, pinned: PinnedFile) -> str:
        base = self.bases.get(pinned.archive)
        if not base:
            raise Missing(f'no address for the {pinned.archive} archive')
        return f'{base.rstrip("/")}/{pinned.pool_path}'

    def has(self, name: str, version: str, arch: str, pinned: PinnedFile) -> bool:
        """Whether the archive answers for the file's path with its size (a HEAD
        request: nothing of the file is fetched)."""
        try:
            with self.asked(self.url_of(pinned), 'HEAD') as answer:
                length = answer.headers.get('Content-Length')
                return length is None or length.strip() == str(pinned.size)
        except (Missing, OSError):
            return False

    def open(self, name: str, version: str, arch: str, pinned: PinnedFile) -> tuple[Stream, str]:
        url = self.url_of(pinned)
        return self.asked(url), url

    def releases(self, archive: str, suite: str) -> Iterator[ReleaseAnswer]:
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

    def index(self, archive: str, suite: str, path: str, sha256: str,
              size: int) -> tuple[Optional[bytes], str]:
        url = f'{(self.bases[archive] or "").rstrip("/")}/dists/{suite}/{path}'
        try:
            return self.read(url, size), url
        except Missing as e:
            return None, str(e)


def mirror_source(mirrors: Mirrors) -> Optional[Web]:
    """The mirror, MIRRORS (the command's), as a source; None when there is
    none."""
    if not mirrors.mirror:
        return None
    return Web(f'the mirror ({mirrors.mirror}'
               + (f', {mirrors.security}' if mirrors.security else '') + ')',
               {'debian': mirrors.mirror, 'debian-security': mirrors.security})


class Snapshot(Web):
    """A snapshot archive at BASE, laid out as Debian's is, at the lock's
    MOMENT: asked one request at a time, its busy answers retried with
    backoff (SNAPSHOT_ATTEMPTS), as it limits how often an address asks."""

    def __init__(self, base: str, moment: str) -> None:
        base = base.rstrip('/')
        super().__init__(f'the snapshot archive ({base})',
                         {archive: f'{base}/archive/{archive}/{moment}' for archive in ARCHIVES},
                         attempts=SNAPSHOT_ATTEMPTS, backoff=lambda attempt: 2 ** (attempt - 1),
                         one_at_a_time=True)


def asked_after_cache(moment: str, settings: Settings, mirrors: Mirrors) -> list[Source]:
    """The sources asked after the cache, in their order: the folder or
    bundle of SETTINGS' BUILD_ROOT_DEBS, the mirror (MIRRORS, the command's),
    and each snapshot archive of BUILD_ROOT_SNAPSHOT at the lock's MOMENT."""
    found: list[Source] = []
    given = settings.build_root_debs
    if given:
        found.append(Folder(given) if os.path.isdir(given) else Bundle(given))
    mirror = mirror_source(mirrors)
    if mirror:
        found.append(mirror)
    found += [Snapshot(base, moment) for base in settings.build_root_snapshot]
    return found


def what_would_help(after: list[Source], moment: Optional[str]) -> str:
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


def how_it_differs(pinned: PinnedFile, size: int, sha256: str) -> Optional[str]:
    """Why a file of SIZE bytes and SHA256 is not PINNED's; None when it is."""
    if size != pinned.size:
        return f'has {size} bytes, not the lock\'s {pinned.size}'
    if sha256 != pinned.sha256:
        return f'has SHA-256 {sha256}, not the lock\'s {pinned.sha256}'
    return None


def hash_of(path: str) -> tuple[int, str]:
    h = hashlib.sha256()
    size = 0
    with open(path, 'rb') as f:
        while chunk := f.read(CHUNK):
            h.update(chunk)
            size += len(chunk)
    return size, h.hexdigest()


def copy_checked(stream: Stream, pinned: PinnedFile, tmp: str) -> Optional[str]:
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


def get(lock: Lock, name: str, debs: str, after: list[Source], note: Callable[[str], None]
        ) -> tuple[Optional[str], list[str], Optional[str], Optional[str]]:
    """PACKAGE's checked file in folder DEBS (the cache's files by content),
    taken from the cache or else from the first of the sources AFTER that
    has it: its path, the list of what each place said, where it was taken
    from and the label of that source (path None when no place has it)."""
    version, arch = lock.packages[name]
    pinned = lock.files[name]
    path = os.path.join(debs, pinned.sha256)
    label = deb_name(name, version, arch)
    asked: list[str] = []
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


def gather(lock: Lock, debs: str, after: list[Source], note: Callable[[str], None],
           taken: Optional[dict[str, str]] = None,
           came: Optional[dict[str, str]] = None) -> dict[str, str]:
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
        came.update({name: label for name, (_, _, _, label) in results.items() if label})
    return {name: path for name, (path, _, _, _) in results.items() if path}
