"""Builds one commit exactly as a release is built, from a clean checkout, in
the sandbox (buildroot.sandbox): in the build root that the commit's own
tools/build-root.lock pins, or, for a commit that has no lock (every one
before the root came), with this machine's tools, seen read-only.
build_commit is what tools/verify and tools/release build with; BUILD_COMMAND
is the release build's command (for bash -c, in the source folder), and
TOOLCHAIN_SCRIPT lists the tools it is made with, BUILDINFO's lines."""

import concurrent.futures
import contextlib
import os
import subprocess
import sys
from dataclasses import dataclass

from . import ROOT, cli, userns
from .buildroot import check, sandbox
from .buildroot.lock import Lock
from .buildroot.make import Root
from .errors import ChainError

LOCK = 'tools/build-root.lock'
# Installs this machine's toolchain (tools/common.sh's install_missing), which
# only a commit without a lock is built with.
COMMON = os.path.join(ROOT, 'tools', 'common.sh')
INSTALL_HOST_TOOLCHAIN = 'source "$1" && install_missing "${HOST_TOOLCHAIN_PACKAGES[@]}"'
# The release build: the executable alone, without the tests.
BUILD_COMMAND = ('cmake --preset mingw -DBUILD_TESTING=OFF &&'
                 ' cmake --build --preset mingw --target RIVuvodaVeder')
# The tools that make the executable, each with what says its version (the
# first line of its --version, the only record of its version that the tool
# itself gives; None: it has none) and the Debian packages it comes from, whose
# versions dpkg names: BUILDINFO's lines after the commit.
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
    exe: str            # the built executable: a regular file that the chain wrote itself
    toolchain: list     # BUILDINFO's lines after the commit
    in_root: bool       # built in the commit's build root, not with this machine's tools


def git(environment, *arguments):
    """Runs git with ARGUMENTS and ENVIRONMENT, the command's
    (settings.Settings.environment: the caller's less the signing settings)."""
    subprocess.run(['git', *arguments], check=True, stdin=subprocess.DEVNULL, env=environment)


def build_commit(repository, commit, work, settings):
    """Builds COMMIT of REPOSITORY in folder WORK, with the command's SETTINGS
    (a settings.Settings): the executable lands at
    WORK/src/build/RIVuvodaVeder.exe; a Build.

    Nothing of the commit runs outside the sandbox (buildroot.sandbox): its
    files are checked out by git into WORK/tree, without a .git (no hook,
    config or path of the caller's repository reaches the build), go into the
    sandbox as a tar, and only the executable comes out, read with a bound."""
    clone = os.path.join(work, 'git')
    tree = os.path.join(work, 'tree')
    log = os.path.join(work, 'build.log')
    # Before anything is fetched or made: the sandbox can be entered, with the
    # very line that the build runs in, and which one it is said.
    cli.note(userns.can_enter().line())
    environment = settings.environment
    size = clone_of(repository, commit, clone, environment)
    bounds = sandbox.limits(settings)
    check_out(commit, clone, tree, size, bounds, environment)
    in_root = subprocess.run(['git', f'--git-dir={clone}', 'cat-file', '-e', f'{commit}:{LOCK}'],
                             stderr=subprocess.DEVNULL, env=environment).returncode == 0
    # Nothing of the caller's environment reaches the build: CFLAGS, LDFLAGS,
    # CMAKE_* and the like would change its bytes, and the signing settings are
    # for the signing step alone. It gets BUILD_ENV alone.
    if in_root:
        exe, toolchain = build_in_root(clone, commit, work, tree, log, bounds, settings)
    else:
        exe, toolchain = build_on_host(commit, tree, log, bounds)
    return Build(place(work, exe), toolchain, in_root)


def clone_of(repository, commit, clone, environment):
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


def check_out(commit, clone, tree, size, bounds, environment):
    """Checks COMMIT out of CLONE into folder TREE; a ChainError when it
    cannot be, or when its files (SIZE bytes) would not fit the build's space
    (BOUNDS, a sandbox.Limits)."""
    # Its files go to this machine's disk before the sandbox: a commit whose
    # files (a few MB of objects can hold gigabytes of zeros) would not fit
    # the build's space is refused before they are written.
    if size > bounds.space:
        raise ChainError(f'The files of commit {commit} hold {size} bytes, more than a build may'
                         f' write ({bounds.space >> 20} MiB, {sandbox.SPACE_SETTING}).')
    try:
        os.mkdir(tree)
        git(environment, f'--git-dir={clone}', f'--work-tree={tree}', '-c',
            'advice.detachedHead=false',
            'checkout', '--quiet', '--detach', commit)
    except subprocess.CalledProcessError:
        raise ChainError(f'Cannot check out commit {commit}.')


def build_in_root(clone, commit, work, tree, log, bounds, settings):
    """The executable's bytes and the toolchain's lines (the root's lock and
    packages after them) of COMMIT built in the build root of its own lock,
    whatever the working tree holds.

    The root is made (once per lock) or checked once; the build and the
    toolchain's listing run in it while it is checked (their words go to the
    log, so the root's messages are not taken for the build's), under its file
    lock, which this process alone holds: the build is ended at its bound, and
    nothing of it holds the lock past that."""
    lock_path = os.path.join(work, 'build-root.lock')
    with open(lock_path, 'wb') as f:
        f.write(subprocess.run(['git', f'--git-dir={clone}', 'show', f'{commit}:{LOCK}'],
                               check=True, stdout=subprocess.PIPE,
                               env=settings.environment).stdout)

    def build_in(path, stop):
        """The build in the root at PATH and the toolchain's lines as it has
        them; or the ChainError that ended it."""
        try:
            # The listing is the root's alone, so it runs beside the build.
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                listed = pool.submit(listing, path, bounds)
                exe = built(path, tree, log, bounds, f'commit {commit} in its build root', stop)
                return exe, listed.result()
        except ChainError as error:
            return error
    with contextlib.ExitStack() as held:
        try:
            lock = Lock(lock_path, f'{commit}:{LOCK}', setting=settings.build_root_architecture)
            root = held.enter_context(Root(lock, settings))
            # The build runs while the cached root is checked, and counts only
            # when it checks (see Root.ensure).
            path, result = root.ensure(build_in)
        except ChainError as error:
            # Its own kind, so that a file that Debian's index contradicts
            # stays an answer of no (1), not one of cannot tell.
            raise type(error)(f'{error}\nCannot make the build root of commit {commit},'
                              ' so it cannot be built.')
        if isinstance(result, ChainError):
            raise result
        exe, toolchain = result
        # Then the root's lock and packages.
        return exe, toolchain + check.info_lines(lock, path)


def build_on_host(commit, tree, log, bounds):
    """The executable's bytes and the toolchain's lines of COMMIT, which has
    no lock (every one before the root came), built with this machine's
    toolchain, seen read-only in the same sandbox. The installer's messages go
    with the chain's, to standard error; the installer is the caller's own
    checkout's."""
    if subprocess.run(['bash', '-c', INSTALL_HOST_TOOLCHAIN, '_', COMMON], stdin=subprocess.DEVNULL,
                      stdout=sys.stderr.fileno()).returncode != 0:
        raise ChainError(f'This machine\'s toolchain, which commit {commit} (it has no build'
                         ' root\'s lock) is built with, cannot be installed.')
    exe = built(None, tree, log, bounds, f'commit {commit} (with this machine\'s tools)')
    return exe, listing(None, bounds)


def place(work, exe):
    """The path where tools/release takes the executable EXE (its bytes) from,
    written there in folders that this process made, in WORK."""
    folder = os.path.join(work, 'src', sandbox.OUTPUT_FOLDER)
    os.makedirs(folder)
    path = os.path.join(work, 'src', sandbox.OUTPUT)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644), 'wb') as f:
        f.write(exe)
    return path


def files_size(clone, commit, environment):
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


def built(root, tree, log, bounds, what, stop=None):
    """The executable's bytes (see sandbox.build); a failed build shows its words."""
    try:
        return sandbox.build(root, tree, BUILD_COMMAND, log, bounds, what, stop)
    except ChainError as error:
        raise ChainError(read(log) + str(error))


def listing(root, bounds):
    """The toolchain's lines as ROOT (None: this machine's system) has them,
    listed in the sandbox (no source), with the build's time bound."""
    try:
        done = subprocess.run(sandbox.bwrap(root, ['bash', '-c', TOOLCHAIN_SCRIPT], space=1 << 20),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              env=sandbox.BUILD_ENV, timeout=bounds.seconds)
    except subprocess.TimeoutExpired:
        raise ChainError(f'The toolchain\'s listing did not end within {bounds.seconds} s.')
    return lines_of(done)


def read(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        return f.read()


def lines_of(done):
    """The output lines of a command that has run (a CompletedProcess); its
    failure ends the build."""
    if done.returncode != 0:
        raise ChainError(f'{done.args[0]} failed (status {done.returncode}).')
    return done.stdout.decode('utf-8').splitlines()
