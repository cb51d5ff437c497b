"""Whether a root is as its lock says, trusting nothing in it: the installed
packages and versions in dpkg's status, every file that dpkg's md5sums and
conffiles record, and the whole tree against the record of it that its make
wrote outside the root, in the cache (which finds any file changed, added or
removed, one that no package has too): each entry's kind, mode, owner, a
link's target and a file's SHA-256, with a stat cache so that a normal check
hashes only the files whose stat changed."""

import concurrent.futures
import hashlib
import json
import os
import stat
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from debian import deb822

from .lock import Lock

# The version of the record's form; a record of another form is no record.
RECORD_FORM = 1
# Fewer files than this to hash are hashed here, more in processes.
HASH_IN_PROCESSES = 64


def in_root(root: str, path: str) -> Optional[str]:
    """The host path of PATH inside ROOT, following symbolic links as they
    would be followed inside it (merged /usr links /bin to usr/bin), never
    out of it; None for a loop of links."""
    parts = [p for p in path.split('/') if p]
    resolved: List[str] = []
    hops = 0
    while parts:
        part = parts.pop(0)
        if part == '.':
            continue
        if part == '..':
            if resolved:
                resolved.pop()
            continue
        here = os.path.join(root, *resolved, part)
        if os.path.islink(here):
            hops += 1
            if hops > 40:
                return None
            target = os.readlink(here)
            if target.startswith('/'):
                resolved = []
            parts = [p for p in target.split('/') if p] + parts
        else:
            resolved.append(part)
    return os.path.join(root, *resolved)


def digest_of(path: str, algorithm: str) -> Optional[str]:
    """The hex digest of the file at PATH by hashlib's ALGORITHM; None when
    it cannot be read."""
    h = hashlib.new(algorithm)
    try:
        with open(path, 'rb') as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
    except OSError:
        return None
    return h.hexdigest()


def md5_of(path: str) -> Optional[str]:
    return digest_of(path, 'md5')


def changed_files(root: str, expected: Iterable[Tuple[str, str, str]]) -> List[str]:
    """Which of EXPECTED's (package, path, md5) files in ROOT are changed or missing."""
    folders: Dict[str, Optional[str]] = {}
    problems = []
    for name, path, md5 in expected:
        folder, _, leaf = path.strip('/').rpartition('/')
        if folder not in folders:
            folders[folder] = in_root(root, folder)
        inside = folders[folder]
        where = inside and os.path.join(inside, leaf)
        if where and os.path.islink(where):
            where = in_root(root, path)
        actual = md5_of(where) if where else None
        if actual != md5:
            problems.append(f'/{path.strip("/")} of {name} is ' +
                            ('missing' if actual is None else 'changed'))
    return problems


def installed_packages(root: str) -> Dict[str, deb822.Packages]:
    """dpkg's status in ROOT: name -> paragraph, for every package it lists."""
    path = os.path.join(root, 'var/lib/dpkg/status')
    with open(path, encoding='utf-8') as f:
        return {p['Package']: p for p in deb822.Packages.iter_paragraphs(f, use_apt_pkg=False)}


def recorded_sha256(path: str) -> str:
    """The SHA-256 that a root's record keeps of the file at PATH: an
    unreadable file is recorded so, and differs from any digest."""
    return digest_of(path, 'sha256') or 'unreadable'


def sha256_all(paths: Iterable[str]) -> List[str]:
    return [recorded_sha256(path) for path in paths]


def stat_key(info: os.stat_result) -> List[int]:
    """What of a file's stat tells that it is unchanged since it was hashed, as
    git's index has it: the inode, size and modification and change times (no
    process can set a change time; a copy of the root has new inodes)."""
    return [info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns]


def entries_of(root: str) -> Dict[str, os.stat_result]:
    """Every entry of ROOT, ROOT itself as ".": path -> its lstat, walked
    without following any link."""
    found = {'.': os.lstat(root)}
    folders = [(root, '')]
    while folders:
        folder, relative = folders.pop()
        with os.scandir(folder) as listing:
            for entry in listing:
                path = relative + entry.name
                info = entry.stat(follow_symlinks=False)
                found[path] = info
                if stat.S_ISDIR(info.st_mode):
                    folders.append((entry.path, path + '/'))
    return found


def record_of(root: str, known: Optional[Dict[str, Any]] = None,
              found: Optional[Dict[str, os.stat_result]] = None) -> Dict[str, Any]:
    """The record of ROOT: every entry's kind, mode, owner and group, a link's
    target, a file's SHA-256 (and a device's number); and the stat keys of its
    files. KNOWN, an earlier record: a file whose stat key is the same there is
    not hashed again, its hash taken from it. FOUND: ROOT's entries as
    entries_of gave them, when the caller walked it already."""
    entries: Dict[str, list] = {}
    keys: Dict[str, List[int]] = {}
    to_hash: List[str] = []
    known_entries = known['entries'] if known else {}
    known_keys = known['stat'] if known else {}
    for path, info in (entries_of(root) if found is None else found).items():
        mode = info.st_mode
        common = [f'{stat.S_IMODE(mode):o}', info.st_uid, info.st_gid]
        if stat.S_ISREG(mode):
            keys[path] = stat_key(info)
            earlier = known_entries.get(path)
            if known_keys.get(path) == keys[path] and earlier and earlier[0] == 'file':
                entries[path] = ['file'] + common + [earlier[4]]
            else:
                entries[path] = ['file'] + common + [None]
                to_hash.append(path)
        elif stat.S_ISDIR(mode):
            entries[path] = ['folder'] + common
        elif stat.S_ISLNK(mode):
            entries[path] = ['link'] + common + [os.readlink(os.path.join(root, path))]
        else:
            entries[path] = [f'special {stat.S_IFMT(mode):o}'] + common + [info.st_rdev]
    full_paths = [os.path.join(root, path) for path in to_hash]
    if len(to_hash) < HASH_IN_PROCESSES:
        digests = sha256_all(full_paths)
    else:
        # Hashing 650 MB takes processes (threads contend for the interpreter).
        workers = min(8, len(os.sched_getaffinity(0)))
        with concurrent.futures.ProcessPoolExecutor(workers) as pool:
            shares = list(pool.map(sha256_all, [full_paths[i::workers] for i in range(workers)]))
        digests = [''] * len(to_hash)
        for i in range(workers):
            digests[i::workers] = shares[i]
    for path, digest in zip(to_hash, digests):
        entries[path][4] = digest
    return {'form': RECORD_FORM, 'entries': entries, 'stat': keys}


def write_record(record: Dict[str, Any], where: str) -> None:
    """Writes RECORD (see record_of) at WHERE, under a temporary name first."""
    os.makedirs(os.path.dirname(where), exist_ok=True)
    tmp = f'{where}.tmp-{os.getpid()}'
    with open(tmp, 'w') as f:
        json.dump(record, f, separators=(',', ':'))
    os.replace(tmp, where)


def read_record(where: str) -> Optional[Dict[str, Any]]:
    """The record at WHERE, or None when there is none of this form."""
    try:
        with open(where) as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict) or record.get('form') != RECORD_FORM or \
            not isinstance(record.get('entries'), dict) or not isinstance(record.get('stat'), dict):
        return None
    return record


def describe(entry: Sequence[Any]) -> str:
    kind, mode, uid, gid, *rest = entry
    what = {'file': f'file {mode} {uid}:{gid} sha256 {rest[0]}' if rest else kind,
            'link': f'link to {rest[0]}' if rest else kind,
            'folder': f'folder {mode} {uid}:{gid}'}.get(kind)
    return what or f'{kind} {mode} {uid}:{gid} {rest}'


def record_problems(root: str, where: str, full: bool = False) -> List[str]:
    """How ROOT differs from its record at WHERE: every entry added, missing or
    changed. FULL: every file is hashed again; else only those whose stat key
    changed, and the record then takes their new keys.

    The tree is walked before the record is read: the walk waits on the
    disk, letting the other threads of a build that runs meanwhile start its
    processes, which the reading of the record (one long call) would hold up."""
    found = entries_of(root)
    recorded = read_record(where)
    if recorded is None:
        return ['it has no record of its files']
    now = record_of(root, None if full else recorded, found)
    was, now_entries = recorded['entries'], now['entries']
    problems = [f'/{path} was added' for path in now_entries if path not in was]
    problems += [f'/{path} is missing' for path in was if path not in now_entries]
    problems += [f'/{path} is changed ({describe(was[path])}, now {describe(now_entries[path])})'
                 for path in now_entries if path in was and now_entries[path] != was[path]]
    if not problems and now['stat'] != recorded['stat']:
        write_record(now, where)
    return sorted(problems)


def problems_of(root: str, lock: Lock, record: Optional[str] = None,
                full: bool = True) -> List[str]:
    """What in ROOT differs from LOCK: the installed packages and versions;
    with FULL, every file that dpkg's md5sums and conffiles record; and with
    RECORD (the path of the record written when the root was made), every
    entry of the root against it, every file hashed again with FULL, else only
    those whose stat changed since (see record_problems). An empty list: none."""
    try:
        status = installed_packages(root)
    except (OSError, ValueError, KeyError) as e:
        return [f'its dpkg status cannot be read ({e})']
    problems = []
    for name, entry in sorted(status.items()):
        if entry.get('Status') != 'install ok installed':
            problems.append(f'{name} is "{entry.get("Status")}"')
        elif name not in lock.packages:
            problems.append(f'{name} {entry.get("Version")} is not in the lock')
        elif (entry.get('Version'), entry.get('Architecture')) != lock.packages[name]:
            version, arch = lock.packages[name]
            problems.append(f'{name} is {entry.get("Version")} {entry.get("Architecture")},'
                            f' the lock says {version} {arch}')
    problems += [f'{name} is not installed' for name in sorted(lock.packages)
                 if name not in status]
    if problems:
        return problems
    if full:
        problems = package_file_problems(root, status)
    return problems + (record_problems(root, record, full) if record else [])


def package_file_problems(root: str, status: Dict[str, deb822.Packages]) -> List[str]:
    """Which files of the packages in STATUS (dpkg's, see installed_packages)
    differ from dpkg's md5sums and conffile sums in ROOT."""
    expected: List[Tuple[str, str, str]] = []       # (package, path, md5)
    for name, entry in status.items():
        for listing in (f'{name}.md5sums', f'{name}:{entry["Architecture"]}.md5sums'):
            listing = os.path.join(root, 'var/lib/dpkg/info', listing)
            if os.path.exists(listing):
                with open(listing, encoding='utf-8', errors='surrogateescape') as f:
                    for line in f:
                        md5, _, path = line.rstrip('\n').partition('  ')
                        expected.append((name, path, md5))
        for line in entry.get('Conffiles', '').splitlines():
            words = line.split()
            if len(words) >= 2 and words[1] != 'newconffile' and 'obsolete' not in words[2:]:
                expected.append((name, words[0], words[1]))
    # As many processes as the processors this process may run on (taskset, a
    # cgroup); each resolves its paths' folders once.
    workers = min(8, len(os.sched_getaffinity(0)))
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        shares = pool.map(changed_files, [root] * workers,
                          [expected[i::workers] for i in range(workers)])
        return sorted(problem for share in shares for problem in share)


def info_lines(lock: Lock, root: str) -> List[str]:
    """ROOT's lines for BUILDINFO: LOCK's hash, suite and architecture, then
    every installed package with its version and architecture."""
    lines = [f'build-root: sha256:{lock.sha256} {lock.suite} {lock.architecture}']
    lines += [f'package: {name} {entry["Version"]} {entry["Architecture"]}'
              for name, entry in sorted(installed_packages(root).items())]
    return lines
