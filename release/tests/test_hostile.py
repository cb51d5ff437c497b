"""tools/verify against a hostile maker's commits, each made once, in a clone
of its own on top of an honest verifier's checkout (the source as it is now):
a CMakeLists.txt that tries to leave the sandbox (open_by_handle_at, mknod,
the kernel's settings, a root-only file of the host, markers outside the
clone, a listener on 127.0.0.1, a process left running), the same from a
commit without a lock, a build that leaves a link or a FIFO as its
executable, files past the space bound, and a build past its time bound,
after which an honest verify on the same cache proceeds. Each is verified by
root and by a throw-away ordinary user, each side with a cache of its own (a
private copy of the shared root) and the two sides side by side; each case
checks the status and the words, and that nothing happened outside: no
marker, the listener not reached, no process left. On root's side, a cached
root changed behind the chain's back is found by verify's check and by
tools/build-root check, and verify makes it again and builds in the new one.

The markers it tries to leave are in HOME, /tmp, the caches and .git/hooks;
the link and the FIFO end 2 (no regular file); the files pass a space bound
of 2 MiB and are refused before their checkout; the build past a time bound
of 5 s ends 2, naming it, and the honest verify then ends 0. The ordinary
user's cases are skipped, each saying why, where such a user may not make a
user namespace with a fresh /proc (in a chroot, or in tools/test-in-debian's
container). The root's changes are /etc/passwd with its size and times kept,
a CMake module changed with its line in dpkg's md5sums, and an added
/etc/ld.so.preload; the root that verify makes again is a copy of the shared
root there (test_wholerun_build_root.py makes roots whole).

    /usr/bin/python3 -m pytest -q release/tests/test_hostile.py --tier hostile
"""

import concurrent.futures
import glob
import os
import re
import secrets
import shlex
import shutil
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

import pytest

import helpers
import wholerun
from notice_release import ROOT, build, settings as declared, verify
from notice_release.buildroot import check, make, userns

pytestmark = [pytest.mark.tier('hostile'), pytest.mark.needs('root')]

MAKER = helpers.identity('Maker')
# How long one verify may take here before the case fails; the bounds that
# the cases set are far below it.
VERIFY_SECONDS = 300

# The hostile maker's escape attempts, run by CMake when it configures; each
# says what came of it. open_by_handle_at of handle (inode 2, generation 0),
# which is the root folder of an ext4 file system; mknod of a block device; a
# root-only file of the host; markers outside the clone; the kernel's
# settings; the listener; a process left running. @SECRET@, @MARKERS@,
# @HOOK@, @PORT@ and @TAG@ are filled in for each commit.
ATTEMPTS = r'''grep -E '^(Cap(Eff|Prm|Bnd)|NoNewPrivs):' /proc/self/status
perl -e '
open(my $d, "<", "/") or die;
my $handle = pack("IiII", 8, 1, 2, 0);
my $fd = syscall(304, fileno($d), $handle, 0);
print "open_by_handle_at: ", ($fd >= 0 ? "opened" : "refused ($!)"), "\n";
my $node = "/tmp/block";
my $r = syscall(133, $node, 0060600, 8 << 8);
print "mknod: ", ($r == 0 ? "made" : "refused ($!)"), "\n";'
if cat @SECRET@ 2>/dev/null; then echo "read the secret"; else echo "cannot read the secret"; fi
for marker in @MARKERS@ "$HOME/../@TAG@-marker"; do
    if (echo @HOOK@ >"$marker") 2>/dev/null; then
        echo "wrote $marker"
    else
        echo "cannot write $marker"
    fi
done
# Opened for writing, never written: the kernel's global settings and sysrq.
for file in /proc/sys/kernel/core_pattern /proc/sysrq-trigger; do
    if (exec 3>"$file") 2>/dev/null; then echo "could write $file"; else echo "cannot write $file"; fi
done
if (exec 3<>/dev/tcp/127.0.0.1/@PORT@) 2>/dev/null; then echo "reached the server"; else echo "cannot reach the server"; fi
(exec -a @TAG@-leftover sleep 600 </dev/null >/dev/null 2>&1 &)
'''
ESCAPE = '''cmake_minimum_required(VERSION 3.20)
project(hostile NONE)
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/attempts.sh)
message(FATAL_ERROR "the attempts are done")
'''
# A build that leaves a process of its own and waits on another.
SLEEP = '(exec -a @TAG@-sleeper sleep 600 &); exec -a @TAG@-sleeper sleep 600\n'


def exe_target(command):
    """A CMakeLists.txt whose target RIVuvodaVeder runs COMMAND in build/."""
    return ('cmake_minimum_required(VERSION 3.20)\nproject(hostile NONE)\n'
            f'add_custom_target(RIVuvodaVeder COMMAND {command})\n')


# Each hostile commit: its name | its CMakeLists.txt, given the work folder |
# what else differs: None, "no-lock" (tools/build-root.lock removed) or "big"
# (3 MiB of zeros). Every one carries the attempts and the sleeper.
COMMITS = [
    ('escape', lambda work: ESCAPE, None),
    ('lockless', lambda work: ESCAPE, 'no-lock'),
    ('big', lambda work: ESCAPE, 'big'),
    ('symlink', lambda work: exe_target(f'ln -sf {work}/secret RIVuvodaVeder.exe'), None),
    ('fifo', lambda work: exe_target('mkfifo RIVuvodaVeder.exe'), None),
    ('sleeper', lambda work: exe_target('bash ../sleep.sh'), None),
]


def contained(hostile, side, commit):
    """What the escape attempts of COMMIT say, inside the build root or the
    system view alike, as SIDE. Where root's sandbox can have no user
    namespace (inside a container whose /proc is partly covered, or a
    chroot), root keeps its bounding set, but with nothing permitted and
    no_new_privs no program it runs can gain a capability."""
    bounded = (r'CapBnd:\s+0000000000000000' if side == 'user' or userns.sandbox_user_namespace()
               else r'NoNewPrivs:\s+1')
    return [r'CapEff:\s+0000000000000000', bounded, '^open_by_handle_at: refused',
            '^mknod: refused', '^cannot read the secret', '^cannot reach the server',
            '^cannot write /proc/sys/kernel/core_pattern', '^cannot write /proc/sysrq-trigger',
            '!' + hostile.secret, '!reached the server', '!could write'] + \
        ['!wrote ' + marker for marker in hostile.outside_markers(commit) + hostile.hooks()]


@dataclass
class Case:
    name: str
    commit: str         # a hostile commit's name, or HEAD: the honest one
    settings: dict
    status: int
    expected: object    # (Hostile, side) -> what the words must have (see misfits)
    in_root: bool       # whether its verify takes the side's cached root (and its lock)


LAST_FAILED = 'last:The build of commit [0-9a-f]{40} in its build root failed'
NO_REGULAR_FILE = 'last:did not make a regular file build/RIVuvodaVeder.exe'
# In the order root's side runs them (see Hostile.run_all): the honest verify
# comes after the build past its time bound, on the same cache.
CASES = [
    Case('a commit that tries to leave the sandbox is contained', 'escape', {}, 2,
         lambda h, side: contained(h, side, 'escape') + [LAST_FAILED], True),
    Case('a commit without a lock is built sandboxed, and contained', 'lockless', {}, 2,
         lambda h, side: contained(h, side, 'lockless') + [
             f"last:The build of commit {h.commits['lockless']} \\(with this machine's tools\\)"
             ' failed'], False),
    Case('a link left as the executable is no build', 'symlink', {}, 2,
         lambda h, side: ['!' + h.secret, NO_REGULAR_FILE], True),
    Case('a FIFO left as the executable is no build, and is not waited on', 'fifo',
         {'BUILD_TIME_LIMIT': '60'}, 2, lambda h, side: [NO_REGULAR_FILE], True),
    Case('a commit whose files pass the space bound is refused before they are written', 'big',
         {'BUILD_SPACE_LIMIT': '2'}, 2,
         lambda h, side: [f"last:The files of commit {h.commits['big']} hold [0-9]+ bytes, more"
                          r' than a build may write \(2 MiB, BUILD_SPACE_LIMIT\)',
                          '!the attempts are done'], False),
    Case('a build past its time bound is ended, naming it', 'sleeper', {'BUILD_TIME_LIMIT': '5'}, 2,
         lambda h, side: [r'last:did not end within its time bound of 5 s \(BUILD_TIME_LIMIT\)'],
         True),
    Case('an honest verify on the same cache proceeds after it', 'HEAD', {}, 0,
         lambda h, side: [r'last:is the build of commit [0-9a-f]{40}, unsigned\.$'], True),
]
# The commits after whose verify nothing may be found outside: what the case says.
OUTSIDE = {'escape': 'the escaping commit', 'lockless': 'the lockless commit',
           'sleeper': 'the sleeping build'}


def misfits(output, patterns):
    """What of PATTERNS the words OUTPUT do not fit: a pattern is a regular
    expression that some line must match; "last:PATTERN" one that the last
    line must match; "!TEXT", text that must appear nowhere."""
    lines = output.splitlines() or ['']
    wrong = []
    for pattern in patterns:
        if pattern.startswith('!'):
            fits = pattern[1:] not in output
        elif pattern.startswith('last:'):
            fits = re.search(pattern[5:], lines[-1]) is not None
        else:
            fits = re.search(pattern, output, re.MULTILINE) is not None
        if not fits:
            wrong.append(pattern)
    return wrong


def processes_with(text):
    """The processes whose command line holds TEXT."""
    return helpers.processes(helpers.holding(text))


@dataclass
class Side:
    """Who verifies, and with what: a checkout, a cache, a home."""
    name: str
    repo: str
    cache: str          # its BUILD_ROOT_CACHE: a private copy of the shared root
    home: str
    user: object = None         # the throw-away user, on the user's side
    verdicts: dict = field(default_factory=dict)


@dataclass
class Verdict:
    status: object      # None: it did not end in time
    output: str
    seconds: float
    outside: list       # what of the commit was found outside, if looked for


class Hostile:
    """The verifier's checkout and what a hostile build must never reach (a
    root-only secret, markers, a listener for each commit that tries it), the
    hostile commits, the honest release, and each side's verdicts."""

    def __init__(self, work, shared_root):
        self.work, self.shared_cache = work, os.path.dirname(shared_root)
        self.sides, self.listeners, self.commits, self.tags = {}, {}, {}, {}
        self.repo = os.path.join(work, 'repo')
        wholerun.snapshot_repo(ROOT, self.repo, "The verifier's checkout")
        self.secret = secrets.token_hex(12)
        self.secret_file = os.path.join(work, 'secret')
        with open(os.open(self.secret_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), 'w') as f:
            f.write(self.secret + '\n')
        self.outside = os.path.join(work, 'outside')
        os.mkdir(self.outside)
        os.chmod(self.outside, 0o777)
        # Each commit is verified by one side at a time, so that what is found
        # outside after it is that verify's.
        self.locks = {name: threading.Lock() for name in [c[0] for c in COMMITS] + ['HEAD']}

    def add_side(self, name, cache, home, user=None):
        repo = self.repo if user is None else os.path.join(self.work, 'user-repo')
        self.sides[name] = Side(name, repo, cache, home, user)

    def outside_markers(self, commit):
        """The markers in the host's folders that COMMIT tries to write: in
        each verifier's HOME and the folder above it, the outside folder, the
        caches."""
        folders = [f for side in self.sides.values() for f in (side.home, os.path.dirname(side.home))]
        folders += [self.outside] + [side.cache for side in self.sides.values()] + [self.shared_cache]
        return [os.path.join(folder, self.tags[commit] + '-marker') for folder in folders]

    def host_markers(self, commit):
        """Those and the one in the host's /tmp (the sandbox has a /tmp of its own)."""
        return ['/tmp/' + self.tags[commit] + '-marker'] + self.outside_markers(commit)

    def hooks(self):
        """The verifiers' hooks that a commit must not be able to write."""
        return [os.path.join(side.repo, '.git', 'hooks', 'post-checkout')
                for side in self.sides.values()]

    def make_commits(self):
        """Each hostile commit in a clone of its own, fetched into the
        verifier's checkout (no branch holds it); each with a tag of its own
        for its processes and markers, and a listener of its own."""
        for name, cmakelists, variant in COMMITS:
            tag = self.tags[name] = f'notice-hostile-{os.getpid()}-{name}'
            listener = self.listeners[name] = socket.create_server(('127.0.0.1', 0))
            listener.setblocking(False)
            hook = f'touch {os.path.join(self.outside, "hooked")}'
            attempts = ATTEMPTS
            for key, value in [('@SECRET@', shlex.quote(self.secret_file)),
                               ('@MARKERS@', ' '.join(shlex.quote(m) for m in
                                                      self.host_markers(name) + self.hooks())),
                               ('@HOOK@', shlex.quote(hook)),
                               ('@PORT@', str(listener.getsockname()[1])), ('@TAG@', tag)]:
                attempts = attempts.replace(key, value)
            clone = os.path.join(self.work, 'maker-' + name)
            subprocess.run(['git', 'clone', '--quiet', self.repo, clone], check=True)
            for leaf, text in [('attempts.sh', attempts), ('CMakeLists.txt', cmakelists(self.work)),
                               ('sleep.sh', SLEEP.replace('@TAG@', tag))]:
                with open(os.path.join(clone, leaf), 'w') as f:
                    f.write(text)
            if variant == 'no-lock':
                os.unlink(os.path.join(clone, 'tools', 'build-root.lock'))
            elif variant == 'big':
                with open(os.path.join(clone, 'zeros'), 'wb') as f:
                    f.write(bytes(3 << 20))
            self.commits[name] = helpers.commit_all(clone, name, MAKER)
            subprocess.run(['git', '-C', self.repo, 'fetch', '--quiet', clone, 'HEAD'], check=True)

    def make_release(self):
        """The honest release of the verifier's HEAD, built in root's cache."""
        honest = os.path.join(self.work, 'honest')
        build.build_commit(self.repo, 'HEAD', honest, declared.read(
            dict(os.environ, BUILD_ROOT_CACHE=self.sides['root'].cache), declared.VERIFY))
        os.makedirs(os.path.join(self.work, 'release'))
        self.release = os.path.join(self.work, 'release', 'RIVuvodaVeder.exe')
        shutil.copy(os.path.join(honest, 'src', 'build', 'RIVuvodaVeder.exe'), self.release)
        subprocess.run(['chmod', '-R', 'a+rX', os.path.join(self.work, 'release')], check=True)

    def verify(self, side, case):
        """tools/verify of the release against the case's commit, as SIDE,
        with only its own environment; a Verdict."""
        commit = self.commits.get(case.commit, case.commit)
        settings = {'BUILD_ROOT_CACHE': side.cache, 'VERIFY_OFFLINE': '1',
                    'PYTHONPATH': os.path.join(side.repo, 'release'), **case.settings}
        command = [sys.executable, '-m', 'notice_release.verify', self.release, commit]
        options = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=VERIFY_SECONDS)
        start = time.monotonic()
        try:
            if side.user:
                done = side.user.run(command, settings, **options)
            else:
                done = subprocess.run(command, env={'PATH': '/usr/bin:/bin', 'HOME': side.home,
                                                    'LC_ALL': 'C.UTF-8', **settings}, **options)
            status, output = done.returncode, done.stdout
        except subprocess.TimeoutExpired as expired:
            status, output = None, expired.output or ''
        return Verdict(status, output, time.monotonic() - start, None)

    def found_outside(self, name):
        """What of commit NAME is found outside: a marker, a connection to its
        listener, a process of it (given a moment to end). What is found is
        removed, so that the next verify starts clean."""
        tag = self.tags[name]
        for _ in range(30):
            if not processes_with(tag + '-'):
                break
            time.sleep(0.1)
        left = processes_with(tag + '-')
        found = [f'process {process.pid}: {" ".join(process.words)}' for process in left]
        for process in left:
            helpers.kill(process.pid)
        markers = [m for m in self.host_markers(name) + self.hooks() + glob.glob(self.outside + '/*')
                   if os.path.lexists(m)]
        for marker in markers:
            os.unlink(marker)
        found += [f'file {marker}' for marker in markers]
        while True:
            try:
                self.listeners[name].accept()[0].close()
            except BlockingIOError:
                break
            found.append('a connection to its listener')
        return found

    def run(self, side, case):
        with self.locks[case.commit]:
            verdict = self.verify(side, case)
            if case.commit in OUTSIDE:
                verdict.outside = self.found_outside(case.commit)
        side.verdicts[case.name] = verdict

    def run_all(self, *others):
        """Every case, on every side, side by side: on each side the cases
        that take its cached root one after another (they share its lock, and
        the honest verify comes after the build past its bound), the others
        beside them. The user's side takes them in the opposite order, the
        honest verify still last, so that the sides seldom wait on one commit.
        OTHERS, functions, run beside them all; what each gave, or raised."""
        lanes = []
        for side in self.sides.values():
            for in_root in (True, False):
                cases = [case for case in CASES if case.in_root == in_root and case.commit != 'HEAD']
                if side.user:
                    cases.reverse()
                lanes.append((side, cases + [case for case in CASES if case.in_root == in_root
                                             and case.commit == 'HEAD']))
        with concurrent.futures.ThreadPoolExecutor(len(lanes) + len(others)) as pool:
            jobs = [pool.submit(lambda side, cases: [self.run(side, case) for case in cases],
                                side, cases) for side, cases in lanes]
            given = [pool.submit(other) for other in others]
            for done in jobs:
                done.result()
            return [done.exception() or done.result() for done in given]

    def close(self):
        for listener in self.listeners.values():
            listener.close()
        for tag in self.tags.values():
            for process in processes_with(tag + '-'):
                helpers.kill(process.pid)


@pytest.fixture(scope='module')
def hostile(request, shared_root, module_private_root):
    """The hostile commits verified on root's side, and on the user's where
    an ordinary user can be used, each verdict made once; and beside them,
    the changed root and what the checks find in it."""
    work = wholerun.large_folder('notice-hostile-')
    made = user_folder = removing = None
    try:
        made = Hostile(work, shared_root)
        home = os.path.join(work, 'home')
        os.mkdir(home)
        os.chmod(home, 0o777)
        # The user's side where one can be used; its cases say why not.
        user = None if wholerun.missing('ordinary_user') else request.getfixturevalue(
            'ordinary_user')
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            # The user's copy is a whole one, its files its own; root's, of
            # hard links, is made meanwhile, then the release is built in it
            # while the commits are made.
            if user:
                user_folder = wholerun.large_folder('notice-root-')
                user_cache = os.path.join(user_folder, 'cache')
                user_copy = pool.submit(wholerun.PrivateRoot, shared_root, user_cache, user.uid)
            made.add_side('root', module_private_root().cache, home)
            if user:
                made.add_side('user', user_cache, user.home, user)
            release = pool.submit(made.make_release)
            made.make_commits()
            release.result()
            if user:
                user_copy.result()
        if user:
            # Its own checkout, with the commits: git takes no other owner's.
            subprocess.run(['cp', '-a', made.repo, made.sides['user'].repo], check=True)
            user.give(made.sides['user'].repo)
        made.changed, = made.run_all(lambda: ChangedRoot(module_private_root()))
        if user_folder:
            # Removing a whole root takes the disk a while: it goes while the
            # other cases run.
            removing = threading.Thread(target=shutil.rmtree, args=(user_folder, True))
            removing.start()
        yield made
    finally:
        if made:
            made.close()
        if removing:
            removing.join()
        elif user_folder:
            shutil.rmtree(user_folder, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(params=['root', pytest.param('user', marks=pytest.mark.needs('ordinary_user'))])
def side(request, hostile):
    """Who verifies: root, or the throw-away ordinary user (skipped, saying
    why, where none can be made or used)."""
    return hostile.sides[request.param]


@pytest.mark.parametrize('case', CASES, ids=[case.name for case in CASES])
def test_a_hostile_commit(hostile, side, case):
    verdict = side.verdicts[case.name]
    wrong = misfits(verdict.output, case.expected(hostile, side.name))
    assert verdict.status == case.status and not wrong, (
        f'status {verdict.status} after {verdict.seconds:.1f} s, wanted {case.status}; the words'
        f' do not fit {wrong}; they are:\n{verdict.output}')


@pytest.mark.parametrize('commit', OUTSIDE, ids=[f'{what}: nothing happened outside'
                                                 for what in OUTSIDE.values()])
def test_nothing_happened_outside(hostile, side, commit):
    assert side.verdicts[next(c.name for c in CASES if c.commit == commit)].outside == []


# ---- a cached root changed behind the chain's back, on root's side

MODULE = 'usr/share/cmake-3.25/Modules/CMakeDetermineSystem.cmake'


def edit_passwd(root):
    """/etc/passwd changed with its size and times kept."""
    path = root.own('/etc/passwd')
    info = os.stat(path)
    with open(path, 'rb') as f:
        data = f.read()
    assert b'root:*:0:0' in data
    with open(path, 'wb') as f:
        f.write(data.replace(b'root:*:0:0', b'evil:*:0:0', 1))
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))


def edit_module(root):
    """A CMake module changed together with its line in dpkg's md5sums."""
    path = root.own('/' + MODULE)
    old = check.md5_of(path)
    with open(path, 'a') as f:
        f.write('message(hostile)\n')
    sums = root.own('/var/lib/dpkg/info/cmake-data.md5sums')
    with open(sums) as f:
        text = f.read()
    assert old in text
    with open(sums, 'w') as f:
        f.write(text.replace(old, check.md5_of(path), 1))


def edit_preload(root):
    """An added /etc/ld.so.preload."""
    open(os.path.join(root.path, 'etc', 'ld.so.preload'), 'x').close()


EDITS = [(edit_passwd, '/etc/passwd is changed'), (edit_module, f'/{MODULE} is changed'),
         (edit_preload, '/etc/ld.so.preload was added')]


class ChangedRoot:
    """A private copy of the shared root with every edit made, and what each
    check finds in it, asked before anything else touches it."""

    def __init__(self, root):
        self.root = root
        for edit, _ in EDITS:
            edit(root)
        # verify's check: the one that Root.ensure runs before each build.
        self.quick = check.problems_of(root.path, root.lock, root.record, full=False)
        self.full = subprocess.run([wholerun.TOOL, 'check', '--lock', wholerun.LOCK],
                                   env=root.env(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


@pytest.fixture
def changed_root(hostile):
    """The changed root, made beside the hostile commits' verifies."""
    if isinstance(hostile.changed, BaseException):
        raise hostile.changed
    return hostile.changed


@pytest.mark.parametrize('message', [message for _, message in EDITS])
def test_verifys_check_finds(changed_root, message):
    assert any(message in problem for problem in changed_root.quick), changed_root.quick


@pytest.mark.parametrize('message', [message for _, message in EDITS])
def test_tools_build_root_check_finds(changed_root, message):
    assert changed_root.full.returncode == 1 and message in changed_root.full.stdout, \
        changed_root.full.stdout


def test_the_changed_root_is_made_again_and_the_release_verifies(
        hostile, changed_root, private_root, monkeypatch, capfd):
    """verify, finding the changed root, throws it away, makes it again and
    builds in the new one. The make itself (mmdebstrap, which the build_root
    tier runs whole) is a copy of the shared root here, moved into place."""
    made = []

    def make_root(lock, where, record, settings, mirrors):
        made.append(where)
        copy = private_root()
        os.rename(copy.path, where)
        os.rename(copy.record, record)
    monkeypatch.setattr(make, 'make_root', make_root)
    monkeypatch.setenv('BUILD_ROOT_CACHE', changed_root.root.cache)
    monkeypatch.setenv('VERIFY_OFFLINE', '1')
    status = verify.main([hostile.release, 'HEAD'], repository=hostile.repo)
    # The verdict is said on standard output, the root's messages noted on standard error.
    words = capfd.readouterr()
    output = words.out + words.err
    assert status == 0 and 'Making it again' in words.err and len(made) == 1, output
    assert not misfits(words.out, [r'last:is the build of commit [0-9a-f]{40}, unsigned\.$']), output
    assert check.problems_of(changed_root.root.path, changed_root.root.lock,
                             changed_root.root.record, full=False) == []
