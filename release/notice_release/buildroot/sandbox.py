"""How the root is made and entered: as real root, or as an ordinary user in
a user namespace (see notice_release.userns), and the bubblewrap command line
that runs a command in the root."""

import os
import pwd
import subprocess

from .. import userns
from ..errors import ChainError

SOURCE_MOUNT = '/src'           # where the source is inside the root
# What the build inside the root gets as its environment, and nothing else.
BUILD_ENV = {'PATH': '/usr/bin:/bin', 'HOME': '/tmp', 'LC_ALL': 'C.UTF-8'}


def can_unshare_user():
    """Whether this process may make a user namespace (not from inside a chroot,
    not where the system forbids it)."""
    return userns.user_namespace() is None


def mode():
    """How to make the root and enter it: "root" as real root; "unshare" as an
    ordinary user who may make user namespaces and has subordinate ids."""
    if os.geteuid() == 0:
        return 'root'
    if not can_unshare_user():
        raise ChainError('This user is not root and may not make a user namespace (the system'
                         ' forbids it, or this runs inside a chroot), so the build root can be'
                         ' made neither way: run as root, or where user namespaces are allowed.')
    user = pwd.getpwuid(os.getuid()).pw_name
    for path in ('/etc/subuid', '/etc/subgid'):
        try:
            with open(path) as f:
                owners = [line.split(':', 1)[0] for line in f if line.count(':') == 2]
        except OSError:
            owners = []
        if user not in owners and str(os.getuid()) not in owners:
            raise ChainError(f'{path} gives {user} no range of subordinate ids, which making the'
                             f' root as an ordinary user needs: as root, run'
                             f' "usermod --add-subuids 100000-165535 --add-subgids 100000-165535 {user}".')
    # The mapping is made by the set-user-id newuidmap, which cannot work
    # under no_new_privs (as in a container that bubblewrap runs).
    if userns.mapped_user_namespace() is not None:
        with open('/proc/self/status') as f:
            no_new_privs = any(line.split() == ['NoNewPrivs:', '1'] for line in f)
        raise ChainError(f'{user} may make a user namespace but not map its subordinate ids into'
                         ' it with newuidmap' + (', as this process runs with no_new_privs (inside a'
                         ' container?)' if no_new_privs else '') + ', so the build root cannot be'
                         ' made as this user: make it as root.')
    return 'unshare'


def bwrap(root, src, command, as_root=None):
    """The command line that runs COMMAND in ROOT, read-only, with SRC bound
    read-write at /src: no network and no other namespace shared with the host,
    a private /tmp, /dev and /proc, and no environment but BUILD_ENV. AS_ROOT:
    whether it is run by root (default: whether this process is)."""
    if as_root is None:
        as_root = os.geteuid() == 0
    # Every namespace but the user one, which root does not need and which,
    # inside a container, can keep a fresh /proc from being mounted; an
    # ordinary user needs one, and gets it from --unshare-all.
    if as_root:
        unshare = ['--unshare-net', '--unshare-pid', '--unshare-ipc', '--unshare-uts',
                   '--unshare-cgroup-try']
    else:
        unshare = ['--unshare-all']
    line = ['bwrap'] + unshare + ['--die-with-parent', '--new-session',
            '--ro-bind', root, '/', '--dev', '/dev', '--proc', '/proc', '--tmpfs', '/tmp',
            '--bind', src, SOURCE_MOUNT, '--chdir', SOURCE_MOUNT, '--clearenv']
    for key, value in BUILD_ENV.items():
        line += ['--setenv', key, value]
    return line + ['--'] + command


def can_enter():
    """Ends with a ChainError unless this process can run a command in a root."""
    if os.geteuid() != 0 and not can_unshare_user():
        raise ChainError('This user is not root and may not make a user namespace, so nothing'
                         ' can be run in the build root.')
    if not root_is_a_mount_point():
        raise ChainError('This runs in a chroot whose folder is not a mount point, in which'
                         ' bubblewrap cannot make the build root\'s sandbox: bind-mount the'
                         ' chroot\'s folder on itself ("mount --bind DIR DIR") before entering it.')


def root_is_a_mount_point():
    """Whether this process's / is a mount point, which bubblewrap needs (it
    makes / a slave mount first). Inside a plain chroot of a folder it is not.
    Without /proc it cannot be told, and is taken to be one."""
    try:
        with open('/proc/self/mountinfo') as f:
            # The fifth field is where the mount is, as this process sees it.
            return any(line.split()[4:5] == ['/'] for line in f)
    except OSError:
        return True


def run(root, src, command, **options):
    """Runs COMMAND in ROOT with SRC at /src (see bwrap), without standard
    input; OPTIONS go to subprocess.run. Call can_enter first."""
    return subprocess.run(bwrap(root, src, command), stdin=subprocess.DEVNULL,
                          env=BUILD_ENV, **options)
