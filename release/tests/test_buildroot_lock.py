"""The lock file: every mistake named by its line (through tools/build-root
itself, with its status), the project's own lock read, and a written lock
read back the same."""

import os
import subprocess

import pytest

from buildroot_fixtures import LOCK, TOOL
from notice_release.buildroot.lock import Lock, write_lock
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


def test_the_project_lock_reads(tmp_path):
    lock = Lock(LOCK)
    assert lock.name == LOCK
    assert (lock.suite, lock.architecture) == ('bookworm', 'amd64')
    assert lock.include == ['g++-mingw-w64-i686-posix', 'binutils-mingw-w64-i686',
                            'mingw-w64-i686-dev', 'cmake', 'ninja-build']
    assert len(lock.packages) == sum(line.startswith('package: ') for line in lock_lines())
    assert lock.packages['cmake-data'] == ('3.25.1-1', 'all')
    assert lock.packages['bsdutils'] == ('1:2.38.1-5+deb12u4', 'amd64')


def test_comments_and_blank_lines_are_skipped(tmp_path):
    path = tmp_path / 'lock'
    path.write_text('# a comment\n\nsuite: bookworm # the suite\n  architecture: amd64  \n'
                    'package: a1 1.0 amd64#note\n')
    lock = Lock(str(path))
    assert (lock.suite, lock.architecture, lock.packages) == \
        ('bookworm', 'amd64', {'a1': ('1.0', 'amd64')})


def test_the_written_lock_is_the_project_lock(tmp_path):
    """The project's lock was written by update: writing what it holds gives its bytes."""
    lock = Lock(LOCK)
    path = tmp_path / 'written.lock'
    write_lock(str(path), lock.suite, lock.architecture, lock.include, lock.packages, lock.files,
               lock.snapshot)
    assert path.read_bytes() == lock.data
    assert os.listdir(tmp_path) == ['written.lock']


def test_a_written_lock_reads_back(tmp_path):
    packages = {'zlib1g': ('1:1.2.13.dfsg-1', 'arm64'), 'a-b': ('2.0~rc1+b1', 'all')}
    path = tmp_path / 'lock'
    path.write_text('old')
    write_lock(str(path), 'trixie', 'arm64', ['a-b'], packages)
    lock = Lock(str(path))
    assert (lock.suite, lock.architecture, lock.include, lock.packages) == \
        ('trixie', 'arm64', ['a-b'], packages)
    assert path.read_text().splitlines()[-2:] == ['package: a-b 2.0~rc1+b1 all',
                                                  'package: zlib1g 1:1.2.13.dfsg-1 arm64']
