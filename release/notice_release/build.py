"""Builds one commit exactly as a release is built, from a clean checkout, in
the sandbox (buildroot.sandbox): in the build root that the commit's own
tools/build-root.lock pins, or, for a commit that has no lock (every one
before the root came), with this machine's tools, seen read-only. Those tools
are not installed here: tools/verify and tools/release install them for such
a commit, and where they are missing its build is refused, naming them.
build_commit is what tools/verify and tools/release build with; BUILD_COMMAND
is the release build's command (for bash -c, in the source folder), and
TOOLCHAIN_SCRIPT lists the tools it is made with, BUILDINFO's lines."""

import concurrent.futures
import os
import subprocess
import threading
from dataclasses import dataclass
from typing import Callable, List, Mapping, Optional, Sequence, Tuple, Union

from . import cli
from .buildroot import check, sandbox, userns
from .buildroot.lock import Lock
from .buildroot.make import Root
from .errors import ChainError
from .settings import Settings

LOCK = 'tools/build-root.lock'
# The release build: the executable alone, without the tests.
BUILD_COMMAND = ('cmake --preset mingw -DBUILD_TESTING=OFF &&'
                 ' cmake --build --preset mingw --target RIVuvodaVeder')
# The tools that make the executable, each with what says its version (the
# first line of its --version, the only record of its version that the tool
# itself gives; None: it has none) and the Debian packages it comes from, whose
# versions dpkg names: BUILDINFO's lines after the commit. A commit without a
# lock is built only where every one of these is installed (release/packages.sh's
# HOST_TOOLCHAIN_PACKAGES, which tools/verify and tools/release install, pull
# them in).
TOOLS = (
    ('compiler', 'i686-w64-mingw32-g++-posix --version | head -1',
     ('g++-mingw-w64-i686-posix', 'gcc-mingw-w64-i686-posix')),
    ('binutils', 'i686-w64-mingw32-ld --version | head -1', ('binutils-mingw-w64-i686',)),
    ('windres', 'i686-w64-mingw32-windres --version | head -1', ('binutils-mingw-w64-i686',)),
    ('runtime', None, ('mingw-w64-i686-dev',)),
    ('cmake', 'cmake --version | head -1', ('cmake',)),
    ('ninja', 'ninja --version', ('ninja-build',)),
)
# The runtime has no version of its own to print: it is named so.
RUNTIME = 'MinGW-w64'
# The packages whose versions BUILDINFO names, each once, in TOOLS' order.
TOOLCHAIN_PACKAGES = tuple(dict.fromkeys(p for _, _, packages in TOOLS for p in packages))
# Prints BUILDINFO's toolchain lines, one "name: version (Debian PACKAGE
# VERSION, ...)" line a tool.
TOOLCHAIN_SCRIPT = """
export LC_ALL=C.UTF-8
v() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "not installed"; }
""" + ''.join(f'echo "{name}: {f"$({version})" if version else RUNTIME}'
              f' (Debian {", ".join(f"{p} $(v {p})" for p in packages)})"\n'
              for name, version, packages in TOOLS)


@dataclass
class Build:
    commit: str         # the commit built, as its caller named it
    exe: str            # the built executable's path: a regular file that the chain wrote itself
    toolchain: List[str]  # BUILDINFO's lines after the commit
    in_root: bool       # built in the commit's build root, not with this machine's tools


@dataclass
class Checkout:
    """A commit checked out to be built: its files in folder TREE, the last
    words of its build kept in the file LOG, and how each of its builds runs
    in the sandbox: in a user namespace or not (USER_NAMESPACE, the way that
    userns.can_enter chose), within LIMITS (a sandbox.Limits)."""
    commit: str
    tree: str
    log: str
    user_namespace: bool
    limits: sandbox.Limits

    def build_in(self, root: Optional[str], stop: Optional[threading.Event] = None,
                 lock: Optional[Lock] = None) -> Tuple[bytes, List[str]]:
        """The executable's bytes and the toolchain's lines, built and listed
        side by side in the sandbox of ROOT (None: this machine's system),
        by one deadline; a ChainError when either fails, or when the
        threading.Event STOP is set meanwhile. The listing is the root's
        alone, so it runs beside the build, and with it, for the root of
        LOCK, the lines of the root's lock and packages (check.info_lines);
        the build's words go to the log, so that the root's messages are not
        taken for the build's."""
        terms = sandbox.Terms.from_now(self.user_namespace, self.limits)
        what = (f'commit {self.commit} in its build root' if root else
                f'commit {self.commit} (with this machine\'s tools)')
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            listed = pool.submit(toolchain_lines, root, lock, terms)
            data = built(root, self.tree, self.log, terms, what, stop)
            return data, listed.result()


def git(environment: Mapping[str, str], *arguments: str) -> None:
    """Runs git with ARGUMENTS and ENVIRONMENT, the command's
    (settings.Settings.environment: the caller's less the signing settings)."""
    subprocess.run(['git', *arguments], check=True, stdin=subprocess.DEVNULL, env=environment)


def build_commit(repository: str, commit: str, work: str, settings: Settings) -> Build:
    """Builds COMMIT of REPOSITORY in folder WORK, with the command's SETTINGS
    (a settings.Settings): the executable lands at
    WORK/src/build/RIVuvodaVeder.exe; a Build.

    Nothing of the commit runs outside the sandbox (buildroot.sandbox): its
    files are checked out by git into WORK/tree, without a .git (no hook,
    config or path of the caller's repository reaches the build), go into the
    sandbox as a tar, and only the executable comes out, read with a bound.

    In the sandbox the build and the toolchain's listing get BUILD_ENV alone
    (sandbox.bwrap clears the rest): CFLAGS, LDFLAGS, CMAKE_* and the like
    would change its bytes, and the signing settings are for the signing step
    alone. What runs here, outside it (git, which clones and checks out the
    commit, and the make of the root), gets this process's environment."""
    clone = os.path.join(work, 'git')
    tree = os.path.join(work, 'tree')
    log = os.path.join(work, 'build.log')
    environment = settings.environment
    limits = limits_of(settings)
    entered = checked_out_beside_the_probe(commit, repository, clone, tree, limits, environment)
    # The sandbox entered is one way or the other: True or False, not None.
    checkout = Checkout(commit, tree, log, entered.user_namespace is True, limits)
    in_root = subprocess.run(['git', f'--git-dir={clone}', 'cat-file', '-e', f'{commit}:{LOCK}'],
                             stderr=subprocess.DEVNULL, env=environment).returncode == 0
    if in_root:
        data, toolchain = build_in_root(checkout, clone, work, settings)
    else:
        data, toolchain = build_on_host(checkout)
    return Build(commit, place(work, data), toolchain, in_root)


def checked_out_beside_the_probe(commit: str, repository: str, clone: str, tree: str,
                                 limits: sandbox.Limits,
                                 environment: Mapping[str, str]) -> userns.Sandbox:
    """The sandbox that the build will run in (userns.can_enter), which one
    it is said, and COMMIT cloned from REPOSITORY into CLONE and checked out
    into TREE (see clone_of and check_out) meanwhile, as the probes and git
    are apart and each takes some hundredths of a second. Before anything is
    fetched or made the sandbox can be entered, with the very line that the
    build runs in: its refusal comes first, before any of the checkout's."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        probed = pool.submit(userns.can_enter)
        try:
            size = clone_of(repository, commit, clone, environment)
            check_out(commit, clone, tree, size, limits, environment)
        except ChainError:
            cli.note(probed.result().line())
            raise
        entered = probed.result()
    cli.note(entered.line())
    return entered


def limits_of(settings: Settings) -> sandbox.Limits:
    """The bounds of each build (a sandbox.Limits), as the command's SETTINGS
    have them: BUILD_TIME_LIMIT seconds, BUILD_SPACE_LIMIT MiB."""
    return sandbox.Limits(settings.build_time_limit, settings.build_space_limit << 20)


def clone_of(repository: str, commit: str, clone: str, environment: Mapping[str, str]) -> int:
    """Makes CLONE, a bare clone of REPOSITORY of its own, and returns the
    bytes that COMMIT's files hold; a ChainError when it cannot. git runs
    with ENVIRONMENT (see git)."""
    try:
        # --shared borrows the repository's objects, so any commit in it can be
        # checked out, also one that no branch holds; a clone of its own, so the
        # caller's repository's index and config are not touched.
        git(environment, 'clone', '--quiet', '--shared', '--bare', repository, clone)
        return files_size(clone, commit, environment)
    except subprocess.CalledProcessError:
        raise ChainError(f'Cannot check out commit {commit}.')


def check_out(commit: str, clone: str, tree: str, size: int, limits: sandbox.Limits,
              environment: Mapping[str, str]) -> None:
    """Checks COMMIT out of CLONE into folder TREE; a ChainError when it
    cannot be, or when its files (SIZE bytes) would not fit the build's space
    (LIMITS, a sandbox.Limits)."""
    # Its files go to this machine's disk before the sandbox: a commit whose
    # files (a few MB of objects can hold gigabytes of zeros) would not fit
    # the build's space is refused before they are written.
    if size > limits.space:
        raise ChainError(f'The files of commit {commit} hold {size} bytes, more than a build may'
                         f' write ({limits.space >> 20} MiB, {sandbox.SPACE_SETTING}).')
    try:
        os.mkdir(tree)
        git(environment, f'--git-dir={clone}', f'--work-tree={tree}', '-c',
            'advice.detachedHead=false',
            'checkout', '--quiet', '--detach', commit)
    except subprocess.CalledProcessError:
        raise ChainError(f'Cannot check out commit {commit}.')


# What a build in the root gives: its bytes and the toolchain's lines, or the
# ChainError that ended it.
Attempt = Union[Tuple[bytes, List[str]], ChainError]


def build_in_root(checkout: Checkout, clone: str, work: str, settings: Settings
                  ) -> Tuple[bytes, List[str]]:
    """The executable's bytes and the toolchain's lines (the root's lock and
    packages after them) of CHECKOUT's commit built in the build root of its
    own lock (from CLONE, written in WORK), whatever the working tree holds.

    The root is made (once per lock) or checked once; the build runs in it
    while it is checked, under its file lock, which this process alone holds:
    the build is ended at its bound, and nothing of it holds the lock past
    that."""
    commit = checkout.commit
    lock_path = os.path.join(work, 'build-root.lock')
    with open(lock_path, 'wb') as f:
        f.write(subprocess.run(['git', f'--git-dir={clone}', 'show', f'{commit}:{LOCK}'],
                               check=True, stdout=subprocess.PIPE,
                               env=settings.environment).stdout)

    def attempt(path: str, stop: threading.Event) -> Attempt:
        """The build in the root at PATH and the toolchain's lines as it has
        them; or the ChainError that ended it, which is the build's own, not
        the root's."""
        try:
            return checkout.build_in(path, stop, lock)
        except ChainError as error:
            return error
    try:
        lock = Lock(lock_path, f'{commit}:{LOCK}', setting=settings.build_root_architecture)
        with Root(lock, settings) as root:
            _, result = beside_the_check(root, attempt)
    except ChainError as error:
        # Its own kind, so that a file that Debian's index contradicts
        # stays an answer of no (1), not one of cannot tell.
        raise type(error)(f'{error}\nCannot make the build root of commit {commit},'
                          ' so it cannot be built.')
    if isinstance(result, ChainError):
        raise result
    return result


def beside_the_check(root: Root, attempt: Callable[[str, threading.Event], Attempt]
                     ) -> Tuple[str, Attempt]:
    """ROOT's folder (a make.Root's), checked or made anew, and what ATTEMPT
    (a build: a function of the root's folder and a threading.Event that
    stops it) gives in it. The check of the cached root starts first and the build
    runs in it meanwhile, which the sandbox sees read-only; the build counts
    only when the root checks. When it does not, the build is stopped and
    waited for, and runs again in the root made anew."""
    checking = root.check_started()
    if checking is not None:
        stop = threading.Event()
        passed = False
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            early = pool.submit(attempt, root.path, stop)
            try:
                passed = checking.passed()
            finally:
                if not passed:
                    stop.set()
        if passed:
            return root.path, early.result()
    path = root.made_anew(checking)
    return path, attempt(path, threading.Event())


def build_on_host(checkout: Checkout) -> Tuple[bytes, List[str]]:
    """The executable's bytes and the toolchain's lines of CHECKOUT's commit,
    which has no lock (every one before the root came), built with this
    machine's toolchain, seen read-only in the same sandbox; a ChainError
    naming the toolchain's packages that are not installed, and how to
    install them, before anything is built."""
    missing = ' '.join(missing_packages(TOOLCHAIN_PACKAGES))
    if missing:
        raise ChainError(f'This machine\'s toolchain, which commit {checkout.commit} (it has no'
                         f' build root\'s lock) is built with, lacks {missing}: install them'
                         f' (as root, "apt-get install {missing}"), or run tools/verify or'
                         ' tools/release, which install them for such a commit.')
    return checkout.build_in(None)


def missing_packages(names: Sequence[str]) -> List[str]:
    """Those of the Debian packages NAMES that dpkg-query does not find
    installed on this machine, in their order."""
    try:
        listed = subprocess.run(['dpkg-query', '-W', '-f=${Package}\t${db:Status-Status}\n',
                                 *names], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True).stdout
    except OSError:
        listed = ''
    installed = {name for name, _, status in (line.partition('\t') for line in listed.splitlines())
                 if status == 'installed'}
    return [name for name in names if name not in installed]


def place(work: str, data: bytes) -> str:
    """The path where tools/release takes the executable from, its bytes DATA
    written there in folders that this process made, in WORK."""
    folder = os.path.join(work, 'src', sandbox.OUTPUT_FOLDER)
    os.makedirs(folder)
    path = os.path.join(work, 'src', sandbox.OUTPUT)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644), 'wb') as f:
        f.write(data)
    return path


def files_size(clone: str, commit: str, environment: Mapping[str, str]) -> int:
    """The bytes that COMMIT's files hold, as git's listing of its tree gives
    them (a submodule's entry has none); git runs with ENVIRONMENT."""
    listing = subprocess.run(['git', f'--git-dir={clone}', 'ls-tree', '-r', '-l', '-z', commit],
                             check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             env=environment).stdout
    total = 0
    for entry in filter(None, listing.split(b'\0')):
        fields = entry.partition(b'\t')[0].split()
        if len(fields) == 4 and fields[1] == b'blob' and fields[3].isdigit():
            total += int(fields[3])
    return total


def built(root: Optional[str], tree: str, log: str, terms: sandbox.Terms, what: str,
          stop: Optional[threading.Event] = None) -> bytes:
    """The executable's bytes (see sandbox.build); a failed build shows its words."""
    try:
        return sandbox.build(root, tree, BUILD_COMMAND, log, terms, what, stop)
    except ChainError as error:
        raise ChainError(read(log) + str(error))


def toolchain_lines(root: Optional[str], lock: Optional[Lock],
                    terms: sandbox.Terms) -> List[str]:
    """BUILDINFO's lines after the commit: the toolchain's (see listing), then,
    for ROOT the root of LOCK, the root's lock and packages."""
    lines = listing(root, terms)
    if lock is None or root is None:
        return lines
    return lines + check.info_lines(lock, root)


def listing(root: Optional[str], terms: sandbox.Terms) -> List[str]:
    """The toolchain's lines as ROOT (None: this machine's system) has them,
    listed in the sandbox (no source), on the build's TERMS (a sandbox.Terms)."""
    line = sandbox.bwrap(root, ['bash', '-c', TOOLCHAIN_SCRIPT], terms.user_namespace,
                         space=1 << 20)
    try:
        done = subprocess.run(line, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              env=sandbox.BUILD_ENV, timeout=terms.left())
    except subprocess.TimeoutExpired:
        raise ChainError(f'The toolchain\'s listing did not end within {terms.limits.seconds} s.')
    return lines_of(done)


def read(path: str) -> str:
    with open(path, encoding='utf-8', errors='replace') as f:
        return f.read()


def lines_of(done: subprocess.CompletedProcess) -> List[str]:
    """The output lines of a command that has run (a CompletedProcess); its
    failure ends the build."""
    if done.returncode != 0:
        raise ChainError(f'{done.args[0]} failed (status {done.returncode}).')
    return done.stdout.decode('utf-8').splitlines()
