"""The pinned build root (tools/build-root), in whole runs, for what only a
real root shows: a build in the shared cached root equals the host
toolchain's; the root's info; edits of a real root (its dpkg status, a
package's file, a file of no package) are found, and a changed root is made
again by an ordinary user, whose new root builds the same bytes; a version
that the mirror lacks, in a lock of the older kind, ends the make naming it
and leaves no root. What needs no real root (each line of the lock, mirror
discovery, the bwrap line, each kind of edit against a small synthetic root)
is in test_buildroot_*.py.

The host's build is compared only where the host's toolchain is the lock's
(skipped, saying so, elsewhere, as on Debian 13). The edits are made in a
private copy of the shared root (hard links); a changed copy in a throw-away
ordinary user's own cache is made again by that user on its next use, from
the checked files of its cache, and checks. The version the mirror lacks is
an older lock's.

    /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs --tier build_root \\
        release/tests/test_wholerun_build_root.py"""

import os
import shutil
import subprocess
import sys

import pytest

import wholerun
from buildroot_fixtures import write_lock
from notice_release import build
from notice_release.buildroot import fetch
from notice_release.buildroot.lock import Lock

pytestmark = pytest.mark.tier('build_root')

# The release build's command, as tools/release and tools/verify run it.
BUILD = build.BUILD_COMMAND
# The toolchain whose build the host's is compared with.
TOOLCHAIN = build.TOOLCHAIN_PACKAGES


def built(src, done, log):
    """The SHA-256 of the build in SRC that DONE (a finished process) made,
    or a failure showing LOG."""
    if done.returncode != 0:
        with open(log, errors='replace') as f:
            pytest.fail(f'the build failed (status {done.returncode}):\n{f.read()}')
    return wholerun.sha256_of(os.path.join(src, 'build', 'RIVuvodaVeder.exe'))


def copy_of(source, where):
    """A copy of the folder SOURCE (the source's snapshot) at WHERE, to build in."""
    subprocess.run(['cp', '-a', source, where], check=True)
    return where


def in_root(src):
    """The command that builds SRC in the root of the project's lock."""
    return [*wholerun.tool('run'), '--src', src, '--output', src + '.log',
            '--', 'bash', '-c', BUILD]


def host_toolchain_differs():
    """Why the host's toolchain is not the lock's, or None when it is."""
    locked = sorted(f'{name} {version} {arch}' for name, (version, arch)
                    in Lock(wholerun.LOCK).packages.items() if name in TOOLCHAIN)
    done = subprocess.run(['dpkg-query', '-W', '-f=${Package} ${Version} ${Architecture}\n',
                           *TOOLCHAIN], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True)
    if done.returncode or sorted(done.stdout.splitlines()) != locked:
        return f'the host\'s toolchain is not the lock\'s ({", ".join(locked)})'
    return None


@pytest.fixture(scope='module')
def shared_build(shared_root, source_snapshot, work):
    """The SHA-256 of a build in the shared root, and of the host's own of the
    same source, made side by side where the host has the lock's toolchain
    (else None, and why)."""
    host, shared = (copy_of(source_snapshot, os.path.join(work, name))
                    for name in ('host', 'shared'))
    why = host_toolchain_differs()
    with open(host + '.log', 'wb') as log:
        host_build = None if why else subprocess.Popen(
            ['bash', '-c', BUILD], cwd=host, stdout=log, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, env={'PATH': os.environ['PATH'], 'HOME': work,
                                           'LC_ALL': 'C.UTF-8'})
        try:
            in_shared = subprocess.run(in_root(shared), stdin=subprocess.DEVNULL)
        finally:
            if host_build:
                host_build.wait()
    return {'shared': built(shared, in_shared, shared + '.log'),
            'host': host_build and built(host, host_build, host + '.log'), 'why not': why}


def test_a_build_in_the_shared_root_equals_the_host_toolchains(shared_build):
    # The host's build is the same bytes where the host has the lock's
    # toolchain (Debian 12 today); elsewhere it is made by other tools.
    if shared_build['why not']:
        pytest.skip(shared_build['why not'])
    assert shared_build['shared'] == shared_build['host'], 'the bytes differ'


@pytest.fixture(scope='module')
def info(shared_root):
    return subprocess.run([*wholerun.tool('info')], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.splitlines()


def test_info_names_the_locks_hash_suite_and_architecture(info):
    assert info[0] == f'build-root: sha256:{wholerun.sha256_of(wholerun.LOCK)} bookworm amd64'


def test_info_lists_the_locks_packages_each_with_its_version(info):
    assert sorted(line for line in info if line.startswith('package: ')) == sorted(
        f'package: {name} {version} {arch}'
        for name, (version, arch) in Lock(wholerun.LOCK).packages.items())


def change_status(path):
    with open(path) as f:
        text = f.read()
    assert '\nVersion: 1.11.1-2~deb12u1\n' in text
    with open(path, 'w') as f:
        f.write(text.replace('\nVersion: 1.11.1-2~deb12u1\n', '\nVersion: 1.11.1-9\n'))


def append(data):
    def change(path):
        with open(path, 'ab') as f:
            f.write(data)
    return change


# Each edit: the file it changes, how, and what check must say about it. One
# of each part of the check, on a real root; a missing file, an edited
# conffile and an added file are among the synthetic root's cases.
EDITS = [
    ('var/lib/dpkg/status', change_status,
     'ninja-build is 1.11.1-9 amd64, the lock says 1.11.1-2~deb12u1'),
    ('usr/bin/ninja', append(b'x'), '/usr/bin/ninja of ninja-build is changed'),
    ('etc/passwd', append(b'x:x:0:0::/:/bin/sh\n'), '/etc/passwd is changed'),
]


@pytest.mark.parametrize('path, change, message', EDITS, ids=[e[2] for e in EDITS])
def test_check_finds(private_root, path, change, message):
    root = private_root()
    change(root.own(path))
    done = subprocess.run([*wholerun.tool('check')], env=root.env(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 1, done.stdout
    assert message in done.stdout, done.stdout


@pytest.fixture(scope='module')
def remade(shared_root, source_snapshot, ordinary_user, work):
    """A changed copy of the shared root in an ordinary user's own cache (with
    the shared cache's checked files, so that its make needs no network),
    built in as that user: the make's messages, and the build's process and
    source folder."""
    where = os.path.join(work, 'user')
    os.makedirs(where)
    root = wholerun.PrivateRoot(shared_root, os.path.join(where, 'cache'), ordinary_user.uid)
    shared_cache = os.path.dirname(shared_root)
    for kept in (fetch.BY_HASH, fetch.RELEASES):
        shutil.copytree(os.path.join(shared_cache, kept), os.path.join(root.cache, kept))
    with open(os.path.join(root.path, 'usr/bin/ninja'), 'ab') as f:
        f.write(b'x')
    src = copy_of(source_snapshot, os.path.join(where, 'src'))
    ordinary_user.give(where)
    settings = {'BUILD_ROOT_CACHE': root.cache}
    done = ordinary_user.run(in_root(src), settings, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    sys.stderr.write(done.stderr)
    return done, src, settings


def test_the_changed_root_is_made_again_by_an_ordinary_user_on_its_next_use(remade):
    done, src, _ = remade
    assert 'Making it again' in done.stderr and done.returncode == 0, done.stderr


def test_the_new_root_builds_the_same_bytes_as_the_shared_one(remade, shared_build):
    done, src, _ = remade
    assert built(src, done, src + '.log') == shared_build['shared'], 'they differ'


def test_the_new_root_checks(remade, ordinary_user):
    _, _, settings = remade
    done = ordinary_user.run([*wholerun.tool('check')], settings, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout


@pytest.fixture(scope='module')
def missing_make(work):
    """A make from a lock of the older kind (which pins no files, so is made
    from the mirror) with a version that no mirror has: its status, its
    messages and its cache."""
    lock = Lock(wholerun.LOCK)
    path = os.path.join(work, 'missing.lock')
    write_lock(path, lock.suite, lock.architecture, lock.include,
               dict(lock.packages, cmake=('3.25.1-99', 'amd64')))
    cache = os.path.join(work, 'missing-cache')
    done = subprocess.run([wholerun.TOOL, 'make', '--lock', path], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, BUILD_ROOT_CACHE=cache))
    return done, cache


@pytest.mark.needs('mirror')
def test_a_version_the_mirror_lacks_is_named_with_where_to_get_it(missing_make):
    done, _ = missing_make
    assert done.returncode == 2, done.stdout
    assert 'cmake 3.25.1-99 (amd64)' in done.stdout and 'snapshot archive' in done.stdout, \
        done.stdout


@pytest.mark.needs('mirror')
def test_the_failed_make_left_no_root(missing_make):
    _, cache = missing_make
    assert [name for name in os.listdir(cache) if name not in ('debs', 'tmp')
            and not name.endswith('.flock')] == []

