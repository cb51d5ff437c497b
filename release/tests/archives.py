"""Stand-ins of Debian's archives for the whole runs, on 127.0.0.1: a
mirror, its security archive and a snapshot archive laid out of the shared
cache's checked files and Debian's real signed Releases and indices that
list them (only Debian's key signs an index, so none is made up), each as
a case needs it (Archives); and the small helpers of the cases that ask
them: an environment without the chain's own settings, a file written or
linked, a file's bytes changed."""

import os
import shutil

import pytest

import wholerun
from notice_release.buildroot import archive, fetch, sources
from notice_release.buildroot.lock import Lock
from notice_release.errors import ChainError

LOCK = Lock(wholerun.LOCK)


def clean_env(**settings):
    """This process's environment without the chain's own settings, and SETTINGS."""
    return {**{k: v for k, v in os.environ.items() if not k.startswith('BUILD_ROOT_')},
            'BUILD_ROOT_SNAPSHOT': 'none', **settings}


def put(target, source=None, data=None):
    """Writes TARGET: a hard link to SOURCE (a copy where none can be made), or DATA."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if data is None:
        try:
            os.link(source, target)
        except OSError:
            shutil.copy2(source, target)
        return
    with open(target, 'wb') as f:
        f.write(data)


def changed_bytes(path):
    """The bytes of PATH with its last byte changed."""
    with open(path, 'rb') as f:
        data = bytearray(f.read())
    data[-1] ^= 1
    return bytes(data)


class Archives:
    """The archives, of hard links to the shared cache's checked files, with
    Debian's real signed Releases and indices that list them (from the shared
    cache, else from this system's mirror, checked as a make checks them):
    mirror/ has Debian's files of the lock, CHANGED's changed (None: none),
    and its suite's signed index; security/ has no index, as a mirror whose
    security archive has replaced every version of the lock, and in its pool
    only the security archive's files of the lock but the one of package
    DROPPED (None, the default: none at all); snapshot/ has every file and
    both archives' indices at the lock's moment. Each is served on
    127.0.0.1, the snapshot archive with the servers.py OPTIONS given."""

    def __init__(self, work, shared_cache, servers, changed=None, dropped=None,
                 snapshot_options=()):
        self.work = work
        self.shared_cache = shared_cache
        store = fetch.Store(os.path.join(work, 'indices'))
        kept = set()
        mirror = fetch.mirror_source(sources.find(LOCK.suite, environment=os.environ))
        try:
            archive.vouch(LOCK, [fetch.Store(shared_cache)] + ([mirror] if mirror else []),
                          keep=lambda *item: kept.update(store.keep(*item)))
        except ChainError as e:
            pytest.skip(f'Debian\'s signed indices for the lock are neither in the shared cache'
                        f' nor on this system\'s mirror: {e}')
        os.makedirs(os.path.join(work, 'security'))
        for name in sorted(kept):
            if name.startswith(fetch.RELEASES) and not name.endswith('.gpg'):
                self.lay_out_release(store, name, kept)
        for name, pinned in LOCK.files.items():
            put(os.path.join(work, 'snapshot', 'archive', pinned.archive, LOCK.snapshot,
                             pinned.pool_path), self.cached(name))
            if pinned.archive == 'debian':
                target = os.path.join(work, 'mirror', pinned.pool_path)
                if name == changed:
                    put(target, data=changed_bytes(self.cached(name)))
                else:
                    put(target, self.cached(name))
            elif dropped and name != dropped:
                put(os.path.join(work, 'security', pinned.pool_path), self.cached(name))
        self.mirror, self.security, self.snapshot = (
            servers.start('files', f'{name}-{os.path.basename(work)}', os.path.join(work, name),
                          *(snapshot_options if name == 'snapshot' else ()))
            for name in ('mirror', 'security', 'snapshot'))

    def cached(self, name):
        """The shared cache's checked file of package NAME."""
        path = os.path.join(self.shared_cache, fetch.BY_HASH, LOCK.files[name].sha256)
        if not os.path.isfile(path):
            pytest.skip(f'the shared cache has no file of {name}')
        return path

    def lay_out_release(self, store, name, kept):
        """The kept Release NAME where an archive has it, and its indices at the
        paths it lists."""
        def read(member):
            with open(os.path.join(store.folder, member), 'rb') as f:
                return f.read()
        data = read(name)
        signature = read(name + '.gpg') if os.path.exists(
            os.path.join(store.folder, name + '.gpg')) else None
        release = archive.Release(archive.verified_text(data, signature), name)
        suite = next(s for s in release.names if s.startswith(LOCK.suite))
        of = 'debian-security' if suite.endswith('-security') else 'debian'
        files = {'InRelease' if signature is None else 'Release': data}
        if signature is not None:
            files['Release.gpg'] = signature
        by_hash = {sha256: path for path, (sha256, _) in release.indices.items()}
        for index in kept:
            if index.startswith(fetch.BY_HASH) and index[len(fetch.BY_HASH):] in by_hash:
                files[by_hash[index[len(fetch.BY_HASH):]]] = read(index)
        roots = [os.path.join(self.work, 'snapshot', 'archive', of, LOCK.snapshot)]
        if of == 'debian':
            roots.append(os.path.join(self.work, 'mirror'))
        for root in roots:
            for path, content in files.items():
                put(os.path.join(root, 'dists', suite, path), data=content)
