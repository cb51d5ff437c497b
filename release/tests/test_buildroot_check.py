"""The root's check against a small synthetic root: each kind of change that
the check must find in dpkg's status, the packages' files and the tree
record, and how paths in the root are resolved."""

import os

import pytest

from buildroot_fixtures import lock_text, make_synthetic_root, write
from notice_release.buildroot import check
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


def test_a_pristine_root_checks(root, lock):
    assert check.problems_of(root, lock) == []


# Each edit: the file it changes | how | what the check must say about it.
@pytest.mark.parametrize('path, edit, message', [
    ('var/lib/dpkg/status', replace(b'Version: 1.0-1', b'Version: 1.0-9'),
     'tool is 1.0-9 amd64, the lock says 1.0-1 amd64'),
    ('var/lib/dpkg/status', replace(b'Architecture: all', b'Architecture: amd64'),
     'base is 2.0 amd64, the lock says 2.0 all'),
    ('var/lib/dpkg/status', replace(b'Status: install ok installed\nVersion: 2.0',
                                    b'Status: install ok half-configured\nVersion: 2.0'),
     'base is "install ok half-configured"'),
    ('var/lib/dpkg/status', append(b'\nPackage: extra\nStatus: install ok installed\n'
                                   b'Version: 3\nArchitecture: all\n'),
     'extra 3 is not in the lock'),
    ('var/lib/dpkg/status', replace(b'Package: base', b'Package: based'),
     'base is not installed'),
    ('var/lib/dpkg/status', os.unlink, 'its dpkg status cannot be read'),
    ('usr/bin/tool', append(b'x'), '/usr/bin/tool of tool is changed'),
    ('usr/bin/tool-old', append(b'x'), '/bin/tool-old of tool is changed'),
    ('usr/share/base/data', os.unlink, '/usr/share/base/data of base is missing'),
    ('etc/tool.conf', append(b'#'), '/etc/tool.conf of tool is changed'),
    ('etc/ld.so.preload', append(b''), '/etc/ld.so.preload was added'),
    ('etc/passwd', append(b'x:x:0:0::/:/bin/sh\n'), '/etc/passwd is changed'),
    ('etc/passwd', os.unlink, '/etc/passwd is missing'),
    ('bin', lambda path: (os.unlink(path), os.symlink('usr/sbin', path)),
     '/bin is changed (link to usr/bin, now link to usr/sbin)'),
    (check.TREE_RECORD, os.unlink, 'it has no record of its files'),
], ids=['version changed in status', 'architecture changed in status',
        'package not fully installed', 'package the lock lacks', 'locked package not installed',
        'no dpkg status', 'changed file', 'changed file through the /bin link',
        'missing file', 'edited conffile', 'added file', 'edited /etc/passwd',
        'removed /etc/passwd', 'changed link', 'no tree record'])
def test_the_check_finds(root, lock, path, edit, message):
    edit(os.path.join(root, path))
    problems = check.problems_of(root, lock)
    assert any(message in problem for problem in problems), problems


def test_a_new_root_is_checked_without_its_record(root, lock):
    """A make checks its new root before it writes the record, by the packages alone."""
    os.unlink(os.path.join(root, check.TREE_RECORD))
    write(os.path.join(root, 'etc/ld.so.preload'), b'')
    assert check.problems_of(root, lock, record=False) == []
    append(b'x')(os.path.join(root, 'usr/bin/tool'))
    assert check.problems_of(root, lock, record=False) == ['/usr/bin/tool of tool is changed']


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
