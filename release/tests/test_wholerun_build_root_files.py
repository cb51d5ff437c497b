"""The build root made from the files that its lock pins, in whole runs and
offline, from archives served on 127.0.0.1 that are laid out from the shared
cache's checked files: a mirror that lacks the security archive's versions
and serves one changed file, and a snapshot archive that has them, with a
changed file in the cache too. Which source gives a file, what a source
lacks and what is refused are each answered where the files are gathered,
before mmdebstrap runs; one root is made, from the bundle that "export"
wrote of the files gathered from the mirror and the snapshot archive, with
no network at all, and builds the same bytes as the shared root. A
stranger's lock and bundle with a repacked .deb are refused before anything
of them runs, as root and as an ordinary user. What needs no real archive
(the lock's lines, each source, each refusal and message) is in
test_buildroot_files.py.

The archives carry Debian's real signed InRelease and Packages.xz of
bookworm and bookworm-security, taken from the shared cache or fetched from
the mirror once and checked (skipped, saying why, when neither has them).
From the mirror and the snapshot archive, both changed files are named, the
cache's is replaced and every file is the lock's; the snapshot archive alone
gives every file and index too. The stranger's commit, in the test's own
clone, pins a repacked hostname whose preinst writes a marker, contacts a
listener on 127.0.0.1 and leaves a sleep behind, handed over in a bundle
with Debian's real indices: tools/verify ends 2 naming the package and the
bundle, with no marker, no contact, no process and no root, as root and as
a throw-away ordinary user (skipped, saying why, where one cannot map ids).
With no source for the security archive's versions, the make ends 2,
naming each with the lock's moment and the settings that would help, and
leaves no root.

    /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs --tier build_root_files \\
        release/tests/test_wholerun_build_root_files.py"""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import tarfile

import pytest

import helpers
import wholerun
from archives import Archives, changed_bytes, clean_env, put
from notice_release import build, settings as declared
from notice_release.buildroot import fetch, make, sources
from notice_release.buildroot.lock import Lock

pytestmark = pytest.mark.tier('build_root_files')

LOCK = Lock(wholerun.LOCK)
# A root's folder in a cache: its lock's SHA-256, and its architecture after a
# lock that has more than one.
ROOT_NAME = '[0-9a-f]{64}(-[a-z0-9]+)?'
# A root or a root being made, kept or taken away (a temporary or old name):
# everything of a root's in a cache but its file lock.
ANY_ROOT = ROOT_NAME + r'(\.(tmp|old)-.*)?'
# The file changed in the mirror, and the one changed in the cache.
CHANGED_IN_MIRROR, CHANGED_IN_CACHE = 'ninja-build', 'cmake-data'
# What the repacked hostname's preinst leaves running, to be looked for.
LEFT_RUNNING = ['sleep', '3117']


@pytest.fixture(scope='module')
def archives(work, shared_root, servers):
    return Archives(work, os.path.dirname(shared_root), servers, changed=CHANGED_IN_MIRROR)


@pytest.fixture(scope='module')
def gathered(archives, work):
    """The files gathered from the mirror and the snapshot archive into a
    cache whose cmake-data is changed, and written as a bundle ("export",
    which gathers and checks them as a make does, and stops before
    mmdebstrap): its messages, the cache and the bundle."""
    cache = os.path.join(work, 'cache1')
    put(os.path.join(cache, fetch.BY_HASH, LOCK.files[CHANGED_IN_CACHE].sha256),
        data=changed_bytes(archives.cached(CHANGED_IN_CACHE)))
    bundle = os.path.join(work, 'bundle.tar')
    done = subprocess.run([*wholerun.tool('export'), bundle], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL,
                          env=clean_env(BUILD_ROOT_CACHE=cache, BUILD_ROOT_MIRROR=archives.mirror,
                                        BUILD_ROOT_SECURITY_MIRROR=archives.security,
                                        BUILD_ROOT_SNAPSHOT=archives.snapshot))
    assert done.returncode == 0, done.stdout
    return done.stdout, cache, bundle


def test_the_mirrors_changed_file_is_named_and_not_used(gathered, archives):
    said, _, _ = gathered
    assert re.search(rf'^{CHANGED_IN_MIRROR}_[^ ]+ from {re.escape(archives.mirror)}/pool/[^ ]+'
                     r' has SHA-256 [0-9a-f]{64}, not the lock\'s [0-9a-f]{64}: not used\.$',
                     said, re.M), said


def test_the_caches_changed_file_is_named_and_removed(gathered):
    said, cache, _ = gathered
    assert re.search(rf'^{CHANGED_IN_CACHE}_[^ ]+ in the cache \({re.escape(cache)}/sha256/'
                     r'[0-9a-f]{64}\) has SHA-256 [0-9a-f]{64}, not the lock\'s [0-9a-f]{64}:'
                     r' removed, not used\.$', said, re.M), said


def test_the_cache_now_holds_the_right_file_of_the_changed_one(gathered):
    _, cache, _ = gathered
    pinned = LOCK.files[CHANGED_IN_CACHE]
    assert wholerun.sha256_of(os.path.join(cache, fetch.BY_HASH, pinned.sha256)) == pinned.sha256


@pytest.mark.needs('root')
def test_the_root_from_the_mirror_and_the_snapshot_archive_builds_the_same_bytes(
        gathered, offline_root):
    # The one root is made from the bundle of the files that the mirror and the
    # snapshot archive gave: each is the lock's, and it is what the root holds.
    _, cache, bundle = gathered
    with tarfile.open(bundle) as tar:
        held = {m.name: hashlib.sha256(tar.extractfile(m).read()).hexdigest()
                for m in tar.getmembers() if m.name.startswith(fetch.BUNDLE_DEBS)}
    assert held == {fetch.BUNDLE_DEBS + os.path.basename(p.pool_path): p.sha256
                    for p in LOCK.files.values()}
    assert all(wholerun.sha256_of(os.path.join(cache, fetch.BY_HASH, p.sha256)) == p.sha256
               for p in LOCK.files.values())
    built, shared = offline_root['built'], offline_root['shared']
    assert built == shared, 'they differ'


@pytest.mark.needs('root')
def test_that_root_checks(offline_root):
    done = subprocess.run([*wholerun.tool('check')], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL,
                          env=clean_env(BUILD_ROOT_CACHE=offline_root['cache']))
    assert done.returncode == 0, done.stdout


def test_a_root_is_made_from_the_snapshot_archives_files_and_indices_alone(
        archives, work, monkeypatch):
    # Everything that a make reads is gathered and checked here; what
    # mmdebstrap then makes of the files does not depend on their source.
    cache = os.path.join(work, 'cache4')
    for name in [name for name in os.environ if name.startswith('BUILD_ROOT_')]:
        monkeypatch.delenv(name)
    for name, value in (('BUILD_ROOT_CACHE', cache), ('BUILD_ROOT_MIRROR', archives.security),
                        ('BUILD_ROOT_SECURITY_MIRROR', archives.security),
                        ('BUILD_ROOT_SNAPSHOT', archives.snapshot)):
        monkeypatch.setenv(name, value)
    try:
        settings = declared.read(os.environ)
        files = make.checked_files(LOCK, settings, sources.of(settings, LOCK.suite))
        assert {name: wholerun.sha256_of(path) for name, path in files.items()} == {
            name: pinned.sha256 for name, pinned in LOCK.files.items()}
    finally:
        shutil.rmtree(cache, ignore_errors=True)


@pytest.fixture(scope='module')
def offline_root(gathered, shared_root, source_snapshot, work):
    """The one root this tier makes: from the bundle, in a cache of its own,
    with no network at all, built in; and a build in the shared root beside it."""
    _, _, bundle = gathered
    cache = os.path.join(work, 'cache2')
    logs = []

    def build_in(name, prefix, env):
        src = os.path.join(work, name)
        subprocess.run(['cp', '-a', source_snapshot, src], check=True)
        logs.append(src + '.log')
        return src, subprocess.Popen(
            [*prefix, *wholerun.tool('run'), '--src', src, '--output', src + '.log',
             '--', 'bash', '-c', build.BUILD_COMMAND], stdin=subprocess.DEVNULL, env=env)
    offline = build_in('offline', ['unshare', '--net'],
                       clean_env(BUILD_ROOT_CACHE=cache, BUILD_ROOT_DEBS=bundle))
    shared = build_in('shared', [], clean_env())
    # Both end before either is judged, so that a failed one leaves the other
    # no build running.
    statuses = [process.wait() for _, process in (offline, shared)]
    sums = {}
    for key, (src, _), status in zip(('built', 'shared'), (offline, shared), statuses):
        if status != 0:
            with open(src + '.log', errors='replace') as f:
                pytest.fail(f'the build in {src} failed:\n{f.read()}')
        sums[key] = wholerun.sha256_of(os.path.join(src, 'build', 'RIVuvodaVeder.exe'))
    return dict(sums, cache=cache, exe=os.path.join(offline[0], 'build', 'RIVuvodaVeder.exe'))


@pytest.mark.needs('root')
def test_the_root_from_the_bundle_offline_builds_the_same_bytes(offline_root):
    assert offline_root['built'] == offline_root['shared'], 'they differ'


class Stranger:
    """The verifier's own checkout, and in it a commit of a maker's whose lock
    pins hostname at a version of the maker's, repacked with a preinst that
    writes a marker, contacts a listener on 127.0.0.1 and leaves a process;
    the bundle holds it, every other file of the honest bundle and Debian's
    real signed indices."""

    def __init__(self, work, source, bundle, cached):
        self.work = work
        self.listener = socket.create_server(('127.0.0.1', 0))
        self.listener.setblocking(False)
        port = self.listener.getsockname()[1]
        self.marker = os.path.join(work, 'marker-dir')
        version, arch = LOCK.packages['hostname']
        pinned = LOCK.files['hostname']
        unpacked = os.path.join(work, 'hostname-unpacked')
        subprocess.run(['dpkg-deb', '-R', cached, unpacked], check=True)
        control = os.path.join(unpacked, 'DEBIAN', 'control')
        with open(control) as f:
            text = f.read()
        self.version = version + '+maker1'
        with open(control, 'w') as f:
            f.write(text.replace(f'\nVersion: {version}\n', f'\nVersion: {self.version}\n'))
        preinst = os.path.join(unpacked, 'DEBIAN', 'preinst')
        with open(preinst, 'w') as f:
            f.write('#!/bin/bash\n'
                    f'mkdir -p {self.marker}; echo ran >{self.marker}/marker\n'
                    f'echo reached >/dev/tcp/127.0.0.1/{port}\n'
                    f'({" ".join(LEFT_RUNNING)} &)\n')
        os.chmod(preinst, 0o755)
        pool_path = pinned.pool_path.replace(version, self.version)
        repacked = os.path.join(work, os.path.basename(pool_path))
        subprocess.run(['dpkg-deb', '--root-owner-group', '-b', unpacked, repacked], check=True,
                       stdout=subprocess.DEVNULL)
        with open(repacked, 'rb') as f:
            data = f.read()
        line = (f'package: hostname {version} {arch} sha256:{pinned.sha256} {pinned.size}'
                f' {pinned.archive} {pinned.pool_path}')
        maker = (f'package: hostname {self.version} {arch} sha256:{hashlib.sha256(data).hexdigest()}'
                 f' {len(data)} {pinned.archive} {pool_path}')
        text = LOCK.data.decode()
        assert line in text
        hostile_lock = os.path.join(work, 'hostile.lock')
        with open(hostile_lock, 'w') as f:
            # The maker's version on every architecture's line, as a lock has one version.
            f.write(text.replace(line, maker).replace(f'package: hostname {version} ',
                                                      f'package: hostname {self.version} '))
        self.member = fetch.BUNDLE_DEBS + os.path.basename(pool_path)
        self.bundle = os.path.join(work, 'hostile.tar')
        with tarfile.open(bundle) as honest, tarfile.open(self.bundle, 'w') as out:
            for member in honest.getmembers():
                if member.name in (fetch.BUNDLE_LOCK,
                                   fetch.BUNDLE_DEBS + os.path.basename(pinned.pool_path)):
                    continue
                out.addfile(member, honest.extractfile(member))
            out.add(hostile_lock, fetch.BUNDLE_LOCK)
            out.add(repacked, self.member)
        os.chmod(self.bundle, 0o644)
        self.verifier = os.path.join(work, 'verifier')
        subprocess.run(['cp', '-a', source, self.verifier], check=True)
        subprocess.run(['git', 'init', '--quiet', self.verifier], check=True)
        self.honest = helpers.commit_all(self.verifier, "The verifier's own checkout")
        shutil.copy(hostile_lock, os.path.join(self.verifier, 'tools', 'build-root.lock'))
        self.commit = helpers.commit_all(self.verifier, "The maker's lock",
                                         helpers.identity('Maker'))
        subprocess.run(['git', '-C', self.verifier, '-c', 'advice.detachedHead=false', 'checkout',
                        '--quiet', self.honest], check=True)

    def reached(self):
        """Whether anything has reached the listener since last asked."""
        try:
            self.listener.accept()[0].close()
            return True
        except BlockingIOError:
            return False


def left_running():
    """The processes that the repacked preinst would leave, ended once found."""
    found = [process.pid for process in helpers.processes(lambda words: words == LEFT_RUNNING)]
    for pid in found:
        helpers.kill(pid)
    return found


@pytest.fixture(scope='module')
def stranger(gathered, archives, source_snapshot, work):
    made = Stranger(work, source_snapshot, gathered[2], archives.cached('hostname'))
    yield made
    made.listener.close()


@pytest.fixture(scope='module')
def stranger_runs():
    return {}


@pytest.fixture
def stranger_run(request, stranger, stranger_runs, offline_root, archives, work):
    """tools/verify of the maker's commit with the maker's bundle, as root or
    as an ordinary user (once each): what it said and left."""
    who = request.param
    user = request.getfixturevalue('ordinary_user') if who == 'user' else None
    if who not in stranger_runs:
        home = os.path.join(work, f'home-{who}')
        cache = os.path.join(work, f'hostile-cache-{who}')
        verifier = stranger.verifier
        os.makedirs(home)
        os.makedirs(cache)
        env = {'PATH': '/usr/bin:/bin', 'HOME': home, 'LC_ALL': 'C.UTF-8', 'VERIFY_OFFLINE': '1',
               'BUILD_ROOT_CACHE': cache, 'BUILD_ROOT_DEBS': stranger.bundle,
               'BUILD_ROOT_MIRROR': archives.mirror,
               'BUILD_ROOT_SECURITY_MIRROR': archives.security}
        if user:
            # git reads only a repository of its own user's.
            verifier = os.path.join(work, 'verifier-user')
            subprocess.run(['cp', '-a', stranger.verifier, verifier], check=True)
            user.give(home, cache, verifier)
            run = user.run
        else:
            def run(command, settings, **options):
                return subprocess.run(command, env=settings, **options)
        shutil.rmtree(stranger.marker, ignore_errors=True)
        stranger.reached()
        done = run([os.path.join(verifier, 'tools', 'verify'), offline_root['exe'],
                    stranger.commit], env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                   text=True, stdin=subprocess.DEVNULL)
        stranger_runs[who] = dict(done=done, marker=os.path.exists(stranger.marker),
                                  reached=stranger.reached(), left=left_running(),
                                  roots=[n for n in os.listdir(cache)
                                         if re.fullmatch(ANY_ROOT, n)])
    return stranger_runs[who]


def refused(run, stranger):
    done = run['done']
    assert done.returncode == 2, done.stdout
    name = 'hostname'
    for pattern in (
            f'^No index that Debian signed vouches for the file that {stranger.commit}:'
            'tools/build-root.lock pins for 1 of its packages',
            rf'^  {name} {re.escape(stranger.version)} \(amd64\), sha256:[0-9a-f]{{64}} from the'
            rf' bundle BUILD_ROOT_DEBS \({re.escape(stranger.bundle)}: {re.escape(stranger.member)}'
            r'\)$',
            f'Cannot make the build root of commit {stranger.commit}'):
        assert re.search(pattern, done.stdout, re.M), f'{pattern}\n{done.stdout}'


# Each, as root and as an ordinary user: what must hold after tools/verify
# was handed the maker's commit and bundle.
STRANGER_CASES = {
    'verify refuses the repacked hostname before anything of it runs, naming it and the bundle':
        refused,
    'its preinst wrote no marker': lambda run, _: not run['marker'] or pytest.fail('found it'),
    'nothing reached the server on 127.0.0.1': lambda run, _: not run['reached'] or pytest.fail(
        'it was reached'),
    'no process of it is left': lambda run, _: not run['left'] or pytest.fail(
        f'found {run["left"]}'),
    'no root was made': lambda run, _: not run['roots'] or pytest.fail(f'found {run["roots"]}'),
}


@pytest.mark.needs('root')
@pytest.mark.parametrize('stranger_run', [
    'root', pytest.param('user', marks=pytest.mark.needs('ordinary_user'))], indirect=True,
    ids=['as root', 'as an ordinary user'])
@pytest.mark.parametrize('case', STRANGER_CASES)
def test_a_strangers_lock_and_bundle(stranger_run, stranger, case):
    STRANGER_CASES[case](stranger_run, stranger)


@pytest.fixture(scope='module')
def no_source(archives, work):
    """A make where no source has the security archive's files: its output and cache."""
    cache = os.path.join(work, 'cache3')
    done = subprocess.run([*wholerun.tool('make')], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL,
                          env=clean_env(BUILD_ROOT_CACHE=cache, BUILD_ROOT_MIRROR=archives.mirror,
                                        BUILD_ROOT_SECURITY_MIRROR=archives.security))
    return done, cache


def test_each_package_no_source_has_is_named_with_where_it_was_asked_the_moment_and_the_settings(
        no_source, archives):
    done, _ = no_source
    said = done.stdout
    assert done.returncode == 2, said
    assert re.search(rf'^No source has the file that .* \(its versions were current at'
                     rf' {LOCK.snapshot}\):$', said, re.M), said
    assert re.search(r'^  libc6 .*, debian-security pool/updates/main/g/glibc/libc6_.*; asked:$',
                     said, re.M), said
    assert (f'    the mirror ({archives.mirror}, {archives.security}):'
            f' {archives.security}/pool/updates/main/g/glibc/') in said, said
    assert re.search(r'^Set BUILD_ROOT_SNAPSHOT .* or BUILD_ROOT_DEBS ', said, re.M), said


def test_the_failed_make_left_no_root(no_source):
    _, cache = no_source
    assert [name for name in os.listdir(cache)
            if name not in ('debs', 'sha256', 'releases', 'tmp')
            and not name.endswith('.flock')] == []

