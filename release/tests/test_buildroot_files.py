"""A lock that pins each package's file: its lines, its writing, update's
reading of apt's indices, and the sources that the files are taken from, in
their order, each file checked against the lock's hash before it is kept
(stand-in .debs, a folder, a bundle, and archives served on 127.0.0.1)."""

import hashlib
import inspect
import io
import os
import re
import tarfile
import urllib.error

import pytest

from buildroot_fixtures import throw_away_keys, write_lock, write_suite
from wholerun import LOCK
from notice_release import settings as declared
from notice_release.buildroot import archive, fetch, make, sources
from notice_release.buildroot.lock import ARCHIVES, Lock, PinnedFile, deb_name, write_roots
from notice_release.errors import ChainError

MOMENT = '20261219T031400Z'
# Stand-in packages: name -> (version, arch, archive, contents).
DEBS = {
    'libc6': ('2.36-9+deb12u15', 'amd64', 'debian-security', b'libc6 of the security archive\n'),
    'bsdutils': ('1:2.38.1-5+deb12u4', 'amd64', 'debian', b'bsdutils, with an epoch\n'),
    'cmake-data': ('3.25.1-1', 'all', 'debian', b'cmake-data\n' * 1000),
}


def pool_path(name, version, arch):
    return f'pool/main/{name[0]}/{name}/{name}_{version.split(":")[-1]}_{arch}.deb'


def pinned_of(name):
    version, arch, archive, data = DEBS[name]
    return PinnedFile(hashlib.sha256(data).hexdigest(), len(data), archive,
                      pool_path(name, version, arch))


def lock_with_files(tmp_path, names=tuple(DEBS)):
    path = tmp_path / 'pinned.lock'
    write_lock(str(path), 'bookworm', 'amd64', [],
               {name: DEBS[name][:2] for name in names}, {name: pinned_of(name) for name in names},
               MOMENT)
    return Lock(str(path), 'pinned.lock')


# ---- the lock's lines

PINNED = ('package: cmake 3.25.1-1 amd64 sha256:' + 'a' * 64 +
          ' 123 debian pool/main/c/cmake/cmake_3.25.1-1_amd64.deb')


@pytest.mark.parametrize('lines, message', [
    ([PINNED.replace('sha256:' + 'a' * 64, 'md5:' + 'a' * 32)], 'is not sha256: and 64'),
    ([PINNED.replace('a' * 64, 'A' * 64)], 'is not sha256: and 64'),
    ([PINNED.replace(' 123 ', ' 0 ')], '"0" is not a size in bytes'),
    ([PINNED.replace(' 123 ', ' 12k ')], '"12k" is not a size in bytes'),
    ([PINNED.replace(' debian ', ' ubuntu ')], '"ubuntu" is not an archive'),
    ([PINNED.replace('pool/main/c/cmake/', 'pool/../../etc/')], 'is not a path in an archive\'s pool'),
    ([PINNED.replace('pool/main/c/cmake/', '/pool/main/c/')], 'is not a path in an archive\'s pool'),
    ([PINNED.replace('.deb', '.tar')], 'is not a path in an archive\'s pool'),
    ([PINNED + ' extra'], '"package:" takes a name, a version and an architecture'),
    (['snapshot: 2026-12-19', PINNED], '"snapshot:" takes one moment'),
    (['snapshot: ' + MOMENT, 'snapshot: ' + MOMENT, PINNED], 'a second "snapshot:" line'),
    ([PINNED], 'the lock pins files but has no "snapshot:" line'),
    (['snapshot: ' + MOMENT, PINNED, 'package: ninja-build 1.11.1-2~deb12u1 amd64'],
     'some packages pin their file and some do not (ninja-build)'),
    (['snapshot: ' + MOMENT, 'package: ninja-build 1.11.1-2~deb12u1 amd64'],
     'some packages pin their file and some do not (ninja-build)'),
    (['snapshot: 20261399T996099Z', PINNED], 'L:3: "snapshot:" takes one moment'),
    (['snapshot: ' + MOMENT, PINNED.replace(' 123 ', f' {10 ** 20} ')],
     f'L:4: a size of {10 ** 20} bytes is past any package\'s'),
    (['snapshot: ' + MOMENT, PINNED.replace(' 123 ', ' ' + '9' * 5000 + ' ')],
     'L:4: a size of 999999999999999999999999 bytes is past any package\'s'),
], ids=['not sha256', 'upper-case hex', 'size zero', 'size not a number', 'unknown archive',
        'pool path climbs', 'pool path absolute', 'not a .deb', 'eight words', 'bad moment',
        'snapshot twice', 'files without a snapshot', 'one package unpinned',
        'snapshot without files', 'a moment that is no time', 'a size of 10^20',
        'a size of 5000 digits'])
def test_pinned_lines_mistakes(tmp_path, lines, message):
    path = tmp_path / 'lock'
    path.write_text('suite: bookworm\narchitecture: amd64\n' + '\n'.join(lines) + '\n')
    with pytest.raises(ChainError) as error:
        Lock(str(path), 'L')
    assert message in str(error.value)


def test_a_lock_with_files_reads_back_and_names_apt_files(tmp_path):
    lock = lock_with_files(tmp_path)
    assert lock.snapshot == MOMENT
    assert lock.files == {name: pinned_of(name) for name in DEBS}
    assert lock.packages['bsdutils'] == ('1:2.38.1-5+deb12u4', 'amd64')
    text = (tmp_path / 'pinned.lock').read_text()
    assert f'\nsnapshot: {MOMENT}\n' in text
    assert (f'\npackage: cmake-data 3.25.1-1 all sha256:{pinned_of("cmake-data").sha256} 11000'
            ' debian pool/main/c/cmake-data/cmake-data_3.25.1-1_all.deb\n') in text
    # apt's own name for a downloaded file, as in the cache's debs/.
    assert deb_name('bsdutils', '1:2.38.1-5+deb12u4', 'amd64') == 'bsdutils_1%3a2.38.1-5+deb12u4_amd64.deb'


def test_the_project_lock_pins_every_file_and_an_older_lock_none(tmp_path):
    lock = Lock(LOCK)
    assert set(lock.files) == set(lock.packages) and lock.snapshot
    assert lock.files['libc6'].archive == 'debian-security'
    # An older lock: the same lines without the files.
    path = tmp_path / 'older.lock'
    write_lock(str(path), lock.suite, lock.architecture, lock.include, lock.packages)
    older = Lock(str(path))
    assert (older.packages, older.files, older.snapshot) == (lock.packages, {}, None)


# ---- update: the files as apt's indices have them

INDEX = '''Package: libc6
Version: 2.36-9+deb12u13
Architecture: amd64
Filename: pool/main/g/glibc/libc6_2.36-9+deb12u13_amd64.deb
Size: 2757936
SHA256: {old}

Package: cmake
Version: 3.25.1-1
Architecture: amd64
Description: cross-platform make
 A second line of the description.
Filename: pool/main/c/cmake/cmake_3.25.1-1_amd64.deb
Size: 5781404
SHA256: {cmake}

Package: cmake
Version: 3.25.1-1
Architecture: i386
Filename: pool/main/c/cmake/cmake_3.25.1-1_i386.deb
Size: 1
SHA256: {other}
'''
SECURITY_INDEX = '''Package: libc6
Version: 2.36-9+deb12u15
Architecture: amd64
Filename: pool/updates/main/g/glibc/libc6_2.36-9+deb12u15_amd64.deb
Size: 2758000
SHA256: {new}

Package: zlib1g
Version: 1:1.2.13.dfsg-1+deb12u1
Architecture: amd64
Filename: pool/updates/main/z/zlib/zlib1g_1.2.13.dfsg-1+deb12u1_amd64.deb
Size: 90000
SHA256: {zlib_security}
'''
UPDATES_INDEX = '''Package: zlib1g
Version: 1:1.2.13.dfsg-1+deb12u1
Architecture: amd64
Filename: pool/main/z/zlib/zlib1g_1.2.13.dfsg-1+deb12u1_amd64.deb
Size: 90000
SHA256: {zlib}
'''


def test_update_reads_each_file_from_the_index_of_its_archive(tmp_path):
    sums = {key: hashlib.sha256(key.encode()).hexdigest()
            for key in ('old', 'new', 'cmake', 'other', 'zlib', 'zlib_security')}
    # apt's names for what it fetched from a mirror and its security archive;
    # the security one is read first, sorted, and the Debian one still wins.
    prefix = '127.0.0.1:8080_'
    for leaf, text in [('debian_dists_bookworm_main_binary-amd64_Packages', INDEX),
                       ('debian_dists_bookworm-updates_main_binary-amd64_Packages', UPDATES_INDEX),
                       ('a-security_dists_bookworm-security_main_binary-amd64_Packages',
                        SECURITY_INDEX)]:
        (tmp_path / (prefix + leaf)).write_text(text.format(**sums))
    (tmp_path / (prefix + 'debian_dists_bookworm_InRelease')).write_text('not an index')
    installed = {'libc6': ('2.36-9+deb12u15', 'amd64'), 'cmake': ('3.25.1-1', 'amd64'),
                 'zlib1g': ('1:1.2.13.dfsg-1+deb12u1', 'amd64'), 'absent': ('1', 'all')}
    assert sources.pinned_files(str(tmp_path), installed) == {
        'libc6': PinnedFile(sums['new'], 2758000, 'debian-security',
                            'pool/updates/main/g/glibc/libc6_2.36-9+deb12u15_amd64.deb'),
        'cmake': PinnedFile(sums['cmake'], 5781404, 'debian',
                            'pool/main/c/cmake/cmake_3.25.1-1_amd64.deb'),
        'zlib1g': PinnedFile(sums['zlib'], 90000, 'debian',
                             'pool/main/z/zlib/zlib1g_1.2.13.dfsg-1+deb12u1_amd64.deb'),
    }


# ---- the sources and their order

def archive_folder(where, names, archive, changed=()):
    """An archive's tree at WHERE holding NAMES of ARCHIVE at their pool
    paths, those in CHANGED with a byte changed."""
    for name in names:
        version, arch, of, data = DEBS[name]
        if of != archive:
            continue
        path = where / pool_path(name, version, arch)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data[:-1] + b'X' if name in changed else data)
    return str(where)


def test_every_source_is_asked_alike_and_says_what_it_lacks(tmp_path, servers):
    """The cache, a folder, a bundle, the mirror and a snapshot archive are
    each a fetch.Source: asked with the same arguments, each names itself,
    and one that holds nothing answers each question with what it lacks
    (open alone raises, Missing), never with an error of its own."""
    empty = tmp_path / 'empty'
    empty.mkdir()
    bundle = tmp_path / 'bundle.tar'
    with tarfile.open(bundle, 'w'):
        pass
    base = servers.start('files', 'nothing', str(empty))
    kinds = [fetch.Store(str(tmp_path / 'cache')), fetch.Folder(str(empty)),
             fetch.Bundle(str(bundle)),
             fetch.mirror_source(sources.Mirrors(f'{base}/debian', f'{base}/debian-security')),
             fetch.Snapshot(base, MOMENT)]
    assert [type(kind) for kind in kinds] == [fetch.Store, fetch.Folder, fetch.Bundle, fetch.Web,
                                              fetch.Snapshot]
    labels = [kind.label for kind in kinds]
    assert all(isinstance(kind, fetch.Source) for kind in kinds)
    assert len(set(labels)) == len(labels) and all(labels)
    pinned = pinned_of('cmake-data')
    for kind in kinds:
        for question in ('has', 'open', 'releases', 'index'):
            assert inspect.signature(getattr(type(kind), question)) == \
                inspect.signature(getattr(fetch.Source, question)), (kind.label, question)
        assert kind.has('cmake-data', '3.25.1-1', 'all', pinned) is False
        with pytest.raises(fetch.Missing) as missing:
            kind.open('cmake-data', '3.25.1-1', 'all', pinned)
        assert str(missing.value)
        for which in ARCHIVES:
            for where, why in kind.releases(which, 'bookworm'):
                assert isinstance(where, str) and isinstance(why, str), kind.label
            data, why = kind.index(which, 'bookworm', 'main/binary-amd64/Packages.xz',
                                   '0' * 64, 100)
            assert data is None and isinstance(why, str) and why, kind.label


def checked_files(lock):
    """make.checked_files with the settings of this process's environment and
    their mirror, as a command reads them."""
    settings = declared.read(os.environ)
    return make.checked_files(lock, settings, sources.of(settings, lock.suite))


def export(lock, bundle):
    """make.export to BUNDLE, as checked_files asks."""
    settings = declared.read(os.environ)
    make.export(lock, str(bundle), settings, sources.of(settings, lock.suite))


def after_cache(moment, environ, mirror=None, security=None):
    """The sources that the settings ENVIRON name after the cache, no snapshot
    archive unless it names one."""
    return fetch.asked_after_cache(moment, declared.read({'BUILD_ROOT_SNAPSHOT': 'none', **environ}),
                                   sources.Mirrors(mirror, security))


def gather(lock, cache, environ={}, mirror=None, security=None):
    """fetch.gather with the settings ENVIRON; what it said, and its result."""
    said = []
    result = fetch.gather(lock, str(cache), after_cache(lock.snapshot, environ, mirror, security),
                          said.append)
    return said, result


def assert_kept(cache, result):
    """Every file RESULT names is in the cache, by its content, and is as pinned."""
    for name, path in result.items():
        data = DEBS[name][3]
        assert path == str(cache / pinned_of(name).sha256)
        assert open(path, 'rb').read() == data
    assert not [leaf for leaf in os.listdir(cache) if '.part-' in leaf]


def test_each_source_is_asked_only_for_what_the_ones_before_lack(tmp_path, servers):
    lock = lock_with_files(tmp_path)
    cache = tmp_path / 'cache'
    cache.mkdir()
    # The cache has bsdutils; the folder has cmake-data by its pool name; the
    # mirror has cmake-data too (never asked for it) but no libc6, which the
    # snapshot archive has at the lock's moment.
    (cache / pinned_of('bsdutils').sha256).write_bytes(DEBS['bsdutils'][3])
    folder = tmp_path / 'folder'
    folder.mkdir()
    (folder / 'cmake-data_3.25.1-1_all.deb').write_bytes(DEBS['cmake-data'][3])
    web = tmp_path / 'web'
    mirror = servers.start('files', 'mirror-order', archive_folder(web / 'mirror', ['cmake-data'],
                                                                   'debian'))
    archive_folder(web / 'snapshot' / 'archive' / 'debian-security' / MOMENT, DEBS,
                   'debian-security')
    snapshot = servers.start('files', 'snapshot-order', str(web / 'snapshot'))
    said, result = gather(lock, cache, {'BUILD_ROOT_DEBS': str(folder),
                                              'BUILD_ROOT_SNAPSHOT': snapshot + '/'},
                          mirror, mirror + '/security')
    assert said == []
    assert_kept(cache, result)
    # Each file came from the first that had it: the folder's cmake-data was
    # copied into the cache, and libc6 came from the snapshot archive.
    assert sorted(os.listdir(cache)) == sorted(pinned_of(n).sha256 for n in DEBS)


@pytest.mark.parametrize('where', ['cache', 'folder', 'bundle', 'mirror', 'snapshot'])
def test_a_changed_file_is_named_and_never_kept(tmp_path, servers, where):
    """libc6 is changed in one source; the snapshot archive after it has the
    right file (unless it is the one changed: then no source has it)."""
    lock = lock_with_files(tmp_path)
    cache = tmp_path / 'cache'
    cache.mkdir()
    libc6 = deb_name('libc6', *DEBS['libc6'][:2])
    pool_leaf = 'libc6_2.36-9+deb12u15_amd64.deb'
    changed = DEBS['libc6'][3][:-1] + b'X'
    for of in ('debian', 'debian-security'):
        archive_folder(tmp_path / 'snapshot' / 'archive' / of / MOMENT, DEBS, of,
                       changed=['libc6'] if where == 'snapshot' else [])
    environ = {'BUILD_ROOT_SNAPSHOT': servers.start('files', f'snapshot-{where}',
                                                    str(tmp_path / 'snapshot'))}
    mirror = security = None
    kept = cache / pinned_of('libc6').sha256
    if where == 'cache':
        kept.write_bytes(changed)
        expect = f'{libc6} in the cache ({kept}) has SHA-256 '
    elif where == 'folder':
        (tmp_path / 'folder').mkdir()
        (tmp_path / 'folder' / pool_leaf).write_bytes(changed)
        environ['BUILD_ROOT_DEBS'] = str(tmp_path / 'folder')
        expect = f'{libc6} from BUILD_ROOT_DEBS ({tmp_path / "folder" / pool_leaf}) has SHA-256 '
    elif where == 'bundle':
        (tmp_path / 'changed').write_bytes(changed)
        with tarfile.open(tmp_path / 'bundle.tar', 'w') as tar:
            tar.add(tmp_path / 'changed', 'debs/' + pool_leaf)
        environ['BUILD_ROOT_DEBS'] = str(tmp_path / 'bundle.tar')
        expect = (f'{libc6} from the bundle BUILD_ROOT_DEBS ({tmp_path / "bundle.tar"}:'
                  f' debs/{pool_leaf}) has SHA-256 ')
    elif where == 'mirror':
        mirror = servers.start('files', 'changed-mirror', archive_folder(
            tmp_path / 'mirror', DEBS, 'debian'))
        security = servers.start('files', 'changed-security', archive_folder(
            tmp_path / 'security', DEBS, 'debian-security', changed=['libc6']))
        expect = f'{libc6} from {security}/{pinned_of("libc6").pool_path} has SHA-256 '
    else:
        expect = (f'{libc6} from {environ["BUILD_ROOT_SNAPSHOT"]}/archive/debian-security/'
                  f'{MOMENT}/{pinned_of("libc6").pool_path} has SHA-256 ')
    said = []
    try:
        result = fetch.gather(lock, str(cache), after_cache(MOMENT, environ, mirror, security),
                              said.append)
    except ChainError as error:
        assert where == 'snapshot'
        assert 'No source has the file that pinned.lock pins for 1 of its packages' in str(error)
        assert f'the snapshot archive ({environ["BUILD_ROOT_SNAPSHOT"]}): it has SHA-256' in str(error)
        result = None
    assert len(said) == 1 and said[0].startswith(expect), said
    assert said[0].endswith(f', not the lock\'s {pinned_of("libc6").sha256}: '
                            + ('removed, not used.' if where == 'cache' else 'not used.'))
    if result is None:
        assert not kept.exists()
    else:
        # The right file took its place, from the next source.
        assert_kept(cache, result)


def test_a_size_past_the_locks_is_not_read_on(tmp_path):
    pinned = pinned_of('libc6')
    data = DEBS['libc6'][3] * 100
    why = fetch.copy_checked(io.BytesIO(data), pinned, str(tmp_path / 'part'))
    assert why == f'has {pinned.size + 1} bytes, not the lock\'s {pinned.size}'
    assert (tmp_path / 'part').stat().st_size == pinned.size + 1


def test_a_download_past_its_time_is_given_up_naming_the_time_allowed(tmp_path, monkeypatch):
    """A file may take TIMEOUT plus a second for each MIN_RATE bytes; here
    each read takes a minute on the clock."""
    clock = iter(range(5000, 10 ** 6, 60))
    monkeypatch.setattr(fetch.time, 'monotonic', lambda: next(clock))
    pinned = pinned_of('cmake-data')
    stream = io.BufferedReader(io.BytesIO(DEBS['cmake-data'][3]), buffer_size=1)
    monkeypatch.setattr(fetch, 'CHUNK', 100)
    with pytest.raises(fetch.Missing, match=r'^it took longer than 30 s$'):
        fetch.copy_checked(stream, pinned, str(tmp_path / 'part'))


def test_no_source_has_it_names_each_place_and_the_moment(tmp_path, servers):
    lock = lock_with_files(tmp_path, ['libc6', 'cmake-data'])
    cache = tmp_path / 'cache'
    folder = tmp_path / 'folder'
    folder.mkdir()
    mirror = servers.start('files', 'empty-mirror', str(folder))
    with pytest.raises(ChainError) as error:
        gather(lock, cache, {'BUILD_ROOT_DEBS': str(folder)}, mirror, None)
    lines = str(error.value).splitlines()
    c, lc = pinned_of('cmake-data'), pinned_of('libc6')
    assert lines == [
        f'No source has the file that pinned.lock pins for 2 of its packages (its versions were'
        f' current at {MOMENT}):',
        f'  cmake-data 3.25.1-1 (all), sha256:{c.sha256}, debian {c.pool_path}; asked:',
        f'    the cache ({cache}): not there',
        f'    BUILD_ROOT_DEBS ({folder}): no such file',
        f'    the mirror ({mirror}): {mirror}/{c.pool_path}: HTTP 404',
        f'  libc6 2.36-9+deb12u15 (amd64), sha256:{lc.sha256}, debian-security {lc.pool_path};'
        ' asked:',
        f'    the cache ({cache}): not there',
        f'    BUILD_ROOT_DEBS ({folder}): no such file',
        f'    the mirror ({mirror}): no address for the debian-security archive',
        'Set BUILD_ROOT_SNAPSHOT to the base address of Debian\'s snapshot archive (or one laid'
        f' out as it is), which keeps every file at the moment {MOMENT}; or BUILD_ROOT_DEBS to a'
        ' folder of these .debs or to a bundle that "tools/build-root export" wrote.']
    assert os.listdir(cache) == []


def test_an_unreachable_archive_is_named(tmp_path):
    lock = lock_with_files(tmp_path, ['cmake-data'])
    with pytest.raises(ChainError) as error:
        gather(lock, tmp_path / 'cache', {'BUILD_ROOT_SNAPSHOT': 'http://127.0.0.1:9'})
    lines = str(error.value).splitlines()
    assert (f'    the snapshot archive (http://127.0.0.1:9): http://127.0.0.1:9/archive/debian/'
            f'{MOMENT}/{pinned_of("cmake-data").pool_path}: [Errno 111] Connection refused'
            in lines)
    assert lines[-1] == ('No snapshot archive could be reached: 127.0.0.1:9 ([Errno 111]'
                         ' Connection refused). Set BUILD_ROOT_DEBS to the bundle of this lock that'
                         ' "tools/build-root export" wrote (or a folder of these .debs), or'
                         f' BUILD_ROOT_SNAPSHOT to a snapshot archive that keeps the moment {MOMENT}.')


def test_a_bundle_that_is_not_one_is_named(tmp_path):
    (tmp_path / 'bundle').write_bytes(b'not a tar')
    with pytest.raises(ChainError, match=r'^BUILD_ROOT_DEBS: .*/bundle is neither a folder nor a'
                       r' bundle that "tools/build-root export" wrote'):
        after_cache(MOMENT, {'BUILD_ROOT_DEBS': str(tmp_path / 'bundle')})


@pytest.fixture(scope='module')
def keys():
    yield from throw_away_keys()


def signed_mirror(tmp_path, servers, keys, monkeypatch, name, changed=()):
    """A mirror and its security archive on 127.0.0.1 with DEBS in their pools
    and in their indices (those in CHANGED listed with other bytes), signed by
    a key that the keyrings, patched, trust; the settings name them."""
    monkeypatch.setattr(archive, 'KEYRINGS', (keys['debian'].keyring,))
    web = tmp_path / 'signed'
    for of, suite in (('debian', 'bookworm'), ('debian-security', 'bookworm-security')):
        archive_folder(web / of, DEBS, of)
        write_suite(str(web / of / 'dists'), suite,
                    {(n, v, a): (d + b'X' if n in changed else d, pool_path(n, v, a))
                     for n, (v, a, archive, d) in DEBS.items() if archive == of},
                    keys['debian'])
    base = servers.start('files', name, str(web))
    monkeypatch.setenv('BUILD_ROOT_MIRROR', f'{base}/debian')
    monkeypatch.setenv('BUILD_ROOT_SECURITY_MIRROR', f'{base}/debian-security')
    monkeypatch.setenv('BUILD_ROOT_CACHE', str(tmp_path / 'cache'))


@pytest.mark.needs('gpg')
def test_export_writes_a_bundle_that_is_a_source_offline(tmp_path, servers, keys, monkeypatch):
    lock = lock_with_files(tmp_path)
    signed_mirror(tmp_path, servers, keys, monkeypatch, 'export-mirror')
    bundle = tmp_path / 'bundle.tar'
    export(lock, bundle)
    with tarfile.open(bundle) as tar:
        members = tar.getmembers()
        names = [m.name for m in members]
        # The lock, the .debs, and a signed Release and its index of each archive.
        assert names[:1 + len(DEBS)] == ['build-root.lock'] + sorted(
            'debs/' + os.path.basename(pinned_of(n).pool_path) for n in DEBS)
        assert [n.split('/')[0] for n in names[1 + len(DEBS):]] == ['releases'] * 2 + ['sha256'] * 2
        assert {(m.uid, m.gid, m.mtime, m.mode) for m in members} == {(0, 0, 0, 0o644)}
        assert tar.extractfile('build-root.lock').read() == lock.data
    first = bundle.read_bytes()
    export(lock, bundle)
    assert bundle.read_bytes() == first
    # From the bundle alone, into an empty cache, with no archive to ask.
    for setting in ('BUILD_ROOT_MIRROR', 'BUILD_ROOT_SECURITY_MIRROR'):
        monkeypatch.setenv(setting, 'http://127.0.0.1:9')
    monkeypatch.setenv('BUILD_ROOT_CACHE', str(tmp_path / 'other-cache'))
    monkeypatch.setenv('BUILD_ROOT_DEBS', str(bundle))
    assert_kept(tmp_path / 'other-cache' / 'sha256', checked_files(lock))


@pytest.mark.needs('gpg')
def test_a_file_that_debian_lists_otherwise_is_refused_naming_its_source(
        tmp_path, servers, keys, monkeypatch):
    """The lock and a bundle agree on cmake-data; Debian's signed index does not."""
    lock = lock_with_files(tmp_path)
    signed_mirror(tmp_path, servers, keys, monkeypatch, 'contradicting-mirror', ['cmake-data'])
    bundle = tmp_path / 'bundle.tar'
    with tarfile.open(bundle, 'w') as tar:
        for name in DEBS:
            (tmp_path / name).write_bytes(DEBS[name][3])
            tar.add(tmp_path / name, 'debs/' + os.path.basename(pinned_of(name).pool_path))
    monkeypatch.setenv('BUILD_ROOT_DEBS', str(bundle))
    with pytest.raises(ChainError) as error:
        checked_files(lock)
    assert error.value.status == 1
    lines = str(error.value).splitlines()
    assert lines[0] == ('Debian\'s signed indices list another file for 1 of the packages that'
                        ' pinned.lock pins; nothing of them is used:')
    assert lines[1] == (f'  cmake-data 3.25.1-1 (all), sha256:{pinned_of("cmake-data").sha256}'
                        f' from the bundle BUILD_ROOT_DEBS ({bundle}:'
                        ' debs/cmake-data_3.25.1-1_all.deb)')
    assert lines[2].endswith('/dists/bookworm/InRelease lists it as sha256:' + hashlib.sha256(
        DEBS['cmake-data'][3] + b'X').hexdigest() + ' 11001 ' + pinned_of('cmake-data').pool_path)


def test_a_lock_cannot_remove_a_file_that_another_lock_pins(tmp_path):
    """Two locks pin other bytes for one package's name and version: the
    cache keeps both, each by its content."""
    cache = tmp_path / 'cache'
    first = lock_with_files(tmp_path, ['cmake-data'])
    other = DEBS['cmake-data'][3].replace(b'cmake', b'CMAKE')
    for folder, data in (('a', DEBS['cmake-data'][3]), ('b', other)):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / 'cmake-data_3.25.1-1_all.deb').write_bytes(data)
    said, result = gather(first, cache, {'BUILD_ROOT_DEBS': str(tmp_path / 'a')})
    path = tmp_path / 'other.lock'
    path.write_text(first.data.decode().replace(pinned_of('cmake-data').sha256,
                                                hashlib.sha256(other).hexdigest()))
    second = Lock(str(path), 'other.lock')
    said2, result2 = gather(second, cache, {'BUILD_ROOT_DEBS': str(tmp_path / 'b')})
    assert said == said2 == []
    assert open(result['cmake-data'], 'rb').read() == DEBS['cmake-data'][3]
    assert open(result2['cmake-data'], 'rb').read() == other


def test_export_of_an_older_lock_is_refused(tmp_path):
    path = tmp_path / 'old.lock'
    path.write_text('suite: bookworm\narchitecture: amd64\npackage: a1 1 all\n')
    with pytest.raises(ChainError, match='pins no files\' hashes'):
        make.export(Lock(str(path), 'old.lock'), str(tmp_path / 'bundle'), declared.read({}),
                    sources.Mirrors())


@pytest.mark.parametrize('failures, found', [
    pytest.param([urllib.error.URLError('Temporary failure in name resolution')], True,
                 id='a name that did not resolve, once: tried again'),
    pytest.param([urllib.error.HTTPError('u', 503, 'busy', {}, None)] * 2, True,
                 id="a server's 503, twice: tried again"),
    pytest.param([urllib.error.HTTPError('u', 404, 'no', {}, None)], False,
                 id='a 404: final at once'),
])
def test_a_failure_that_may_pass_is_tried_again(monkeypatch, failures, found):
    answers = list(failures)
    calls = []

    def urlopen(url, timeout):
        calls.append(url)
        if answers:
            raise answers.pop(0)
        return io.BytesIO(b'the file')
    monkeypatch.setattr(fetch.urllib.request, 'urlopen', urlopen)
    monkeypatch.setattr(fetch.time, 'sleep', lambda seconds: None)
    web = fetch.Web('the mirror', {'debian': 'http://mirror.invalid/debian'})
    if found:
        stream, _ = web.open('cmake-data', '3.25.1-1', 'all', pinned_of('cmake-data'))
        assert stream.read() == b'the file'
        assert len(calls) == len(failures) + 1
    else:
        with pytest.raises(fetch.Missing, match='HTTP 404'):
            web.open('cmake-data', '3.25.1-1', 'all', pinned_of('cmake-data'))
        assert len(calls) == 1


ARM64_INDEX = '''Package: cmake
Version: {cmake_version}
Architecture: arm64
Filename: pool/main/c/cmake/cmake_{cmake_version}_arm64.deb
Size: 5000000
SHA256: {cmake}

Package: cmake-data
Version: 3.25.1-1
Architecture: all
Filename: pool/main/c/cmake/cmake-data_3.25.1-1_all.deb
Size: 2026484
SHA256: {data}
'''


# What Debian's arm64 index has of cmake | what update pins, or the message.
@pytest.mark.parametrize('cmake_version, expected', [
    ('3.25.1-1', None),
    ('3.25.1-1+b1', "Debian's arm64 indices lack cmake 3.25.1-1 (arm64): the lock pins amd64"
     ' and arm64 at the same versions, so it is not written.'),
], ids=['the same version', 'another version'])
def test_update_pins_each_architecture_at_the_same_versions(tmp_path, cmake_version, expected):
    sums = {key: hashlib.sha256(key.encode()).hexdigest() for key in ('cmake', 'data')}
    amd64 = ARM64_INDEX.replace('arm64', 'amd64').format(cmake_version='3.25.1-1', **sums)
    for arch, text in (('amd64', amd64), ('arm64', ARM64_INDEX.format(
            cmake_version=cmake_version, **sums))):
        (tmp_path / f'm_debian_dists_bookworm_main_binary-{arch}_Packages').write_text(text)
    installed = {'cmake': ('3.25.1-1', 'amd64'), 'cmake-data': ('3.25.1-1', 'all')}
    if expected:
        with pytest.raises(ChainError, match=re.escape(expected)):
            sources.pinned_roots(str(tmp_path), installed, ['amd64', 'arm64'])
        return
    roots = sources.pinned_roots(str(tmp_path), installed, ['amd64', 'arm64'])
    assert list(roots) == ['amd64', 'arm64']
    assert roots['arm64'][0] == {'cmake': ('3.25.1-1', 'arm64'), 'cmake-data': ('3.25.1-1', 'all')}
    assert roots['arm64'][1]['cmake'].pool_path == 'pool/main/c/cmake/cmake_3.25.1-1_arm64.deb'
    assert roots['arm64'][1]['cmake-data'] == roots['amd64'][1]['cmake-data']
    # What update writes from them reads back, each architecture its own root.
    write_roots(str(tmp_path / 'lock'), 'bookworm', ['cmake'], roots, '20261219T151652Z')
    for arch in ('amd64', 'arm64'):
        lock = Lock(str(tmp_path / 'lock'), architecture=arch)
        assert (lock.packages, lock.files) == roots[arch]
