"""The root's check against a small synthetic root: each kind of change that
the check must find in dpkg's status, the packages' files and the root's
record (kept outside it), whether a normal check finds it by the stat cache
or only the full one does, and how paths in the root are resolved."""

import json
import os
import shutil

import pytest

from buildroot_fixtures import lock_text, make_synthetic_root, md5, record_path, write
from notice_release import settings as declared
from notice_release.build import beside_the_check
from notice_release.buildroot import check, make
from notice_release.buildroot.lock import Lock


@pytest.fixture
def root(tmp_path):
    return make_synthetic_root(str(tmp_path / 'root'))


@pytest.fixture
def lock(tmp_path):
    path = tmp_path / 'root.lock'
    path.write_text(lock_text())
    return Lock(str(path))


def append(data):
    def edit(path):
        with open(path, 'ab') as f:
            f.write(data)
    return edit


def replace(old, new):
    def edit(path):
        with open(path, 'rb') as f:
            text = f.read()
        assert old in text
        with open(path, 'wb') as f:
            f.write(text.replace(old, new))
    return edit


def same_size_and_time(old, new):
    """Replaces OLD by NEW (of its length) and puts the file's times back, as a
    maker who wants a stat to look unchanged would."""
    assert len(old) == len(new)

    def edit(path):
        info = os.stat(path)
        replace(old, new)(path)
        os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))
    return edit


def with_md5sums_line(path_in_root, listing, data):
    """Changes a package's file together with its line in dpkg's md5sums, so
    that dpkg's own sums agree with it."""
    def edit(path):
        with open(path, 'rb') as f:
            old = f.read()
        with open(path, 'wb') as f:
            f.write(data)
        root = path[:-len(path_in_root)]
        replace(md5(old).encode(), md5(data).encode())(
            os.path.join(root, 'var/lib/dpkg/info', listing))
    return edit


def test_a_pristine_root_checks(root, lock):
    assert check.problems_of(root, lock, record_path(root)) == []
    assert check.problems_of(root, lock, record_path(root), full=False) == []


# Each edit: the file it changes | how | what the check must say about it |
# whether a normal check (the stat cache) finds it too, or only the full one.
@pytest.mark.parametrize('path, edit, message, normal', [
    ('var/lib/dpkg/status', replace(b'Version: 1.0-1', b'Version: 1.0-9'),
     'tool is 1.0-9 amd64, the lock says 1.0-1 amd64', True),
    ('var/lib/dpkg/status', replace(b'Architecture: all', b'Architecture: amd64'),
     'base is 2.0 amd64, the lock says 2.0 all', True),
    ('var/lib/dpkg/status', replace(b'Status: install ok installed\nVersion: 2.0',
                                    b'Status: install ok half-configured\nVersion: 2.0'),
     'base is "install ok half-configured"', True),
    ('var/lib/dpkg/status', append(b'\nPackage: extra\nStatus: install ok installed\n'
                                   b'Version: 3\nArchitecture: all\n'),
     'extra 3 is not in the lock', True),
    ('var/lib/dpkg/status', replace(b'Package: base', b'Package: based'),
     'base is not installed', True),
    ('var/lib/dpkg/status', os.unlink, 'its dpkg status cannot be read', True),
    ('usr/bin/tool', append(b'x'), '/usr/bin/tool of tool is changed', False),
    ('usr/bin/tool', append(b'x'), '/usr/bin/tool is changed', True),
    ('usr/bin/tool-old', append(b'x'), '/bin/tool-old of tool is changed', False),
    ('usr/share/base/data', os.unlink, '/usr/share/base/data of base is missing', False),
    ('usr/share/base/data', os.unlink, '/usr/share/base/data is missing', True),
    ('etc/tool.conf', append(b'#'), '/etc/tool.conf of tool is changed', False),
    ('usr/bin/tool', with_md5sums_line('usr/bin/tool', 'tool:amd64.md5sums', b'#!/bin/sh\nevil\n'),
     '/usr/bin/tool is changed', True),
    ('etc/ld.so.preload', append(b''), '/etc/ld.so.preload was added', True),
    ('etc/passwd', append(b'x:x:0:0::/:/bin/sh\n'), '/etc/passwd is changed', True),
    ('etc/passwd', same_size_and_time(b'root:x:0:0', b'evil:x:0:0'), '/etc/passwd is changed', True),
    ('etc/passwd', lambda path: os.chmod(path, 0o666), '/etc/passwd is changed (file 644', True),
    ('etc/passwd', os.unlink, '/etc/passwd is missing', True),
    ('bin', lambda path: (os.unlink(path), os.symlink('usr/sbin', path)),
     '/bin is changed (link to usr/bin, now link to usr/sbin)', True),
    ('etc', lambda path: os.chmod(path, 0o777), '/etc is changed (folder 755', True),
], ids=['version changed in status', 'architecture changed in status',
        'package not fully installed', 'package the lock lacks', 'locked package not installed',
        'no dpkg status', 'changed file, by md5sums', 'changed file, by the record',
        'changed file through the /bin link', 'missing file, by md5sums', 'missing file, by the record',
        'edited conffile', 'file changed with its md5sums line', 'added file', 'edited /etc/passwd',
        '/etc/passwd with its size and time kept', 'mode changed', 'removed /etc/passwd',
        'changed link', 'folder mode changed'])
def test_the_check_finds(root, lock, path, edit, message, normal):
    edit(os.path.join(root, path))
    for full in (True, False) if normal else (True,):
        problems = check.problems_of(root, lock, record_path(root), full=full)
        assert any(message in problem for problem in problems), (full, problems)


@pytest.mark.parametrize('record', [
    None, 'not json', '{"form": 1}', '{"form": 0, "entries": {}, "stat": {}}', '[]',
], ids=['none', 'not JSON', 'no entries', 'another form', 'not an object'])
def test_a_root_without_a_sound_record_is_not_taken(root, lock, record):
    os.unlink(record_path(root))
    if record is not None:
        write(record_path(root), record.encode())
    for full in (True, False):
        assert check.problems_of(root, lock, record_path(root), full=full) == [
            'it has no record of its files']


def test_the_stat_cache(root, lock, monkeypatch):
    """A normal check hashes only the files whose stat changed, and takes their
    new stat when they are unchanged; the full check hashes every file."""
    hashed = []
    real = check.recorded_sha256
    monkeypatch.setattr(check, 'recorded_sha256', lambda path: hashed.append(path) or real(path))
    assert check.problems_of(root, lock, record_path(root), full=False) == []
    assert hashed == []
    # Touched, and a copy of the root (new inodes): hashed again, found the same,
    # and the record takes the new stat, so the next check hashes nothing.
    os.utime(os.path.join(root, 'etc/passwd'))
    assert check.problems_of(root, lock, record_path(root), full=False) == []
    assert hashed == [os.path.join(root, 'etc/passwd')]
    hashed.clear()
    assert check.problems_of(root, lock, record_path(root), full=False) == []
    assert hashed == []
    assert check.problems_of(root, lock, record_path(root), full=True) == []
    with open(record_path(root)) as f:
        files = sum(1 for entry in json.load(f)['entries'].values() if entry[0] == 'file')
    assert len(hashed) == files > 5


def test_a_new_root_is_checked_without_its_record(root, lock):
    """A make checks its new root before it writes the record, by the packages alone."""
    os.unlink(record_path(root))
    write(os.path.join(root, 'etc/ld.so.preload'), b'')
    assert check.problems_of(root, lock) == []
    append(b'x')(os.path.join(root, 'usr/bin/tool'))
    assert check.problems_of(root, lock) == ['/usr/bin/tool of tool is changed']


def test_info_lines_name_the_lock_and_every_package(root, lock):
    assert check.info_lines(lock, root) == [
        f'build-root: sha256:{lock.sha256} bookworm amd64',
        'package: base 2.0 all',
        'package: tool 1.0-1 amd64',
    ]
# in_root: a path inside the root as the root itself would resolve it.
@pytest.mark.parametrize('links, path, inside', [
    ({}, 'etc/passwd', 'etc/passwd'),
    ({'bin': 'usr/bin'}, '/bin/sh', 'usr/bin/sh'),
    ({'bin': '/usr/bin'}, 'bin/sh', 'usr/bin/sh'),
    ({'usr/bin/cc': '../lib/gcc/cc'}, 'usr/bin/cc', 'usr/lib/gcc/cc'),
    ({'usr/bin/out': '../../../../etc/passwd'}, 'usr/bin/out', 'etc/passwd'),
    ({}, '/../../etc/./passwd', 'etc/passwd'),
    ({'usr/bin/a': 'b', 'usr/bin/b': 'a'}, 'usr/bin/a', None),
], ids=['plain path', 'relative link of merged /usr', 'absolute link',
        'link with ..', 'link that climbs out stays inside', '.. above the root stays inside',
        'loop of links'])
def test_in_root(tmp_path, links, path, inside):
    root = str(tmp_path)
    for link, target in links.items():
        os.makedirs(os.path.dirname(os.path.join(root, link)) or root, exist_ok=True)
        os.symlink(target, os.path.join(root, link))
    assert check.in_root(root, path) == (inside and os.path.join(root, inside))


def test_a_build_meanwhile_counts_only_when_the_root_checks(tmp_path, lock, monkeypatch):
    """The build runs while the cached root's check, which it started, runs
    (build.beside_the_check): its result is kept when the root checks; when it
    does not, the build is told to stop and runs again in the root made anew;
    Root.ensure, with no build, checks and makes alike."""
    monkeypatch.setenv('BUILD_ROOT_CACHE', str(tmp_path / 'cache'))
    made = []

    def make_root(lock, where, record, settings, mirrors):
        made.append(where)
        make_synthetic_root(where)
        os.makedirs(os.path.dirname(record), exist_ok=True)
        shutil.move(record_path(where), record)
    monkeypatch.setattr(make, 'make_root', make_root)
    runs = []

    def meanwhile(path, stop):
        # A build that runs until it is stopped, or for a moment.
        stopped = stop.wait(0.5)
        runs.append((path, stopped))
        return len(runs)
    with make.Root(lock, declared.read(os.environ)) as root:
        assert beside_the_check(root, meanwhile) == (root.path, 1)   # no root yet: made, then run
        assert beside_the_check(root, meanwhile) == (root.path, 2)   # checks: the run meanwhile counts
        append(b'x')(os.path.join(root.path, 'usr/bin/tool'))
        assert beside_the_check(root, meanwhile) == (root.path, 4)   # changed: stopped, made, run again
        assert root.ensure() == root.path                           # checks: kept
        append(b'x')(os.path.join(root.path, 'usr/bin/tool'))
        assert root.ensure() == root.path                           # changed: made again
    assert [stopped for _, stopped in runs] == [False, False, True, False]
    assert len(made) == 3


def test_a_failed_check_stops_the_build_before_it_is_raised(tmp_path, lock, monkeypatch):
    """A check that fails with an error (not a finding) stops the build
    running beside it and waits for it to end before the error goes up, so
    that nothing runs on in a root that was never found sound."""
    monkeypatch.setenv('BUILD_ROOT_CACHE', str(tmp_path / 'cache'))
    ended = []

    def broken(*_, **__):
        raise OSError('the check broke')

    def meanwhile(path, stop):
        ended.append(stop.wait(10))
    with make.Root(lock, declared.read(os.environ)) as root:
        make_synthetic_root(root.path)
        monkeypatch.setattr(check, 'problems_of', broken)
        with pytest.raises(OSError, match='the check broke'):
            beside_the_check(root, meanwhile)
    assert ended == [True]
