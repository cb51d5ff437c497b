"""Which sandbox this process can enter, and why not the other: the probes
of user namespaces (plain, and with this user's subordinate ids mapped) and
of the sandbox's own bubblewrap line, each in the two ways it can run (in a
user namespace; as uid 0 without one), with the causes named when neither
can be entered and what to do about them. The chain asks here, once, which
sandbox it enters (found, can_enter, sandbox_user_namespace) and how the root
is made (mode: as root, or as an ordinary user in a user namespace). The line
probed is sandbox.py's own (probe_line); the way chosen here is handed down to
what runs in the sandbox (sandbox.bwrap's user_namespace), which asks nothing
of this module.

Each probe is bounded in time, runs in a session of its own with no hold on the
caller's output, and its whole process group is ended after it. That matters:
util-linux's unshare, asked to map subordinate ids, first forks a child that
waits to run newuidmap; where the kernel refuses the namespace (inside a
chroot) the parent fails at once and that child would wait forever, holding
whatever output it was given.

    python3 -m notice_release.buildroot.userns [--map]

prints which sandbox the build gets here and why not the other, and ends 0
when that is one in a user namespace, 1 when it is not (none can be made, or
none with a fresh /proc, or none can be entered at all). With --map it asks
only whether a user namespace with this user's subordinate ids mapped (what
making the root as an ordinary user needs) can be made: 0 when it can, 1
printing why not."""

import functools
import os
import pwd
import signal
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from .. import cli
from ..errors import ChainError
from .sandbox import probe_line

# Long enough for a loaded machine; a working probe takes milliseconds.
PROBE_SECONDS = 10
# The capabilities that bubblewrap needs as root without a user namespace:
# to make its namespaces and mounts, and to bring up the loopback of its own
# network namespace (linux/capability.h).
CAP_NET_ADMIN, CAP_SYS_ADMIN = 12, 21
NEEDED_CAPABILITIES = (('CAP_SYS_ADMIN', CAP_SYS_ADMIN), ('CAP_NET_ADMIN', CAP_NET_ADMIN))
# The files by which a container runtime marks the containers it runs.
RUNTIMES = (('/run/.containerenv', 'Podman'), ('/.dockerenv', 'Docker'))
# What each runtime needs so that the sandbox can be entered in its container:
# a whole /proc (no fresh /proc is allowed in a user namespace while parts of
# the container's own are covered), and for Docker also its seccomp and
# AppArmor profiles, which refuse the namespaces and mounts themselves.
REMEDIES = {
    'Podman': 'run the container with "--security-opt unmask=ALL" (a /proc with nothing'
              ' covered), or with "--privileged"',
    'Docker': 'run the container with "--security-opt systempaths=unconfined --security-opt'
              ' seccomp=unconfined" (and "--security-opt apparmor=unconfined" where AppArmor'
              ' is on), or with "--privileged"',
}
ON_A_HOST = ('or run the command as an ordinary user on a host that allows user namespaces'
             ' (as Debian, Fedora and Ubuntu do by default)')
# What the sandbox without a user namespace leaves uncontained (see the
# security boundary in release/README.md).
UNCONTAINED = ("uid 0's key rings, the resource limits counted per user, and the kernel's"
               " interfaces that check the uid and no capability")
IN_A_USER_NAMESPACE, AS_UID_0 = 'in a user namespace', 'as uid 0 without a user namespace'


def probe(command: List[str], seconds: float = PROBE_SECONDS) -> Tuple[bool, str]:
    """Runs COMMAND as a probe: (whether it ended with status 0, what it said,
    or that it did not end within SECONDS)."""
    with tempfile.TemporaryFile() as said:
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=said, start_new_session=True)
        except OSError as error:
            return False, f'{command[0]}: {error.strerror}'
        try:
            status = process.wait(seconds)
        except subprocess.TimeoutExpired:
            status = None
        finally:
            # Whatever it left behind in its group goes with it.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        said.seek(0)
        words = said.read().decode('utf-8', 'replace').strip()
    if status is None:
        return False, f'"{" ".join(command)}" did not end within {seconds} s'
    return status == 0, words or f'"{" ".join(command)}" ended with status {status}'


def user_namespace() -> Optional[str]:
    """Why a user namespace cannot be made here, or None when it can. Inside a
    chroot the kernel refuses one; --map-root-user maps the caller alone, which
    needs no helper process."""
    works, words = probe(['unshare', '--user', '--map-root-user', 'true'])
    return None if works else words


def mapped_user_namespace() -> Optional[str]:
    """Why a user namespace with this user's subordinate ids (mapped by the
    set-user-id newuidmap) cannot be made here, or None when it can. The plain
    namespace is probed first, as the mapping probe is the one that can hang."""
    why = user_namespace()
    if why is not None:
        return why
    works, words = probe(['unshare', '--user', '--map-root-user', '--map-auto', 'true'])
    return None if works else words


def status_field(name: str, default: str = '0') -> str:
    """A field of this process's /proc/self/status (CapEff, Seccomp, ...);
    DEFAULT where there is none, as in a chroot without /proc."""
    try:
        with open('/proc/self/status') as f:
            for line in f:
                key, _, value = line.partition(':')
                if key == name:
                    return value.strip()
    except OSError:
        pass
    return default


def effective_capabilities() -> int:
    """This process's effective capabilities, as a set of bits."""
    return int(status_field('CapEff'), 16)


def seccomp_filtered() -> bool:
    """Whether a seccomp filter is on for this process (as Docker's default
    profile is, which refuses new namespaces without CAP_SYS_ADMIN)."""
    return status_field('Seccomp') == '2'


def missing_capabilities() -> List[str]:
    """The names of the capabilities that root's sandbox without a user
    namespace needs and this process lacks."""
    have = effective_capabilities()
    return [name for name, bit in NEEDED_CAPABILITIES if not have >> bit & 1]


def covered_proc(mountinfo: str = '/proc/self/mountinfo') -> List[str]:
    """The mounts that cover parts of this /proc (as a container's runtime
    covers /proc/keys, /proc/timer_list and the like), in their order; the
    kernel's own binfmt_misc below /proc/sys is none of them."""
    covered = []
    try:
        with open(mountinfo) as f:
            for line in f:
                fields = line.split()
                # The fifth field is where the mount is; after " - ", its type.
                if len(fields) < 5 or not fields[4].startswith('/proc/'):
                    continue
                kind = fields[fields.index('-') + 1] if '-' in fields[6:] else ''
                if kind not in ('binfmt_misc', 'autofs'):
                    covered.append(fields[4].replace('\\040', ' '))
    except OSError:
        pass
    return covered


def container(marks: Sequence[Tuple[str, str]] = RUNTIMES) -> Optional[str]:
    """The container runtime that marked this system as its container, or None."""
    return next((name for path, name in marks if os.path.exists(path)), None)


@dataclass
class Sandbox:
    """Which sandbox this process can enter: user_namespace is True (one in a
    user namespace), False (as uid 0 without one) or None (none at all);
    why_not holds, for each way that cannot be entered, its cause."""
    user_namespace: Optional[bool]
    why_not: Dict[str, str] = field(default_factory=dict)
    ordinary_user: bool = False
    runtime: Optional[str] = None

    def line(self, what: str = 'The build') -> str:
        """The one line that says which sandbox WHAT runs in."""
        if self.user_namespace:
            who = 'this user' if self.ordinary_user else "this machine's uid 0 mapped to itself"
            return (f'{what} runs in the sandbox in a user namespace of its own'
                    f' ({who}), with no capability.')
        return (f"{what} runs in the sandbox as this machine's uid 0, with no capability but"
                f' in no user namespace, as none can be entered here ({self.why_not[IN_A_USER_NAMESPACE]}):'
                f' this does not contain {UNCONTAINED}; for the stronger sandbox run where user'
                ' namespaces are allowed, or as an ordinary user.')

    def refusal(self) -> str:
        """What to say when no sandbox can be entered: the causes and what to do."""
        causes = '; '.join(f'{way}, {why}' for way, why in self.why_not.items())
        in_containers = '; '.join(f'in a {name} container, {what.replace("the container", "it")}'
                                  for name, what in REMEDIES.items())
        if self.runtime:
            todo = f'This runs in a {self.runtime} container: {REMEDIES[self.runtime]}; {ON_A_HOST}.'
        elif self.ordinary_user:
            todo = ('Let this user make user namespaces (the sysctl user.max_user_namespaces above'
                    ' 0, and kernel.unprivileged_userns_clone=1 where the kernel has it), or run'
                    f' the command as root; {in_containers}.')
        else:
            todo = f'{in_containers[0].upper()}{in_containers[1:]}; {ON_A_HOST}.'
        return ('No sandbox can be entered here, so nothing of a commit can be built (nothing'
                f' was fetched or made): {causes}. {todo}')


SECCOMP = (', with a seccomp filter on, as container runtimes put one (Docker\'s refuses new'
           ' namespaces, and pivot_root)')


def with_proc_bound(line: List[str]) -> List[str]:
    """LINE with the host's /proc bound read-only where it mounts a fresh one:
    a probe of whether the fresh /proc is what the kernel refuses (never a
    line that anything of a commit runs in, as it would show every process)."""
    i = line.index('--proc')
    bound = line[:i] + ['--ro-bind', '/proc', '/proc'] + line[i + 2:]
    j = bound.index('--remount-ro')
    return bound[:j] + bound[j + 2:] if bound[j + 1] == '/proc' else bound


def user_namespace_cause(line: List[str], words: str) -> str:
    """Why the sandbox's LINE cannot be entered in a user namespace although
    one can be made: a fresh /proc, when the same line with the host's /proc
    bound instead can; bubblewrap's WORDS go with it."""
    if probe(with_proc_bound(line))[0]:
        covered = covered_proc()
        shown = ', '.join(covered[:3]) + (', …' if len(covered) > 3 else '')
        return ('a user namespace can be made, but no fresh /proc in it: '
                + (f'parts of this /proc are covered ({shown}), as container runtimes cover them,'
                   ' and the kernel then refuses a new one' if covered else 'the kernel refuses one')
                + f' ("{words}")')
    return f'bubblewrap cannot enter one ("{words}")' + (SECCOMP if seccomp_filtered() else '')


def find(line: Callable[[bool], List[str]], as_root: Optional[bool] = None) -> Sandbox:
    """Which sandbox can be entered here (a Sandbox), each way probed with the
    very line it runs with: LINE(user_namespace) is the sandbox's command line
    running "true". As root both ways are probed; an ordinary user has only
    the one in a user namespace (bubblewrap without one needs CAP_SYS_ADMIN)."""
    if as_root is None:
        as_root = os.geteuid() == 0
    why_not: Dict[str, str] = {}
    why = user_namespace()
    if why is not None:
        who = 'this process' if as_root else 'this user'
        why_not[IN_A_USER_NAMESPACE] = f'{who} may not make a user namespace ("{why}")' + (
            SECCOMP if seccomp_filtered() else '')
    else:
        works, words = probe(line(True))
        if not works:
            why_not[IN_A_USER_NAMESPACE] = user_namespace_cause(line(True), words)
    if not as_root:
        why_not[AS_UID_0] = 'this is an ordinary user, and only root may have that sandbox'
    else:
        works, words = probe(line(False))
        if not works:
            missing = missing_capabilities()
            why_not[AS_UID_0] = (
                f'this root lacks {" and ".join(missing)}, which bubblewrap needs without one'
                f' (for its namespaces, and the loopback of its network) ("{words}")'
                if missing else f'"{words}"' + (SECCOMP if seccomp_filtered() else ''))
    chosen = True if IN_A_USER_NAMESPACE not in why_not else False if AS_UID_0 not in why_not else None
    return Sandbox(chosen, why_not, not as_root, container())


@functools.lru_cache(maxsize=None)
def found() -> Sandbox:
    """Which sandbox this process can enter (a Sandbox), each way
    probed with its very line; asked once."""
    return find(probe_line)


def sandbox_user_namespace() -> bool:
    """Whether the sandbox has a user namespace here: one can be made and a
    fresh /proc mounted in it, which the kernel refuses inside a container
    that covers parts of its own /proc (as Podman's, Docker's and bubblewrap's
    do)."""
    return found().user_namespace is True


def mode() -> str:
    """How to make the root and enter it: "root" as real root; "unshare" as an
    ordinary user who may make user namespaces and has subordinate ids."""
    if os.geteuid() == 0:
        return 'root'
    if user_namespace() is not None:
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
    if mapped_user_namespace() is not None:
        with open('/proc/self/status') as f:
            no_new_privs = any(line.split() == ['NoNewPrivs:', '1'] for line in f)
        raise ChainError(f'{user} may make a user namespace but not map its subordinate ids into'
                         ' it with newuidmap' + (', as this process runs with no_new_privs (inside a'
                         ' container?)' if no_new_privs else '') + ', so the build root cannot be'
                         ' made as this user: make it as root.')
    return 'unshare'


def can_enter() -> Sandbox:
    """The sandbox that this process will run a command in (a Sandbox);
    a ChainError, naming the causes and what to do, when none can be entered."""
    if not root_is_a_mount_point():
        raise ChainError('This runs in a chroot whose folder is not a mount point, in which'
                         ' bubblewrap cannot make the build root\'s sandbox: bind-mount the'
                         ' chroot\'s folder on itself ("mount --bind DIR DIR") before entering it.')
    chosen = found()
    if chosen.user_namespace is None:
        raise ChainError(chosen.refusal())
    return chosen


def root_is_a_mount_point() -> bool:
    """Whether this process's / is a mount point, which bubblewrap needs (it
    makes / a slave mount first). Inside a plain chroot of a folder it is not.
    Without /proc it cannot be told, and is taken to be one."""
    try:
        with open('/proc/self/mountinfo') as f:
            # The fifth field is where the mount is, as this process sees it.
            return any(line.split()[4:5] == ['/'] for line in f)
    except OSError:
        return True


def main(arguments: List[str]) -> int:
    if arguments not in ([], ['--map']):
        print('usage: python3 -m notice_release.buildroot.userns [--map]', file=sys.stderr)
        return 2
    if arguments:
        why = mapped_user_namespace()
        if why is not None:
            print(why)
            return 1
        print('A user namespace with this user\'s subordinate ids mapped can be made here.')
        return 0
    chosen = found()
    if chosen.user_namespace is None:
        print(chosen.refusal())
        return 1
    print(chosen.line())
    for way, why in chosen.why_not.items():
        print(f'Not {way}: {why}.')
    if not chosen.why_not:
        print(f'{AS_UID_0[0].upper()}{AS_UID_0[1:]}, with no capability: possible here too, and'
              ' not taken while a user namespace can be had.')
    return 0 if chosen.user_namespace else 1


if __name__ == '__main__':
    cli.run(main, sys.argv[1:])
