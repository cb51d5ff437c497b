"""Debian's signed indices vouching for a lock's files: a synthetic archive
served on 127.0.0.1, its Release signed at test time by throw-away keys (one
trusted, one that expired since, one of a stranger), the trusted keyrings
patched in process; and the kept indices (the cache, a folder, a bundle)
checked as an archive's are.

The keys are made by gpg --batch in a temporary home, with no passphrase;
without gpg and gpgv each case is skipped, saying so. The cases: Debian's
key; one that expired since (accepted) or had already expired when it
signed (refused); a stranger's; a Release not signed, or for another suite
or architecture; an index that its Release does not list; a file not
listed (status 2) or listed with another hash (status 1); and the same
indices kept in the cache, a folder and a bundle."""

import hashlib
import os
import shutil
import tarfile

import pytest

from buildroot_fixtures import throw_away_keys, write, write_lock, write_suite
from notice_release.buildroot import archive, fetch
from notice_release.buildroot.lock import Lock, PinnedFile, write_roots
from notice_release.errors import ChainError, Unsound

MOMENT = '20261219T031400Z'
# name -> (version, arch, archive, pool path, contents)
FILES = {
    'tool': ('1.0-1', 'amd64', 'debian', 'pool/main/t/tool/tool_1.0-1_amd64.deb', b'tool\n' * 50),
    'libsec': ('2.0-1+deb12u1', 'amd64', 'debian-security',
               'pool/updates/main/libs/libsec/libsec_2.0-1+deb12u1_amd64.deb', b'security fix\n'),
}


# Every case signs its archive with the throw-away keys.
pytestmark = pytest.mark.needs('gpg')


@pytest.fixture(scope='session')
def keys():
    yield from throw_away_keys()


@pytest.fixture
def trusted(keys, monkeypatch):
    monkeypatch.setattr(archive, 'KEYRINGS', (keys['debian'].keyring, keys['retired'].keyring))
    return keys


def the_lock(tmp_path):
    path = tmp_path / 'pinned.lock'
    write_lock(str(path), 'bookworm', 'amd64', [],
               {n: (v, a) for n, (v, a, _, _, _) in FILES.items()},
               {n: PinnedFile(hashlib.sha256(d).hexdigest(), len(d), ar, p)
                for n, (_, _, ar, p, d) in FILES.items()}, MOMENT)
    return Lock(str(path), 'pinned.lock')


def indexed(archive, changed=(), left_out=()):
    """FILES of ARCHIVE_NAME as an index lists them; CHANGED with other bytes."""
    return {(n, v, a): (d + b'X' if n in changed else d, p)
            for n, (v, a, ar, p, d) in FILES.items() if ar == archive and n not in left_out}


def lay_out(where, keys, case):
    """The two archives at WHERE/debian and WHERE/debian-security, the main
    one as CASE has it."""
    signer, at, options, changed, left_out = keys['debian'], '20200901T000000', {}, (), ()
    if case == 'detached Release':
        options['detached'] = True
    elif case == 'expired since, valid when it signed':
        signer = keys['retired']
    elif case == 'expired when it signed':
        signer, at = keys['unexpired'], '20210601T000000'
    elif case == 'a stranger\'s key':
        signer = keys['stranger']
    elif case == 'for another suite':
        options['release_suite'] = 'trixie'
    elif case == 'for another architecture':
        options['architectures'] = 'arm64'
    elif case == 'not listed':
        left_out = ('tool',)
    elif case == 'another hash':
        changed = ('tool',)
    dists = os.path.join(where, 'debian', 'dists')
    folder = write_suite(dists, 'bookworm', indexed('debian', changed, left_out), signer, at,
                         **options)
    write_suite(os.path.join(where, 'debian-security', 'dists'), 'bookworm-security',
                indexed('debian-security'), keys['debian'])
    inrelease = os.path.join(folder, 'InRelease')
    if case == 'not signed':
        with open(inrelease, 'rb') as f:
            text = f.read()
        write(inrelease, text[text.index(b'Origin:'):text.index(b'-----BEGIN PGP SIGNATURE')])
    elif case == 'text after the signature':
        with open(inrelease, 'ab') as f:
            f.write(b'\nSuite: bookworm\n')
    elif case == 'an index not the Release\'s':
        write(os.path.join(folder, 'main/binary-amd64/Packages.xz'), b'\xfd7zXZ\0 changed')
        write(os.path.join(folder, 'main/binary-amd64/Packages'), b'Package: tool\n')


def web(servers, where, name):
    base = servers.start('files', name, str(where))
    return fetch.Web(f'the mirror ({base})', {a: f'{base}/{a}' for a in
                                              ('debian', 'debian-security')})


@pytest.mark.parametrize('case, status, said', [
    ('vouched', 0, None),
    ('detached Release', 0, None),
    ('expired since, valid when it signed', 0, None),
    ('expired when it signed', 2, 'no signature on it is by a key of Debian\'s archive that was'
                                  ' valid when it signed'),
    ('a stranger\'s key', 2, 'no signature on it is by a key of Debian\'s archive'),
    ('not signed', 2, 'InRelease: it is not one clear-signed message'),
    ('text after the signature', 2, 'InRelease: it is not one clear-signed message'),
    ('for another suite', 2, 'InRelease: it is for trixie, not bookworm'),
    ('for another architecture', 2, 'InRelease: it is not for amd64'),
    ('an index not the Release\'s', 2, 'main/binary-amd64/Packages.xz: not the file that its'
                                       ' Release lists'),
    ('not listed', 2, 'InRelease: bookworm main does not list tool 1.0-1 (amd64)'),
    ('another hash', 1, 'InRelease lists it as sha256:'),
])
def test_only_a_release_that_debian_signed_for_the_suite_vouches(tmp_path, servers, trusted,
                                                                  case, status, said):
    lay_out(tmp_path / 'web', trusted, case)
    lock = the_lock(tmp_path)
    source = web(servers, tmp_path / 'web', case.replace(' ', '-').replace("'", ''))
    if status == 0:
        archive.vouch(lock, [source])
        return
    with pytest.raises(ChainError) as error:
        archive.vouch(lock, [source], {'tool': 'the bundle (b.tar: debs/tool_1.0-1_amd64.deb)'})
    assert error.value.status == status
    assert isinstance(error.value, Unsound) == (status == 1)
    message = str(error.value)
    # The package and where its file came from are named; the security
    # archive's file, which its own signed index lists, is not.
    assert f'\n  tool 1.0-1 (amd64), sha256:{lock.files["tool"].sha256} from the bundle' \
           ' (b.tar: debs/tool_1.0-1_amd64.deb)\n' in message
    assert 'libsec' not in message
    assert said in message, message


def test_a_file_is_vouched_only_by_its_own_archives_suites(tmp_path, servers, trusted):
    """The security archive's file listed in Debian's main suite alone does not count."""
    lock = the_lock(tmp_path)
    where = tmp_path / 'web'
    write_suite(str(where / 'debian' / 'dists'), 'bookworm',
                {**indexed('debian'), **indexed('debian-security')}, trusted['debian'])
    with pytest.raises(ChainError) as error:
        archive.vouch(lock, [web(servers, where, 'main-only')])
    assert '\n  libsec 2.0-1+deb12u1 (amd64)' in str(error.value)
    assert 'dists/bookworm-security/InRelease: HTTP 404' in str(error.value)


def test_what_vouched_is_kept_and_vouches_again_from_the_cache_a_folder_and_a_bundle(
        tmp_path, servers, trusted):
    lay_out(tmp_path / 'web', trusted, 'vouched')
    lock = the_lock(tmp_path)
    store = fetch.Store(str(tmp_path / 'cache'))
    kept = set()
    archive.vouch(lock, [store, web(servers, tmp_path / 'web', 'to-keep')],
                  keep=lambda *item: kept.update(store.keep(*item)))
    # A Release and the index it was checked by, of each archive.
    assert sorted(name.split('/')[0] for name in kept) == ['releases'] * 2 + ['sha256'] * 2
    # Offline: the cache alone; a folder and a bundle holding what it keeps.
    folder = tmp_path / 'folder'
    shutil.copytree(tmp_path / 'cache', folder)
    with tarfile.open(tmp_path / 'bundle.tar', 'w') as tar:
        for name in sorted(kept):
            tar.add(tmp_path / 'cache' / name, name)
    for source in (store, fetch.Folder(str(folder)), fetch.Bundle(str(tmp_path / 'bundle.tar'))):
        archive.vouch(lock, [source])
    # A kept index whose content no longer matches its name is not believed.
    for name in kept:
        if name.startswith('sha256/'):
            with open(tmp_path / 'cache' / name, 'r+b') as f:
                f.seek(100)
                f.write(b'Package: tool\n')
    with pytest.raises(ChainError, match='not the file that its Release lists'):
        archive.vouch(lock, [store])


# Each architecture's root vouched for by its own index: tool's file of each
# architecture and one arch:all file. What the archive has | the root read |
# the status | what it says.
TOOL_FILES = {arch: (f'pool/main/t/tool/tool_1.0-1_{arch}.deb', f'tool for {arch}\n'.encode())
              for arch in ('amd64', 'arm64')}
DATA_FILE = ('pool/main/d/data/data_2_all.deb', b'data for all\n')


@pytest.mark.parametrize('case, architecture, status, said', [
    ('both', 'amd64', 0, None),
    ('both', 'arm64', 0, None),
    ('amd64 alone', 'arm64', 2, 'InRelease: it is not for arm64'),
    ('arm64 index lists another file', 'arm64', 1, 'InRelease lists it as sha256:'),
    ('arm64 index lists another file', 'amd64', 0, None),
], ids=['amd64 root', 'arm64 root', 'a Release of amd64 alone', 'another arm64 file',
        'the amd64 root of that archive'])
def test_each_architectures_files_are_vouched_for_by_its_own_index(tmp_path, servers, trusted, case,
                                                                    architecture, status, said):
    listed = {('tool', '1.0-1', arch): (data + (b'X' if case.startswith('arm64 index') and
                                              arch == 'arm64' else b''), pool)
              for arch, (pool, data) in TOOL_FILES.items()}
    listed['data', '2', 'all'] = DATA_FILE[::-1]
    write_suite(str(tmp_path / 'web' / 'debian' / 'dists'), 'bookworm', listed, trusted['debian'],
                architectures='amd64' if case == 'amd64 alone' else 'amd64 arm64')
    path = tmp_path / 'two.lock'
    pinned = {arch: PinnedFile(hashlib.sha256(data).hexdigest(), len(data), 'debian', pool)
              for arch, (pool, data) in TOOL_FILES.items()}
    data = PinnedFile(hashlib.sha256(DATA_FILE[1]).hexdigest(), len(DATA_FILE[1]), 'debian',
                      DATA_FILE[0])
    write_roots(str(path), 'bookworm', ['tool'], {
        arch: ({'tool': ('1.0-1', arch), 'data': ('2', 'all')}, {'tool': pinned[arch], 'data': data})
        for arch in ('amd64', 'arm64')}, MOMENT)
    lock = Lock(str(path), 'two.lock', architecture)
    source = web(servers, tmp_path / 'web', 'two-' + case.replace(' ', '-') + '-' + architecture)
    if status == 0:
        archive.vouch(lock, [source])
        return
    with pytest.raises(ChainError) as error:
        archive.vouch(lock, [source])
    assert error.value.status == status
    assert f'tool 1.0-1 ({architecture})' in str(error.value) and said in str(error.value)
