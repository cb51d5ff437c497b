"""Builds one commit exactly as a release is built, in a clean clone: in the
build root that the commit's own tools/build-root.lock pins, or, for a commit
that has no lock (every one before the root came), with this machine's tools.

    python3 -m notice_release.build REPOSITORY COMMIT WORK

builds COMMIT of REPOSITORY in folder WORK: the executable lands at
WORK/src/build/RIVuvodaVeder.exe, WORK/toolchain gets BUILDINFO's lines after
the commit, and the last line printed is "pinned" or "host".

    python3 -m notice_release.build --command

prints the release build's command (for bash -c, in the source folder)."""

import contextlib
import os
import subprocess
import sys
from dataclasses import dataclass

from . import cli
from .buildroot import check, sandbox
from .buildroot.lock import Lock
from .buildroot.make import Root
from .errors import ChainError

LOCK = 'tools/build-root.lock'
# Installs this machine's toolchain (tools/common.sh's install_missing), which
# only a commit without a lock is built with.
COMMON = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))),
                      'tools', 'common.sh')
INSTALL_HOST_TOOLCHAIN = 'source "$1" && install_missing "${HOST_TOOLCHAIN_PACKAGES[@]}"'
# The release build: the executable alone, without the tests.
BUILD_COMMAND = ('cmake --preset mingw -DBUILD_TESTING=OFF &&'
                 ' cmake --build --preset mingw --target RIVuvodaVeder')
# Prints the tools that make the executable, one "name: version" line each,
# with the Debian packages they come from: BUILDINFO's lines after the commit.
# The first line of each tool's --version is the only record of its version
# that the tool itself gives; dpkg names the package's.
TOOLCHAIN_SCRIPT = r'''
export LC_ALL=C.UTF-8
v() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "not installed"; }
echo "compiler: $(i686-w64-mingw32-g++-posix --version | head -1)" \
     "(Debian g++-mingw-w64-i686-posix $(v g++-mingw-w64-i686-posix)," \
     "gcc-mingw-w64-i686-posix $(v gcc-mingw-w64-i686-posix))"
echo "binutils: $(i686-w64-mingw32-ld --version | head -1)" \
     "(Debian binutils-mingw-w64-i686 $(v binutils-mingw-w64-i686))"
echo "windres: $(i686-w64-mingw32-windres --version | head -1)" \
     "(Debian binutils-mingw-w64-i686 $(v binutils-mingw-w64-i686))"
echo "runtime: MinGW-w64 (Debian mingw-w64-i686-dev $(v mingw-w64-i686-dev))"
echo "cmake: $(cmake --version | head -1) (Debian cmake $(v cmake))"
echo "ninja: $(ninja --version) (Debian ninja-build $(v ninja-build))"
'''


@dataclass
class Build:
    exe: str            # the built executable
    toolchain: list     # BUILDINFO's lines after the commit
    pinned: bool        # built in the commit's build root, not with this machine's tools


def git(*arguments):
    subprocess.run(['git', *arguments], check=True, stdin=subprocess.DEVNULL)


def build_commit(repository, commit, work):
    """Builds COMMIT of REPOSITORY in folder WORK (see above); a Build."""
    src = os.path.join(work, 'src')
    log = os.path.join(work, 'build.log')
    try:
        # --shared borrows the repository's objects, so any commit in it can be
        # checked out, also one that no branch holds.
        git('clone', '--quiet', '--shared', '--no-checkout', repository, src)
        git('-C', src, '-c', 'advice.detachedHead=false', 'checkout', '--quiet', commit)
    except subprocess.CalledProcessError:
        raise ChainError(f'Cannot check out commit {commit}.')
    pinned = subprocess.run(['git', '-C', src, 'cat-file', '-e', f'HEAD:{LOCK}'],
                            stderr=subprocess.DEVNULL).returncode == 0
    # Nothing of the caller's environment reaches the build: CFLAGS, LDFLAGS,
    # CMAKE_* and the like would change its bytes, and the signing settings are
    # for the signing step alone. In the build root it gets a fixed PATH, HOME
    # and locale; on the host, the search path.
    if pinned:
        # The commit's own lock, whatever the working tree holds. The root is
        # made (once per lock) or checked once, before the build, so that its
        # messages show as they come and are not taken for the build's; the
        # build and the toolchain's listing then run in it, under its shared
        # file lock, without checking it again.
        lock = os.path.join(work, 'build-root.lock')
        with open(lock, 'wb') as f:
            f.write(subprocess.run(['git', '-C', src, 'show', f'HEAD:{LOCK}'], check=True,
                                   stdout=subprocess.PIPE).stdout)
        with contextlib.ExitStack() as held:
            try:
                lock = Lock(lock, f'{commit}:{LOCK}')
                root = held.enter_context(Root(lock))
                path = root.ensure()
            except ChainError as error:
                raise ChainError(f'{error}\nCannot make the build root of commit {commit},'
                                 ' so it cannot be built.')
            sandbox.can_enter()
            with open(log, 'wb') as output:
                built = sandbox.run(path, src, ['bash', '-c', BUILD_COMMAND], stdout=output,
                                    stderr=subprocess.STDOUT)
            if built.returncode != 0:
                raise ChainError(read(log) + f'The build of commit {commit} in its build root failed.')
            # The toolchain as the root has it, then the root's lock and packages.
            toolchain = lines_of(sandbox.run(path, src, ['bash', '-c', TOOLCHAIN_SCRIPT],
                                             stdout=subprocess.PIPE))
            toolchain += check.info_lines(lock, path)
    else:
        # Its messages go with the chain's, to standard error.
        if subprocess.run(['bash', '-c', INSTALL_HOST_TOOLCHAIN, '_', COMMON], stdin=subprocess.DEVNULL,
                          stdout=sys.stderr.fileno()).returncode != 0:
            raise ChainError(f'This machine\'s toolchain, which commit {commit} (it has no build'
                             ' root\'s lock) is built with, cannot be installed.')
        with open(log, 'wb') as output:
            built = subprocess.run(['bash', '-c', BUILD_COMMAND], cwd=src, stdout=output,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env={'PATH': os.environ.get('PATH', '/usr/bin:/bin'),
                                        'HOME': work, 'LC_ALL': 'C.UTF-8'})
        if built.returncode != 0:
            raise ChainError(read(log) + f'The build of commit {commit} failed.')
        toolchain = lines_of(subprocess.run(['bash', '-c', TOOLCHAIN_SCRIPT],
                                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL))
    return Build(os.path.join(src, 'build', 'RIVuvodaVeder.exe'), toolchain, pinned)


def read(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        return f.read()


def lines_of(done):
    """The output lines of a command that has run (a CompletedProcess); its
    failure ends the build."""
    if done.returncode != 0:
        raise ChainError(f'{done.args[0]} failed (status {done.returncode}).')
    return done.stdout.decode('utf-8').splitlines()


def main(arguments):
    if arguments == ['--command']:
        print(BUILD_COMMAND)
        return 0
    if len(arguments) != 3:
        print('usage: python3 -m notice_release.build REPOSITORY COMMIT WORK\n'
              '       python3 -m notice_release.build --command', file=sys.stderr)
        return 2
    repository, commit, work = arguments
    built = build_commit(repository, commit, work)
    with open(os.path.join(work, 'toolchain'), 'w') as f:
        f.write(''.join(line + '\n' for line in built.toolchain))
    print('pinned' if built.pinned else 'host')
    return 0


if __name__ == '__main__':
    cli.run(main, sys.argv[1:])
