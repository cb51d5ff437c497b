"""The sandbox that everything of a commit runs in: its line, the build in
it, and the judging of what the build hands out. Which way it is entered
userns.py probes, with this module's own line, and the caller hands the way
chosen down (user_namespace), with a build's bounds and deadline (Terms);
make.py makes the root.

The sandbox (bubblewrap) holds no privilege: every capability is dropped, as
root and as an ordinary user alike, and it runs in a user namespace of its own
wherever the kernel allows one (see userns.py); it shares no
network, pid, ipc or uts namespace with the host, and it sees only a
read-only system (a cached root, or a read-only view of this machine's
/usr for a commit without a lock), a private /dev and /proc, a /tmp and a
/src of bounded size on tmpfs, and nothing of the caller's home, caches or
clones.

A build (see build) gets its source as a tar on standard input, unpacks it
into /src and runs; then the sandbox's own script ends every other process
of the sandbox and hands out the output alone, as a tar on standard output,
which is read here with a size bound and judged by tarfile: the build's
folder must be a folder and its executable a regular file."""

import io
import os
import select
import shlex
import signal
import subprocess
import tarfile
import threading
import time
from dataclasses import dataclass
from typing import IO, Any, List, Literal, Optional, Tuple, Union

from .. import pe, settings as declared
from ..errors import ChainError

SOURCE_MOUNT = '/src'           # where the source is inside the root
# What the build inside the root gets as its environment, and nothing else.
BUILD_ENV = {'PATH': '/usr/bin:/bin', 'HOME': '/tmp', 'LC_ALL': 'C.UTF-8'}
# The build's output, relative to the source folder: its folder and its executable.
OUTPUT_FOLDER = 'build'
OUTPUT = OUTPUT_FOLDER + '/RIVuvodaVeder.exe'
# Far above the release (some 19 KB), far below what memory can hold: the
# bound of any file the chain reads as a release.
OUTPUT_LIMIT = pe.READ_LIMIT
# What is kept of the build's words: the last of them, where its errors are.
LOG_LIMIT = 1 << 20
# The settings of the bounds, and their defaults: a build takes seconds and
# writes some megabytes.
TIME_SETTING, SPACE_SETTING = 'BUILD_TIME_LIMIT', 'BUILD_SPACE_LIMIT'
# MiB, for /src and for /tmp each, where a caller gives no bound.
SPACE_DEFAULT: int = declared.default(SPACE_SETTING)
# The script's own statuses, which no status of the build can be taken for.
BUILD_FAILED, SPACE_FULL, UNPACK_FAILED = 71, 75, 70
# A folder with less than this many bytes free is taken to be full.
NEARLY_FULL = 1 << 20
# Runs in the sandbox: $1 is the build command. The source comes on standard
# input; the build gets none, and writes its words to standard error, so that
# standard output carries the output's tar alone. After the build every other
# process of the sandbox (its own pid namespace) is ended, so nothing the build
# left behind can change the output while it is read or outlive the sandbox.
# A failed build whose /src or /tmp is (nearly) full is said to have hit the bound.
BUILD_SCRIPT = fr'''
cd {shlex.quote(SOURCE_MOUNT)} || exit {UNPACK_FAILED}
tar -x -p --no-same-owner -f - || exit {UNPACK_FAILED}
bash -c "$1" </dev/null >&2
status=$?
kill -KILL -1 2>/dev/null
kill -KILL -1 2>/dev/null
full() {{ set -- $(stat -f -c '%a %S' "$1"); [ $(( $1 * $2 )) -lt {NEARLY_FULL} ]; }}
if [ $status -ne 0 ]; then
    if full {shlex.quote(SOURCE_MOUNT)} || full /tmp; then exit {SPACE_FULL}; fi
    exit {BUILD_FAILED}
fi
exec tar -c --no-recursion -f - {shlex.quote(OUTPUT_FOLDER)} {shlex.quote(OUTPUT)}
'''
# What of this machine's system a commit without a lock is built with: /usr
# and the links (or folders) of merged /usr, the alternatives' links, dpkg's
# records for the toolchain's listing and the loader's cache. Not the rest of
# /etc, nor /home, /root, /tmp, /var or any cache.
SYSTEM_TOP = ('bin', 'sbin', 'lib', 'lib32', 'lib64', 'libx32')
SYSTEM_PATHS = ('/etc/alternatives', '/var/lib/dpkg', '/etc/ld.so.cache')


@dataclass(frozen=True)
class Limits:
    seconds: float      # for all that one build runs in the sandbox (TIME_SETTING)
    space: int          # bytes, that /src and /tmp may each hold (SPACE_SETTING)


@dataclass(frozen=True)
class Terms:
    """What one build runs in the sandbox on: in a user namespace of its own
    or not (USER_NAMESPACE, the way that userns.can_enter chose), within
    LIMITS, and by DEADLINE (time.monotonic), for all that it runs there."""
    user_namespace: bool
    limits: Limits
    deadline: float

    @classmethod
    def from_now(cls, user_namespace: bool, limits: Limits) -> 'Terms':
        """The terms of a build that starts now: the one place where a build's
        deadline is set, from its time bound."""
        return cls(user_namespace, limits, time.monotonic() + limits.seconds)

    def left(self) -> float:
        """The seconds left before the deadline (none, once it has passed)."""
        return max(0.0, self.deadline - time.monotonic())


def probe_line(user_namespace: bool) -> List[str]:
    """The sandbox's own line (see bwrap), on this machine's system view, that
    runs "true": what entering the sandbox is probed with (userns.found)."""
    return bwrap(None, ['true'], user_namespace, space=1 << 20)


def system_view() -> List[str]:
    """The bwrap options that show this machine's system read-only (see
    SYSTEM_TOP and SYSTEM_PATHS), for a commit without a lock."""
    line = ['--ro-bind', '/usr', '/usr']
    for top in SYSTEM_TOP:
        path = '/' + top
        if os.path.islink(path):
            line += ['--symlink', os.readlink(path), path]
        elif os.path.isdir(path):
            line += ['--ro-bind', path, path]
    for path in SYSTEM_PATHS:
        if os.path.lexists(path):
            line += ['--ro-bind', path, path]
    return line


def bwrap(root: Optional[str], command: List[str], user_namespace: bool,
          src: Optional[str] = None, space: Optional[int] = None) -> List[str]:
    """The command line that runs COMMAND with no capability, no network and no
    namespace shared with the host, in ROOT read-only (None: this machine's
    system, see system_view), with a private /dev and /proc, /tmp on a tmpfs of
    SPACE bytes, and at /src either the caller's folder SRC, writable, or (no
    SRC) a tmpfs of SPACE bytes; no environment but BUILD_ENV. USER_NAMESPACE:
    whether it runs in a user namespace of its own, else as root of the host's
    (the way that userns.can_enter chose: an ordinary user always has one, as
    it could not run bubblewrap otherwise)."""
    if space is None:
        space = SPACE_DEFAULT << 20
    if not user_namespace:
        # Where no user namespace can be made (a chroot), root runs as root of
        # the host's, but without any capability.
        unshare = ['--unshare-net', '--unshare-pid', '--unshare-ipc', '--unshare-uts',
                   '--unshare-cgroup-try']
    else:
        unshare = ['--unshare-all', '--unshare-user']
    line = ['bwrap'] + unshare + ['--cap-drop', 'ALL', '--die-with-parent', '--new-session']
    line += ['--ro-bind', root, '/'] if root is not None else system_view()
    # /proc and /dev read-only: uid 0 of the host (root without a user
    # namespace, or root mapped to itself in one) may write sysctls such as
    # kernel.core_pattern and /proc/sysrq-trigger by owner alone, with no
    # capability; and /dev is a tmpfs of no bound. Its devices still work.
    line += ['--dev', '/dev', '--proc', '/proc', '--remount-ro', '/proc', '--remount-ro', '/dev',
             '--size', str(space), '--tmpfs', '/tmp']
    line += ['--bind', src, SOURCE_MOUNT] if src else ['--size', str(space), '--tmpfs', SOURCE_MOUNT]
    if root is None:
        # The folder that bwrap made to hold the view, read-only once it is made.
        line += ['--remount-ro', '/']
    line += ['--chdir', SOURCE_MOUNT, '--clearenv']
    for key, value in BUILD_ENV.items():
        line += ['--setenv', key, value]
    return line + ['--'] + command


def run(root: Optional[str], src: str, command: List[str], user_namespace: bool,
        **options: Any) -> subprocess.CompletedProcess:
    """Runs COMMAND in ROOT (None: this machine's system) with the caller's
    folder SRC at /src, in a user namespace or not (see bwrap: the way that
    userns.can_enter chose), without standard input; OPTIONS go to
    subprocess.run."""
    return subprocess.run(bwrap(root, command, user_namespace, src=src),
                          stdin=subprocess.DEVNULL, env=BUILD_ENV, **options)


def end(process: subprocess.Popen) -> None:
    """Ends PROCESS (a bwrap, or the tar that feeds one) and with it its
    sandbox: bwrap's own child is pid 1 of the sandbox's pid namespace and
    dies with bwrap (--die-with-parent), and the kernel ends every process of
    a namespace whose pid 1 ends."""
    if process.poll() is None:
        process.kill()
    process.wait()


def bounded_output(process: subprocess.Popen, terms: Terms, limit: int, stop: threading.Event
                   ) -> Tuple[Union[bytes, None, Literal[False]], bytes]:
    """What PROCESS writes on its standard output, at most LIMIT bytes, and the
    last LOG_LIMIT bytes of what it writes on standard error, both read until
    it closes its standard output, the deadline of TERMS passes or the event
    STOP is set: (the output, None past the time or when stopped, False past
    the size; the words)."""
    chunks: List[bytes] = []
    size, words = 0, bytearray()
    stdout, stderr = pipes(process)
    open_fds = {stdout.fileno(), stderr.fileno()}
    while stdout.fileno() in open_fds:
        left = terms.left()
        if left <= 0 or stop.is_set():
            return None, bytes(words)
        ready, _, _ = select.select(list(open_fds), [], [], min(left, 0.05))
        for fd in ready:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                open_fds.discard(fd)
            elif fd == stderr.fileno():
                words += chunk
                del words[:-LOG_LIMIT]
            else:
                size += len(chunk)
                if size > limit:
                    return False, bytes(words)
                chunks.append(chunk)
    # The words that come after the output: read until the sandbox ends.
    while open_fds:
        ready, _, _ = select.select(list(open_fds), [], [], terms.left())
        if not ready:
            return None, bytes(words)
        chunk = os.read(stderr.fileno(), 1 << 16)
        if not chunk:
            break
        words += chunk
        del words[:-LOG_LIMIT]
    return b''.join(chunks), bytes(words)


def build(root: Optional[str], tree: str, command: str, log: str, terms: Terms, what: str,
          stop: Optional[threading.Event] = None) -> bytes:
    """Builds in the sandbox of ROOT (None: this machine's system), on TERMS
    (a Terms): the folder TREE (the checked-out source) goes in as a tar,
    COMMAND runs in /src with the last of its words going to the file LOG, and
    the bytes of the regular file OUTPUT that it made come out; ChainError
    when it fails, passes one of its bounds or made no regular file, or when
    the threading.Event STOP is set meanwhile. WHAT names the build in
    messages."""
    limits = terms.limits
    line = bwrap(root, ['bash', '-c', BUILD_SCRIPT, 'build', command], terms.user_namespace,
                 space=limits.space)
    # git's checkout made TREE; tar stores its links as links, and packs it
    # while the sandbox is set up, straight into the sandbox's unpacking.
    packing = subprocess.Popen(['tar', '-c', '-f', '-', '-C', tree, '--', '.'],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    assert packing.stdout is not None
    packed_tar = packing.stdout
    try:
        process = subprocess.Popen(line, stdin=packed_tar, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=BUILD_ENV, start_new_session=True)
    except BaseException:
        end(packing)
        raise
    finally:
        packed_tar.close()
    try:
        data, words = bounded_output(process, terms, OUTPUT_LIMIT + (1 << 20),
                                     stop or threading.Event())
        if data is not None and data is not False:
            try:
                process.wait(terms.left())
            except subprocess.TimeoutExpired:
                data = None
    finally:
        for pipe in pipes(process):
            pipe.close()
        end(process)
        end(packing)
    packed(packing)
    with open(log, 'wb') as f:
        f.write(words)
    if data is None and stop is not None and stop.is_set():
        raise ChainError(f'The build of {what} was stopped.')
    if data is None:
        raise ChainError(f'The build of {what} did not end within its time bound of'
                         f' {limits.seconds} s ({TIME_SETTING}): it was ended, with all its processes.')
    if data is False:
        raise ChainError(f'The build of {what} handed out more than {OUTPUT_LIMIT} bytes:'
                         ' the build did not make a regular file of a release\'s size.')
    if process.returncode == SPACE_FULL:
        raise ChainError(f'The build of {what} failed with its source folder or /tmp full: it may'
                         f' write {limits.space >> 20} MiB in each ({SPACE_SETTING}, in MiB).')
    if process.returncode in (BUILD_FAILED, UNPACK_FAILED):
        raise ChainError(f'The build of {what} failed.')
    return output_file(data, what)


def pipes(process: subprocess.Popen) -> Tuple[IO[bytes], IO[bytes]]:
    """The standard output and error of PROCESS, which was started with a
    pipe for each."""
    assert process.stdout is not None and process.stderr is not None
    return process.stdout, process.stderr


def packed(packing: subprocess.Popen) -> None:
    """Judges PACKING, the tar of the source, ended with the sandbox (see
    end): one that failed is an error of this machine (CalledProcessError),
    as the tree is the chain's own checkout; one that the sandbox stopped
    reading (a broken pipe) or that ended with it is not, as the sandbox's
    own status says why it ended."""
    status = packing.returncode
    if status not in (0, -signal.SIGPIPE, -signal.SIGKILL):
        raise subprocess.CalledProcessError(status, packing.args)


def output_file(data: bytes, what: str) -> bytes:
    """The bytes of the executable in DATA, the tar that the sandbox handed out:
    OUTPUT_FOLDER a folder, then OUTPUT a regular file; ChainError for anything else."""
    wrong = ChainError(f'The build of {what} did not make a regular file {OUTPUT}'
                       ' (inside a folder of the build), so it cannot be compared.')
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode='r:') as tar:
            members = tar.getmembers()
            if [m.name for m in members] != [OUTPUT_FOLDER, OUTPUT] or not members[0].isdir() \
                    or not members[1].isreg() or members[1].size > OUTPUT_LIMIT:
                raise wrong
            extracted = tar.extractfile(members[1])
            if extracted is None:
                raise wrong
            return extracted.read()
    except (tarfile.TarError, EOFError):
        raise wrong
