"""The lock file: every mistake named by its line (through tools/build-root
itself, with its status), the project's own lock read, a lock of the form
written before it pinned more than one architecture read as it was, each
architecture's root chosen, and a written lock read back the same."""

import os
import re
import subprocess

import pytest

from buildroot_fixtures import write_lock
from wholerun import LOCK, TOOL
from notice_release import settings
from notice_release.buildroot import lock as lock_module
from notice_release.buildroot.lock import Lock, write_roots
from notice_release.errors import ChainError


def lock_lines():
    with open(LOCK) as f:
        return f.read().splitlines()


# Bad lines, each put in place of the project lock's second package line: the line | the message.
@pytest.mark.parametrize('line, message', [
    ('package cmake 3.25.1-1 amd64', 'expected "key: value"'),
    ('package: cmake 3.25.1-1', '"package:" takes a name, a version and an architecture'),
    ('package: cmake 3.25.1-1 i386', '"i386" is neither "all" nor the lock\'s architecture'),
    ('package: Cmake 3.25.1-1 amd64', '"Cmake" is not a package name'),
    ('package: cmake three amd64', '"three" is not a Debian version'),
    ('package: base-files 12.4 amd64', 'a second "package:" line for base-files'),
    ('suite: trixie', 'a second "suite:" line'),
    ('colour: blue', 'unknown key "colour"'),
], ids=['no colon', 'package without architecture', 'foreign architecture',
        'capital in a name', 'not a version', 'package twice', 'suite twice', 'unknown key'])
def test_make_names_the_bad_line(tmp_path, line, message):
    lines = lock_lines()
    number = [i for i, text in enumerate(lines, 1) if text.startswith('package: ')][1]
    lines[number - 1] = line
    bad = tmp_path / 'bad.lock'
    bad.write_text('\n'.join(lines) + '\n')
    done = subprocess.run([TOOL, 'make', '--lock', str(bad), '--name', 'bad.lock'],
                          env=dict(os.environ, BUILD_ROOT_CACHE=str(tmp_path / 'cache')),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert done.returncode == 2, done.stderr
    assert f'bad.lock:{number}: {message}' in done.stderr
    # The lock is read before anything else is done.
    assert not (tmp_path / 'cache').exists()


# Whole-lock mistakes: the text | the message.
@pytest.mark.parametrize('text, message', [
    ('architecture: amd64\npackage: a1 1 amd64\n', 'L: the lock has no "suite:" line.'),
    ('suite: bookworm\npackage: a1 1 all\n',
     'L:2: "all" is neither "all" nor the lock\'s architecture'),
    ('suite: bookworm\narchitecture: amd64\n', 'L: the lock has no "package:" line.'),
    ('suite: bookworm\narchitecture: amd64\ninclude: b1\npackage: a1 1 amd64\n',
     'L: "b1" is included but has no "package:" line.'),
    ('suite: bookworm\narchitecture: amd64\ninclude: B1\n', 'L:3: "B1" is not a package name'),
    ('suite: bookworm trixie\n', 'L:1: "suite:" takes one name'),
    ('suite: bookworm\narchitecture: amd64\npackage: a1 1 amd64\npackage: a2 2 amd64 x\n',
     'L:4: "package:" takes a name, a version and an architecture'),
    (b'suite: b\xe4\n', 'L: the lock is not UTF-8 text.'),
], ids=['no suite', 'package before the architecture', 'no package', 'included, not locked',
        'bad included name', 'two suites on a line', 'package with four words', 'not UTF-8'])
def test_whole_lock_mistakes(tmp_path, text, message):
    path = tmp_path / 'lock'
    (path.write_bytes if isinstance(text, bytes) else path.write_text)(text)
    with pytest.raises(ChainError) as error:
        Lock(str(path), 'L')
    assert message in str(error.value)


def test_an_unreadable_lock_is_named(tmp_path):
    with pytest.raises(ChainError, match=r'^Cannot read the lock L: No such file or directory\.$'):
        Lock(str(tmp_path / 'none'), 'L')


@pytest.mark.parametrize('architecture', ['amd64', 'arm64'])
def test_the_project_lock_reads(architecture):
    lock = Lock(LOCK, architecture=architecture)
    assert lock.name == LOCK
    assert (lock.suite, lock.architectures, lock.architecture) == \
        ('bookworm', ['amd64', 'arm64'], architecture)
    assert lock.include == ['g++-mingw-w64-i686-posix', 'binutils-mingw-w64-i686',
                            'mingw-w64-i686-dev', 'cmake', 'ninja-build']
    lines = [line.split() for line in lock_lines() if line.startswith('package: ')]
    assert len(lock.packages) == len(lock.files) == \
        sum(words[3] in ('all', architecture) for words in lines)
    assert lock.packages['cmake-data'] == ('3.25.1-1', 'all')
    assert lock.packages['bsdutils'] == ('1:2.38.1-5+deb12u4', architecture)
    assert lock.files['bsdutils'].pool_path.endswith(f'_{architecture}.deb')
    assert lock.root_name == f'{lock.sha256}-{architecture}'


# A lock as the chain wrote them before a second architecture, word for word
# (its packages made up: it is read, never fetched).
ONE_ARCHITECTURE = """\
# The build root that releases are built in: every package of it, at its exact
# version. Written by "tools/build-root update"; a change here changes the
# bytes of the releases made after it.
suite: bookworm
architecture: amd64
# When these versions were current: where the snapshot archive has them.
snapshot: 20240101T000000Z
# What the build needs; the rest are the essential set and dependencies.
include: tool
# Each package's file: its SHA-256, size, archive and path in its pool.
package: data 2 all sha256:%s 700 debian pool/main/d/data/data_2_all.deb
package: tool 1.0-1 amd64 sha256:%s 900 debian-security pool/updates/main/t/tool/tool_1.0-1_amd64.deb
""" % ('1' * 64, '2' * 64)


def test_a_lock_of_one_architecture_keeps_working(tmp_path, monkeypatch):
    """The lock that releases were made with before a second architecture: read
    as it was on its architecture (its root as the cache names roots now),
    written back to its very bytes, and refused for another."""
    path = tmp_path / 'one-architecture.lock'
    path.write_text(ONE_ARCHITECTURE)
    monkeypatch.setattr(lock_module, 'machine_architecture', lambda: 'amd64')
    lock = Lock(str(path))
    assert (lock.architectures, lock.architecture, len(lock.packages), len(lock.files)) == \
        (['amd64'], 'amd64', 2, 2)
    assert lock.root_name == f'{lock.sha256}-amd64'
    written = tmp_path / 'written.lock'
    write_lock(str(written), lock.suite, lock.architecture, lock.include, lock.packages,
               lock.files, lock.snapshot)
    assert written.read_bytes() == lock.data
    monkeypatch.setattr(lock_module, 'machine_architecture', lambda: 'arm64')
    with pytest.raises(ChainError, match='pins the build root for amd64 alone, and this'
                       ' machine is arm64: nothing was fetched'):
        Lock(str(path))


TWO = ('suite: bookworm\narchitectures: amd64 arm64\ninclude: tool\n'
       'package: tool 1.0-1 amd64\npackage: tool 1.0-1 arm64\npackage: data 2 all\n')


# A lock of two architectures, read for each: the text | the architecture | what it is or says.
@pytest.mark.parametrize('text, architecture, expected', [
    (TWO, 'amd64', {'tool': ('1.0-1', 'amd64'), 'data': ('2', 'all')}),
    (TWO, 'arm64', {'tool': ('1.0-1', 'arm64'), 'data': ('2', 'all')}),
    (TWO, 'riscv64', 'L pins the build root for amd64 and arm64 alone, and the root of riscv64'
     ' is asked for: nothing was fetched. To run its amd64 root here, install Debian\'s'
     ' qemu-user-static and binfmt-support'),
    (TWO.replace('package: tool 1.0-1 arm64\n', ''), 'amd64',
     'L: tool has no "package:" line for arm64: each architecture\'s root has every package.'),
    (TWO.replace('tool 1.0-1 arm64', 'tool 1.0-1+b1 arm64'), 'amd64',
     'L: tool is 1.0-1 for amd64, 1.0-1+b1 for arm64: each architecture\'s root has the same'
     ' versions.'),
    (TWO + 'package: data 2 amd64\n', 'amd64', 'L:7: a second "package:" line for data'),
    (TWO + 'package: tool 1.0-1 all\n', 'amd64', 'L:7: a second "package:" line for tool'),
    (TWO + 'package: tool 1.0-1 arm64\n', 'amd64', 'L:7: a second "package:" line for tool (arm64)'),
    (TWO + 'package: xy 1 i386\n', 'amd64', 'L:7: "i386" is neither "all" nor the lock\'s'),
    (TWO.replace('amd64 arm64', 'amd64 amd64'), 'amd64', 'L:2: an architecture named twice'),
    (TWO.replace('amd64 arm64', 'amd64 all'), 'amd64', 'L:2: "architectures:" takes the names'),
    ('architecture: amd64\n' + TWO, 'amd64', 'L:3: a second "architecture:" line'),
    (TWO.replace('architectures: amd64 arm64', 'architecture: amd64 arm64'), 'amd64',
     'L:2: "architecture:" takes one name'),
], ids=['amd64', 'arm64', 'neither', 'one architecture lacks a package', 'another version',
        'all and per architecture', 'per architecture and all', 'a line twice',
        'a third architecture', 'named twice', '"all" as a root', 'both forms',
        'two on the one-architecture line'])
def test_a_lock_of_two_architectures(tmp_path, text, architecture, expected):
    path = tmp_path / 'lock'
    path.write_text(text)
    if isinstance(expected, str):
        with pytest.raises(ChainError) as error:
            Lock(str(path), 'L', architecture)
        assert expected in str(error.value)
    else:
        lock = Lock(str(path), 'L', architecture)
        assert (lock.architectures, lock.architecture, lock.packages) == \
            (['amd64', 'arm64'], architecture, expected)


# BUILD_ROOT_ARCHITECTURE | this machine's | the architecture chosen, or the message.
@pytest.mark.parametrize('setting, machine, expected', [
    (None, 'amd64', 'amd64'),
    (None, 'arm64', 'arm64'),
    ('arm64', 'amd64', 'arm64'),
    ('amd64', 'arm64', 'amd64'),
    (None, 's390x', 'this machine is s390x: nothing was fetched'),
    ('s390x', 'amd64', 'BUILD_ROOT_ARCHITECTURE chooses s390x: nothing was fetched'),
    ('../amd64', 'amd64', 'BUILD_ROOT_ARCHITECTURE="../amd64" is not an architecture\'s name'),
], ids=['amd64 machine', 'arm64 machine', 'arm64 chosen', 'amd64 chosen', 'neither machine',
        'neither chosen', 'not a name'])
def test_the_root_of_the_machines_architecture_or_the_chosen_one(tmp_path, monkeypatch, setting,
                                                                   machine, expected):
    path = tmp_path / 'lock'
    path.write_text(TWO)
    monkeypatch.setattr(lock_module, 'machine_architecture', lambda: machine)
    chosen = settings.read({lock_module.ARCHITECTURE_SETTING: setting or ''},
                           settings.CHECK).build_root_architecture
    if expected in ('amd64', 'arm64'):
        assert Lock(str(path), setting=chosen).architecture == expected
    else:
        with pytest.raises(ChainError, match=re.escape(expected)):
            Lock(str(path), setting=chosen)


def test_the_refusal_comes_before_anything_is_fetched(tmp_path):
    """tools/build-root on a machine whose architecture the lock lacks ends 2
    at once: no cache, no mirror asked."""
    done = subprocess.run([TOOL, 'make'], env=dict(os.environ, BUILD_ROOT_ARCHITECTURE='riscv64',
                                                   BUILD_ROOT_CACHE=str(tmp_path / 'cache'),
                                                   BUILD_ROOT_MIRROR='http://127.0.0.1:1/debian'),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert done.returncode == 2
    assert 'pins the build root for amd64 and arm64 alone, and BUILD_ROOT_ARCHITECTURE chooses' \
        ' riscv64: nothing was fetched' in done.stderr
    assert not (tmp_path / 'cache').exists()


def test_comments_and_blank_lines_are_skipped(tmp_path):
    path = tmp_path / 'lock'
    path.write_text('# a comment\n\nsuite: bookworm # the suite\n  architecture: amd64  \n'
                    'package: a1 1.0 amd64#note\n')
    lock = Lock(str(path))
    assert (lock.suite, lock.architecture, lock.packages) == \
        ('bookworm', 'amd64', {'a1': ('1.0', 'amd64')})


def test_the_written_lock_is_the_project_lock(tmp_path):
    """The project's lock was written by update: writing what it holds gives its bytes."""
    locks = {a: Lock(LOCK, architecture=a) for a in ('amd64', 'arm64')}
    roots = {a: (lock.packages, lock.files) for a, lock in locks.items()}
    lock = locks['amd64']
    path = tmp_path / 'written.lock'
    write_roots(str(path), lock.suite, lock.include, roots, lock.snapshot)
    assert path.read_bytes() == lock.data
    assert os.listdir(tmp_path) == ['written.lock']


def test_a_written_lock_reads_back(tmp_path):
    packages = {'zlib1g': ('1:1.2.13.dfsg-1', 'arm64'), 'a-b': ('2.0~rc1+b1', 'all')}
    path = tmp_path / 'lock'
    path.write_text('old')
    write_lock(str(path), 'trixie', 'arm64', ['a-b'], packages)
    lock = Lock(str(path), architecture='arm64')
    assert (lock.suite, lock.architecture, lock.include, lock.packages) == \
        ('trixie', 'arm64', ['a-b'], packages)
    assert path.read_text().splitlines()[-2:] == ['package: a-b 2.0~rc1+b1 all',
                                                  'package: zlib1g 1:1.2.13.dfsg-1 arm64']


# Roots that a lock cannot hold together: what the arm64 root has in place of
# the amd64 root's | the message.
@pytest.mark.parametrize('arm64, message', [
    ({'tool': ('1.0-2', 'arm64'), 'data': ('2', 'all')},
     'tool is 1.0-1 amd64 in the amd64 root but 1.0-2 arm64 in the arm64 root'),
    ({'tool': ('1.0-1', 'arm64')}, 'data is 2 all in the amd64 root but not there in the arm64'),
    ({'tool': ('1.0-1', 'arm64'), 'data': ('2', 'all'), 'more': ('1', 'arm64')},
     'The arm64 root has other packages than the amd64 root: more.'),
], ids=['another version', 'a package less', 'a package more'])
def test_roots_of_other_versions_are_not_written(tmp_path, arm64, message):
    path = tmp_path / 'lock'
    with pytest.raises(ChainError, match=re.escape(message)):
        write_roots(str(path), 'bookworm', ['tool'],
                    {'amd64': ({'tool': ('1.0-1', 'amd64'), 'data': ('2', 'all')}, None),
                     'arm64': (arm64, None)})
    assert not path.exists()
