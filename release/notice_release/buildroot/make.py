"""The cache of roots and their making: a root is made by mmdebstrap from the
lock's pinned versions alone, for the architecture the lock was read for,
checked, and kept in the cache by the lock's SHA-256 and that architecture;
Root.ensure checks a cached root once and makes it again when it is not as
locked. A build may run in the cached root while it is checked: its caller
starts the check (Root.check_started, a Checking), joins it, and makes the
root anew (Root.made_anew) when it did not pass.

A root is made one of two ways, by the kind of its lock (make_root). A lock
that pins each package's file is made from those files alone
(make_from_files), each checked against its hash (fetch.py) and vouched for
by Debian's signed indices (archive.py) before anything reads it, through a
local repository that the make writes and hands to mmdebstrap as its only
source. An older lock is made through apt from the mirror
(make_through_apt), with apt's own checks of its signed indices. Both run
the same mmdebstrap command (mmdebstrap), whose packages come from a Supply
of their kind. The mirror is the command's one sources.Mirrors, handed
down.

It also does two of tools/build-root's commands: update (current_versions,
the mirror's current versions of the lock's packages, for each architecture)
and export (the bundle: the lock and every .deb of the root, checked)."""

import concurrent.futures
from collections import Counter
import datetime
import fcntl
import glob
import hashlib
import io
import os
import secrets
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional, Sequence

from debian import deb822

from ..cli import note
from .. import RELEASE
from ..errors import ChainError
from ..settings import Settings
from . import archive, check, fetch, sandbox, sources, userns
from .lock import MOMENT_FORMAT, Lock, PinnedFile, deb_name


def cache_dir(settings: Settings) -> str:
    """Where roots are kept, made when missing: SETTINGS' BUILD_ROOT_CACHE
    (else the user's cache, as settings.read found it)."""
    cache = settings.build_root_cache
    try:
        os.makedirs(cache, exist_ok=True)
        writable = os.access(cache, os.W_OK | os.X_OK)
    except OSError as error:
        raise ChainError(f'The build root\'s cache {cache} cannot be made ({error.strerror}):'
                         ' set BUILD_ROOT_CACHE to a folder that this user may write.')
    if not writable:
        raise ChainError(f'The build root\'s cache {cache} cannot be written by this user:'
                         ' set BUILD_ROOT_CACHE to a folder that it may write.')
    return os.path.realpath(cache)


def remove_tree(path: str) -> None:
    """Removes PATH, also folders that their own modes keep from being emptied."""
    def retry(function: Callable[[str], Any], name: str, _: Any) -> None:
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


# Inside a root being made from checked files: their repository's index.
LOCAL_REPOSITORY = '/var/cache/build-root-repository'


@dataclass(frozen=True)
class Supply:
    """Where a make of a root takes its packages from, as mmdebstrap is told:
    its SETUP hooks (before apt's update), its CUSTOMIZE hooks (once the
    packages are in) and the apt LINES that the root is made from."""
    setup: list[str]
    customize: list[str]
    lines: list[str]


def from_checked(checked: str, lock: Lock, mirrors: sources.Mirrors) -> Supply:
    """The packages of LOCK (which pins files) from CHECKED alone, a folder
    with the checked .debs in debs/ and their repository's index in
    repository/ (see write_repository). The root keeps the mirror's apt lines
    (of MIRRORS), as one made from the mirror does, or else the repository's."""
    lines = mirrors.apt_lines(lock.suite) if mirrors.mirror else \
        [f'deb [trusted=yes] file://{LOCAL_REPOSITORY} ./']
    setup = [
        # The checked files are where apt keeps what it downloaded, so it
        # takes them (checking them against the index once more); the index
        # is the one source while the root is made, then the lines are put back.
        '--setup-hook=mkdir -p "$1"/var/cache/apt/archives/ "$1"' + LOCAL_REPOSITORY,
        f'--setup-hook=sync-in {checked}/debs /var/cache/apt/archives/',
        f'--setup-hook=sync-in {checked}/repository {LOCAL_REPOSITORY}',
        f'--setup-hook=mv "$1"/etc/apt/sources.list "$1"{LOCAL_REPOSITORY}/sources.list &&'
        f' echo "deb [trusted=yes] file://$1{LOCAL_REPOSITORY} ./" >"$1"/etc/apt/sources.list',
    ]
    customize = [f'--customize-hook=mv "$1"{LOCAL_REPOSITORY}/sources.list'
                 f' "$1"/etc/apt/sources.list && rm -r "$1"{LOCAL_REPOSITORY}']
    return Supply(setup, customize, lines)


def from_mirror(lock: Lock, mirrors: sources.Mirrors, settings: Settings) -> Supply:
    """The packages of LOCK's suite from the mirror (MIRRORS, which must name
    one) through apt, with the cache's debs/ (of SETTINGS, the command's)."""
    lines = mirrors.needed().apt_lines(lock.suite)
    debs = os.path.join(cache_dir(settings), 'debs')
    os.makedirs(debs, exist_ok=True)
    # The downloaded packages are kept beside the roots, so a remake of a
    # damaged root, or of a changed lock, fetches only what is new.
    return Supply(['--setup-hook=mkdir -p "$1"/var/cache/apt/archives/',
                   f'--setup-hook=sync-in {debs} /var/cache/apt/archives/'],
                  [f'--customize-hook=sync-out /var/cache/apt/archives {debs}'], lines)


# What every make asks of mmdebstrap, whatever its supply.
CHECKS = (
    # Old index files, as the snapshot archive serves, are allowed, and
    # signatures by keys that have expired since: the versions are pinned
    # and apt still checks each signature and each package's hash.
    '--aptopt=Acquire::Check-Valid-Until "false"',
    '--aptopt=Apt::Key::gpgvcommand "/usr/libexec/mmdebstrap/gpgvnoexpkeysig"',
    '--skip=essential/unlink',
    # dpkg need not sync each file it unpacks, as a root that a failure
    # interrupts is thrown away; the option's file is removed at the end.
    '--dpkgopt=force-unsafe-io',
)
UPDATE = (
    # apt's update is run by a hook, so that a later hook can read what it
    # fetched; its signature check writes a temporary file as the _apt
    # user, in the new root's own /tmp, as a container's /tmp may be closed
    # to that user.
    '--skip=update',
    '--setup-hook=mkdir -p "$1/tmp" && chmod 1777 "$1/tmp" && env TMPDIR="$1/tmp"'
    ' APT_CONFIG="$MMDEBSTRAP_APT_CONFIG" apt-get update --error-on=any -q=2',
)
FINISH = (
    '--customize-hook=rm "$1"/etc/dpkg/dpkg.cfg.d/99mmdebstrap',
    # The folder the source is bound to, as the root is read-only in use.
    f'--customize-hook=mkdir -p "$1"{sandbox.SOURCE_MOUNT}',
)


def mmdebstrap(how: str, lock: Lock, target: str, include: Iterable[str], variant: str,
               supply: Supply, hooks: Sequence[str] = (), architectures: Sequence[str] = (),
               form: str = 'tar') -> list[str]:
    """The mmdebstrap command, in mode HOW, that makes a root of INCLUDE for
    LOCK's suite and architecture (or ARCHITECTURES: the first the root's,
    the others' indices fetched beside it) writing TARGET in FORM (tar to
    "-": standard output), its packages from SUPPLY, HOOKS run once apt's
    update has fetched its indices. The cache's paths go into hooks
    unquoted, so they must hold no blank."""
    return [
        'mmdebstrap', '--quiet', f'--mode={how}', f'--variant={variant}',
        '--architectures=' + ','.join(architectures or [lock.architecture]),
        f'--format={form}', '--include=' + ','.join(include),
        *CHECKS, *supply.setup, *UPDATE, *hooks, *supply.customize, *FINISH,
        lock.suite, target, *supply.lines,
    ]


def checked_files(lock: Lock, settings: Settings, mirrors: sources.Mirrors,
                  vouchers: Optional[set[str]] = None) -> dict[str, str]:
    """Every .deb of LOCK (which pins files), checked against the lock's hash
    and vouched for by Debian's signed indices, in the cache by its content,
    from the sources in their order (see fetch and archive; the mirror of
    MIRRORS): name -> path. Nothing reads a file before both checks are
    passed. VOUCHERS, when given, gets the cache's names of the signed
    Releases and indices that vouched."""
    assert lock.snapshot is not None, 'a lock that pins files has its moment'
    cache = cache_dir(settings)
    store = fetch.Store(cache)
    after = fetch.asked_after_cache(lock.snapshot, settings, mirrors)
    taken: dict[str, str] = {}
    came: dict[str, str] = {}
    files = fetch.gather(lock, os.path.join(cache, fetch.BY_HASH), after, note, taken, came)

    def keep(kind: str, data: bytes, signature: Optional[bytes]) -> list[str]:
        names = store.keep(kind, data, signature)
        if vouchers is not None:
            vouchers.update(names)
        return names
    tally = archive.vouch(lock, [store] + after, taken, keep,
                          fetch.what_would_help(after, lock.snapshot))
    # Where anything was asked beyond the cache, each source is named.
    if set(came.values()) != {'the cache'} or \
            any(source is not store for source, _ in tally.vouched.values()):
        note(f'The files of {lock.name}: ' + counted(came.values()) + '; Debian\'s signed'
             ' indices that vouch for them: ' + counted(where for _, where in tally.vouched.values())
             + '.')
    return files


def counted(labels: Iterable[str]) -> str:
    """'N from LABEL' for each of LABELS, with how often it is there."""
    return ', '.join(f'{count} from {label}' for label, count in sorted(Counter(labels).items()))


def write_repository(lock: Lock, files: dict[str, str], folder: str) -> None:
    """Puts the checked FILES (name -> path) of LOCK in FOLDER/debs, under
    apt's names for them, and writes a flat repository's index of them in
    FOLDER/repository: Packages, each paragraph the package's own control
    (dpkg-deb -f) with the lock's size and hash, and a Release that lists it."""
    os.makedirs(os.path.join(folder, 'debs'))
    os.makedirs(os.path.join(folder, 'repository'))

    def paragraph(name: str) -> str:
        version, arch = lock.packages[name]
        leaf = deb_name(name, version, arch)
        # A copy of its own, not a link to the cached file: another make that
        # links the same file (the roots of two architectures share their
        # arch:all files) changes its inode while mmdebstrap's tar reads it,
        # and tar then fails the make.
        shutil.copyfile(files[name], os.path.join(folder, 'debs', leaf))
        control = subprocess.run(['dpkg-deb', '-f', files[name]], check=True,
                                 stdout=subprocess.PIPE).stdout.decode('utf-8')
        entry = deb822.Packages(control)
        if (entry['Package'], entry['Version'], entry['Architecture']) != (name, version, arch):
            raise ChainError(f'{files[name]} is {entry["Package"]} {entry["Version"]}'
                             f' {entry["Architecture"]}, not {name} {version} {arch}.')
        entry['Filename'] = f'./{leaf}'
        entry['Size'] = str(lock.files[name].size)
        entry['SHA256'] = lock.files[name].sha256
        return entry.dump()
    with concurrent.futures.ThreadPoolExecutor(fetch.WORKERS) as pool:
        index = '\n'.join(pool.map(paragraph, sorted(lock.packages))).encode('utf-8')
    with open(os.path.join(folder, 'repository', 'Packages'), 'wb') as f:
        f.write(index)
    with open(os.path.join(folder, 'repository', 'Release'), 'w') as release:
        # The moment the lock's versions were current, as apt's Date wants it.
        assert lock.snapshot is not None, 'a lock that pins files has its moment'
        date = datetime.datetime.strptime(lock.snapshot, MOMENT_FORMAT)
        release.write(f'Date: {date:%a, %d %b %Y %H:%M:%S} UTC\nSuite: {lock.suite}\nArchitectures: {lock.architecture} all\nSHA256:\n'
                f' {hashlib.sha256(index).hexdigest()} {len(index)} Packages\n')


def available_hook(lock: Lock, lock_file: str) -> str:
    """The hook of mmdebstrap that checks the indices which apt fetched for
    every pinned version of LOCK (a copy of it at LOCK_FILE) before apt is
    asked for them, as apt's own failure would name one package in words of
    its own: tools/build-root available, given all that it needs (the lock,
    its name and its architecture) as arguments, in the shell's quotes."""
    return (f'--setup-hook=env PYTHONPATH={shlex.quote(RELEASE)} {shlex.quote(sys.executable)}'
            f' -m notice_release.buildroot available --lock {shlex.quote(lock_file)}'
            f' --name {shlex.quote(lock.name)} --architecture {shlex.quote(lock.architecture)}'
            ' "$1"')


def make_root(lock: Lock, where: str, record: str, settings: Settings,
              mirrors: sources.Mirrors) -> None:
    """Makes LOCK's root in folder WHERE (which must not exist), by the kind
    of its lock (from its checked files, or through apt from the mirror of
    MIRRORS), checks it, and writes its record at RECORD (see
    check.record_of)."""
    how = userns.mode()
    if lock.files:
        make_from_files(how, lock, where, settings, mirrors)
    else:
        make_through_apt(how, lock, where, settings, mirrors)
    problems = check.problems_of(where, lock)
    if problems:
        raise ChainError(f'The build root made from {lock.name} is not as locked: '
                         + '; '.join(problems))
    # Outside the root, where no build and nothing in any root can write.
    check.write_record(check.record_of(where), record)


def make_from_files(how: str, lock: Lock, where: str, settings: Settings,
                    mirrors: sources.Mirrors) -> None:
    """Makes the root of LOCK, which pins files, in WHERE from those files
    alone: every one checked, from wherever it is, before mmdebstrap starts,
    and put in a repository of their own beside WHERE for the make."""
    files = checked_files(lock, settings, mirrors)
    checked = f'{where}.files'
    try:
        write_repository(lock, files, checked)
        make_and_unpack(how, lock, where, from_checked(checked, lock, mirrors), (), settings)
    finally:
        remove_tree(checked)


def make_through_apt(how: str, lock: Lock, where: str, settings: Settings,
                     mirrors: sources.Mirrors) -> None:
    """Makes the root of LOCK, an older lock that pins no files, in WHERE
    through apt from the mirror of MIRRORS: a hook checks the indices that
    apt fetched for every locked version first (available_hook), with a copy
    of the lock beside WHERE."""
    supply = from_mirror(lock, mirrors, settings)
    lock_copy = os.path.join(os.path.dirname(where), os.path.basename(where) + '.lock-file')
    with open(lock_copy, 'wb') as f:
        f.write(lock.data)
    try:
        make_and_unpack(how, lock, where, supply, [available_hook(lock, lock_copy)], settings)
    finally:
        remove_tree(lock_copy)


def make_and_unpack(how: str, lock: Lock, where: str, supply: Supply, hooks: Sequence[str],
                    settings: Settings) -> None:
    """Runs the make of LOCK's root from SUPPLY with HOOKS in mode HOW, and
    unpacks the root that it writes into WHERE (made here). Every package is named with its version and nothing more is taken
    in (the custom variant installs only what it is given), so apt has no
    choice to make."""
    pinned = [f'{name}={version}' for name, (version, arch) in sorted(lock.packages.items())]
    command = mmdebstrap(how, lock, '-', pinned, 'custom', supply, hooks)
    if how == 'root' and 'CAP_SYS_ADMIN' in userns.missing_capabilities():
        # mmdebstrap probes whether it may mount with "unshare --mount", whose
        # refusal it prints and then does without.
        note('This root lacks CAP_SYS_ADMIN, so mmdebstrap makes the root without mounting'
             ' anything: its probe of that prints "unshare: unshare failed: Operation not'
             ' permitted", which is no failure.')
    tmp = os.path.join(os.path.dirname(where), 'tmp')
    os.makedirs(tmp, exist_ok=True)
    os.makedirs(where)
    # mmdebstrap gets the command's environment (settings.Settings.environment:
    # apt's proxy, say), with where it works.
    env = dict(settings.environment, TMPDIR=tmp)
    # The root comes as a tar on a pipe and is unpacked here: as root with its
    # owners, as a user all the user's own (the unshare mode's own folder would
    # belong to subordinate ids that the user cannot remove). /dev is bwrap's.
    make = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    assert make.stdout is not None
    unpack = subprocess.run(['tar', '-x', '-C', where, '--exclude=./dev/*'], stdin=make.stdout,
                            stderr=subprocess.PIPE)
    make.stdout.close()
    status = make.wait()
    if status != 0:
        raise ChainError(f'Making the build root of {lock.name} failed (mmdebstrap ended with {status}).')
    if unpack.returncode != 0:
        sys.stderr.buffer.write(unpack.stderr)
        raise ChainError(f'Unpacking the build root of {lock.name} failed.')


# Beside the roots in the cache: each root's record, by the lock's SHA-256.
RECORDS = 'records'


class Checking:
    """The check of a Root's cached root against its lock, running in a
    thread of its own from the start (see Root.check_started): the files
    whose stat changed since they were last hashed are hashed again, as
    tools/build-root check hashes them all."""

    def __init__(self, root: 'Root') -> None:
        self.root = root
        self.problems: Optional[list[str]] = None
        pool = concurrent.futures.ThreadPoolExecutor(1)
        self.future = pool.submit(check.problems_of, root.path, root.lock, root.record, full=False)
        pool.shutdown(wait=False)

    def passed(self) -> bool:
        """Waits for the check: whether the root is as locked, which is then
        held shared; else its problems are kept (for Root.made_anew to say).
        An error of the check is raised here."""
        self.problems = self.future.result()
        if self.problems:
            return False
        fcntl.flock(self.root.flock, fcntl.LOCK_SH)
        return True


class Root:
    """LOCK's root in the cache (of the architecture that LOCK was read for),
    held under a file lock while in use: shared once ensured, until close (or
    the end of a with block). Its record lives beside it, in the cache's
    records/. MIRRORS is the command's mirror (None: found from SETTINGS
    when the root must be made, and only then)."""

    def __init__(self, lock: Lock, settings: Settings,
                 mirrors: Optional[sources.Mirrors] = None) -> None:
        self.lock, self.settings, self.found = lock, settings, mirrors
        self.cache = cache_dir(settings)
        # Each architecture's root of a lock apart: the lock's SHA-256 and the architecture.
        self.path = os.path.join(self.cache, lock.root_name)
        self.record = os.path.join(self.cache, RECORDS, lock.root_name + '.json')
        self.flock = open(os.path.join(self.cache, lock.root_name + '.flock'), 'a')

    def __enter__(self) -> 'Root':
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def close(self) -> None:
        self.flock.close()

    @property
    def mirrors(self) -> sources.Mirrors:
        """The mirror that the root is made from, found once."""
        if self.found is None:
            self.found = sources.of(self.settings, self.lock.suite)
        return self.found

    def ensure(self) -> str:
        """Checks the cached root, making it again when it is not as locked;
        its folder. Callers serialise on the file lock; a root is made under a
        temporary name and renamed into place only once checked, so an
        interrupted make leaves nothing that a later call would take."""
        checking = self.check_started()
        if checking is not None and checking.passed():
            return self.path
        return self.made_anew(checking)

    def check_started(self) -> Optional[Checking]:
        """Holds the root's file lock alone, removes what an interrupted make
        left, and starts checking the cached root in a thread of its own: the
        Checking, to be joined (passed) before the root is used or made anew;
        None when there is no cached root. Meanwhile the caller may run a
        build in the sandbox, which sees the root read-only."""
        fcntl.flock(self.flock, fcntl.LOCK_EX)
        for leftover in glob.glob(self.path + '.tmp-*') + glob.glob(self.path + '.old-*'):
            remove_tree(leftover)
        return Checking(self) if os.path.isdir(self.path) else None

    def made_anew(self, checking: Optional[Checking] = None) -> str:
        """Makes the root, the cached one removed first, whose CHECKING (a
        Checking that did not pass) says how it is not as locked; its folder,
        held shared. Nothing may run in the cached root any more."""
        if checking is not None:
            note(f'The cached build root {self.path} is not as {self.lock.name} says:')
            problems = checking.problems or []
            for problem in problems[:10]:
                note(f'  {problem}')
            if len(problems) > 10:
                note(f'  and {len(problems) - 10} more')
            note('Making it again.')
            old = f'{self.path}.old-{secrets.token_hex(4)}'
            os.rename(self.path, old)
            remove_tree(old)
        note(f'Making the build root of {self.lock.name} ({self.lock.suite} {self.lock.architecture},'
            f' {len(self.lock.packages)} packages) in {self.path}...')
        tmp = f'{self.path}.tmp-{secrets.token_hex(4)}'
        try:
            make_root(self.lock, tmp, self.record, self.settings, self.mirrors)
        except BaseException:
            remove_tree(tmp)
            raise
        os.rename(tmp, self.path)
        fcntl.flock(self.flock, fcntl.LOCK_SH)
        return self.path

    def problems(self) -> Optional[list[str]]:
        """What in the cached root differs from the lock, every file hashed
        again, under a shared hold on it; None when there is no root."""
        fcntl.flock(self.flock, fcntl.LOCK_SH)
        if not os.path.isdir(self.path):
            return None
        return check.problems_of(self.path, self.lock, self.record)


def current_versions(lock: Lock, architectures: Sequence[str], settings: Settings,
                     mirrors: sources.Mirrors
                     ) -> tuple[dict[str, tuple[dict[str, tuple[str, str]], dict[str, PinnedFile]]],
                                str]:
    """A root of LOCK's included packages at the current versions of the
    mirror of MIRRORS, unpinned, for LOCK's architecture, and what update
    pins from it for each of ARCHITECTURES (LOCK's among them): architecture
    -> (the packages installed, name -> (version, arch); their files as apt's
    signed indices have them, name -> PinnedFile), in the order of
    ARCHITECTURES, and the moment (UTC, as the snapshot archive writes it).
    The other architectures' indices are fetched beside its own (their
    architectures foreign in that root, so nothing of theirs runs), and each
    must have every package at the same version, or the error names those it
    lacks."""
    supply = from_mirror(lock, mirrors, settings)
    work = tempfile.mkdtemp(prefix='update-', dir=cache_dir(settings))
    try:
        status = os.path.join(work, 'status')
        # The null format makes and drops the root; only its status comes out.
        command = mmdebstrap(userns.mode(), lock, '/dev/null', lock.include, 'essential', supply,
                             [f'--customize-hook=copy-out /var/lib/dpkg/status {work}',
                              f'--customize-hook=copy-out /var/lib/apt/lists {work}'],
                             [lock.architecture] + [a for a in architectures
                                                    if a != lock.architecture], 'null')
        moment = datetime.datetime.now(datetime.timezone.utc).strftime(MOMENT_FORMAT)
        # mmdebstrap gets the command's environment, with where it works.
        if subprocess.run(command, env=dict(settings.environment, TMPDIR=work)).returncode != 0:
            raise ChainError('Making a root at the mirror\'s current versions failed.')
        with open(status, encoding='utf-8') as f:
            installed = {p['Package']: (p['Version'], p['Architecture'])
                         for p in deb822.Packages.iter_paragraphs(f, use_apt_pkg=False)
                         if p.get('Status') == 'install ok installed'}
        return sources.pinned_roots(os.path.join(work, 'lists'), installed, architectures), moment
    finally:
        remove_tree(work)


def export(lock: Lock, path: str, settings: Settings, mirrors: sources.Mirrors) -> None:
    """Writes the bundle of LOCK (which pins files) at PATH for the root of
    the architecture LOCK was read for (its files from the sources, the
    mirror that of MIRRORS): a tar of the whole lock, every
    checked .deb of that root (debs/ + its pool file name) and the signed
    Releases and indices that vouch for them (as the cache keeps them), so
    that it is checked offline as any source is; in a fixed order with fixed
    owners and times, under a temporary name first."""
    if not lock.files:
        raise ChainError(f'{lock.name} pins no files\' hashes (it was written before they were):'
                         ' there is nothing to check a bundle against.')
    vouchers: set[str] = set()
    files = checked_files(lock, settings, mirrors, vouchers)
    tmp = f'{path}.tmp-{secrets.token_hex(4)}'

    def add(tar: tarfile.TarFile, name: str, f: Any, size: int) -> None:
        info = tarfile.TarInfo(name)
        info.size, info.mode, info.uname, info.gname = size, 0o644, 'root', 'root'
        tar.addfile(info, f)
    try:
        with tarfile.open(tmp, 'w', format=tarfile.PAX_FORMAT) as tar:
            add(tar, fetch.BUNDLE_LOCK, io.BytesIO(lock.data), len(lock.data))
            for name in sorted(lock.files):
                with open(files[name], 'rb') as f:
                    add(tar, fetch.BUNDLE_DEBS + os.path.basename(lock.files[name].pool_path),
                        f, lock.files[name].size)
            for name in sorted(vouchers):
                with open(os.path.join(cache_dir(settings), name), 'rb') as f:
                    add(tar, name, f, os.fstat(f.fileno()).st_size)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
