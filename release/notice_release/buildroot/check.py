"""Whether a root is as its lock says, trusting nothing in it: the installed
packages and versions in dpkg's status, every file that dpkg's md5sums and
conffiles record, and the whole tree against the record of it that its make
wrote (which finds a file that no package has)."""

import concurrent.futures
import hashlib
import json
import os
import stat

from debian import deb822

# The root's record of its every file, written when it is made.
TREE_RECORD = 'var/lib/build-root/tree.json'


def in_root(root, path):
    """The host path of PATH inside ROOT, following symbolic links as they
    would be followed inside it (merged /usr links /bin to usr/bin), never
    out of it; None for a loop of links."""
    parts = [p for p in path.split('/') if p]
    resolved = []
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


def md5_of(path):
    h = hashlib.md5()
    try:
        with open(path, 'rb') as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
    except OSError:
        return None
    return h.hexdigest()


def changed_files(root, expected):
    """Which of EXPECTED's (package, path, md5) files in ROOT are changed or missing."""
    folders = {}
    problems = []
    for name, path, md5 in expected:
        folder, _, leaf = path.strip('/').rpartition('/')
        if folder not in folders:
            folders[folder] = in_root(root, folder)
        where = folders[folder] and os.path.join(folders[folder], leaf)
        if where and os.path.islink(where):
            where = in_root(root, path)
        actual = md5_of(where) if where else None
        if actual != md5:
            problems.append(f'/{path.strip("/")} of {name} is ' +
                            ('missing' if actual is None else 'changed'))
    return problems


def installed_packages(root):
    """dpkg's status in ROOT: name -> paragraph, for every package it lists."""
    path = os.path.join(root, 'var/lib/dpkg/status')
    with open(path, encoding='utf-8') as f:
        return {p['Package']: p for p in deb822.Packages.iter_paragraphs(f, use_apt_pkg=False)}


def tree_of(root):
    """Every entry under ROOT but the record itself: path -> its kind and mode,
    and a file's size and modification time, a link's target. Files that no
    package has (an added /etc/ld.so.preload, say) are found by this."""
    tree = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if relative == TREE_RECORD:
                continue
            info = os.lstat(path)
            mode = stat.S_IMODE(info.st_mode)
            if stat.S_ISLNK(info.st_mode):
                tree[relative] = f'link to {os.readlink(path)}'
            elif stat.S_ISDIR(info.st_mode):
                tree[relative] = f'folder {mode:o}'
            elif stat.S_ISREG(info.st_mode):
                tree[relative] = f'file {mode:o} {info.st_size} bytes {info.st_mtime_ns}'
            else:
                tree[relative] = f'special {info.st_mode:o}'
    return tree


def write_tree_record(root):
    """Writes ROOT's record of its entries, as they are now."""
    os.makedirs(os.path.dirname(os.path.join(root, TREE_RECORD)), exist_ok=True)
    with open(os.path.join(root, TREE_RECORD), 'w') as f:
        json.dump(tree_of(root), f, indent=0, sort_keys=True)


def tree_problems(root):
    """How ROOT's entries differ from its record of them."""
    try:
        with open(os.path.join(root, TREE_RECORD)) as f:
            recorded = json.load(f)
    except (OSError, ValueError):
        return ['it has no record of its files']
    now = tree_of(root)
    problems = [f'/{path} was added' for path in now if path not in recorded]
    problems += [f'/{path} is missing' for path in recorded if path not in now]
    problems += [f'/{path} is changed ({recorded[path]}, now {now[path]})'
                 for path in now if path in recorded and now[path] != recorded[path]]
    return sorted(problems)


def problems_of(root, lock, record=True):
    """What in ROOT differs from LOCK: the installed packages and versions,
    every file that dpkg's md5sums and conffiles record, and, with RECORD, the
    entries of the record that the root's make wrote. An empty list: none."""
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

    # The files: each package's md5sums list, and the conffiles in its status.
    expected = []       # (package, path, md5)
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

    # Hashing 650 MB takes processes (threads contend for the interpreter);
    # each resolves its paths' folders once.
    # As many as the processors this process may run on (taskset, a cgroup).
    workers = min(8, len(os.sched_getaffinity(0)))
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        shares = pool.map(changed_files, [root] * workers,
                          [expected[i::workers] for i in range(workers)])
        problems = sorted(problem for share in shares for problem in share)
    # RECORD: also against the record of its files that its make wrote.
    return problems + (tree_problems(root) if record else [])


def info_lines(lock, root):
    """ROOT's lines for BUILDINFO: LOCK's hash, suite and architecture, then
    every installed package with its version and architecture."""
    lines = [f'build-root: sha256:{lock.sha256} {lock.suite} {lock.architecture}']
    lines += [f'package: {name} {entry["Version"]} {entry["Architecture"]}'
              for name, entry in sorted(installed_packages(root).items())]
    return lines
