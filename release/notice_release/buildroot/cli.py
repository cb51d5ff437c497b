"""tools/build-root (also python3 -m notice_release.buildroot): the function
of each of its commands, and main, which runs the one that its arguments
name, with that command's settings and lock. What each takes and answers is
its declaration's (notice_release.settings; tools/build-root --help, and each
command's --help); adding a command is its declaration and its function
here, in FUNCTIONS.

Each command makes and uses the root of this machine's architecture, or of
the one that BUILD_ROOT_ARCHITECTURE names (see lock.chosen_architecture).
Three are for the chain itself and left out of the help: available, run by
the make of a root inside mmdebstrap (make.make_through_apt), mirrors and
apt-lines, which tools/test-in-debian asks for this system's Debian mirror
and the root's sources.list lines."""

import argparse
import os
import subprocess
from typing import Callable, Dict, List, Mapping, Optional

from .. import build, settings as declared
from ..settings import Settings
from ..errors import ChainError
from . import availability, check, make, sandbox, sources, userns
from .lock import ARCHITECTURES, Lock, write_roots
from ..cli import note


def cmd_make(args: argparse.Namespace, lock: Lock, settings: Settings) -> int:
    # The root is for builds in the sandbox: that one can be entered is known
    # before anything is fetched or made.
    userns.can_enter()
    with make.Root(lock, settings) as root:
        print(root.ensure())
    return 0


def cmd_check(args: argparse.Namespace, lock: Lock, settings: Settings) -> int:
    with make.Root(lock, settings) as root:
        problems = root.problems()
        if problems is None:
            note(f'There is no build root of {lock.name} in {root.cache}.')
            return 1
    for problem in problems:
        note(problem)
    return 1 if problems else 0


def cmd_info(args: argparse.Namespace, lock: Lock, settings: Settings) -> int:
    # It may make the root, as make does.
    userns.can_enter()
    with make.Root(lock, settings) as root:
        for line in check.info_lines(lock, root.ensure()):
            print(line)
    return 0


def cmd_run(args: argparse.Namespace, lock: Lock, settings: Settings) -> int:
    if not args.command:
        raise ChainError('run: no command given after --.')
    src = os.path.realpath(args.src)
    if not os.path.isdir(src):
        raise ChainError(f'run: {args.src} is not a folder.')
    entered = userns.can_enter()
    note(entered.line('The command'))
    with make.Root(lock, settings) as root:
        path = root.ensure()
        output = open(args.output, 'wb') if args.output else None
        # The sandbox entered is one way or the other: True or False, not None.
        return sandbox.run(path, src, args.command, entered.user_namespace is True,
                           stdout=output, stderr=output and subprocess.STDOUT).returncode


def cmd_available(args: argparse.Namespace, lock: Lock, settings: Settings) -> int:
    missing = sources.missing_packages(lock, args.root)
    if missing:
        note(f'The mirror lacks these packages of {lock.name} at their locked versions:')
        for line in missing:
            note(f'  {line}')
        note('A version that has left the mirror is kept in Debian\'s snapshot archive: set'
            ' BUILD_ROOT_MIRROR and BUILD_ROOT_SECURITY_MIRROR to it (see README, "The build root").')
        return 1
    return 0


def cmd_update(args: argparse.Namespace, lock: Lock, settings: Settings) -> int:
    """Makes a root of the lock's included packages at the mirror's current
    versions, unpinned, and writes the lock from what got installed."""
    architectures = list(ARCHITECTURES) + [a for a in lock.architectures if a not in ARCHITECTURES]
    roots, moment = make.current_versions(lock, architectures, settings,
                                          sources.of(settings, lock.suite))
    installed = roots[lock.architecture][0]
    changed = [f'{name} {lock.packages.get(name, ("(none)",))[0]} -> {installed.get(name, ("(none)",))[0]}'
               for name in sorted(set(installed) | set(lock.packages))
               if installed.get(name) != lock.packages.get(name)]
    write_roots(args.lock, lock.suite, lock.include, roots, moment)
    added = [a for a in architectures if a not in lock.architectures]
    if added:
        note(f'{args.lock}: now also the root for {" and ".join(added)}.')
    if changed:
        note(f'{args.lock}: {len(changed)} packages changed:')
        for line in changed:
            note(f'  {line}')
        toolchain = [line.split()[0] for line in changed
                     if line.split()[0] in build.TOOLCHAIN_PACKAGES]
        if toolchain:
            note(f'Of them the toolchain\'s, whose versions BUILDINFO names and which can change'
                 f' the bytes of a release: {", ".join(toolchain)}.')
        else:
            note('None of them is the toolchain\'s (the packages whose versions BUILDINFO names):'
                 ' the releases\' bytes stay as they were.')
    else:
        note(f'{args.lock}: every package is still at its locked version.')
    return 0


def cmd_status(args: argparse.Namespace, lock: Lock, settings: Settings) -> int:
    if not lock.files:
        raise ChainError(f'{lock.name} pins no files\' hashes (it was written before they were):'
                         ' it is made through apt from the mirror, and what can be had cannot be'
                         ' told without it.')
    said = availability.of(lock, settings, sources.of(settings, lock.suite))
    for line in said.lines():
        print(line)
    return said.status


def cmd_export(args: argparse.Namespace, lock: Lock, settings: Settings) -> int:
    make.export(lock, args.file, settings, sources.of(settings, lock.suite))
    note(f'{args.file}: the lock and the {len(lock.files)} packages of its {lock.architecture} root.')
    return 0


def cmd_mirrors(args: argparse.Namespace, lock: Optional[Lock], settings: Settings) -> int:
    mirrors = sources.find(args.suite, args.mirror, args.security, settings.environment)
    if not mirrors.mirror:
        return 1
    print(mirrors.mirror)
    print(mirrors.security or '')
    return 0


def cmd_apt_lines(args: argparse.Namespace, lock: Optional[Lock], settings: Settings) -> int:
    for line in sources.Mirrors(args.mirror, args.security).apt_lines(args.suite):
        print(line)
    return 0


# Each command's function, of its parsed arguments, its lock (None for a
# command without --lock) and its settings; its status.
FUNCTIONS: Dict[str, Callable[..., int]] = {
    declared.MAKE: cmd_make, declared.CHECK: cmd_check, declared.RUN: cmd_run,
    declared.INFO: cmd_info, declared.UPDATE: cmd_update, declared.STATUS: cmd_status,
    declared.EXPORT: cmd_export,
    declared.AVAILABLE: cmd_available, declared.MIRRORS: cmd_mirrors,
    declared.APT_LINES: cmd_apt_lines}


def main(arguments: List[str], environment: Mapping[str, str] = os.environ) -> int:
    given = declared.parse(declared.BUILD_ROOT, arguments)
    if given is None:
        return 0
    command = declared.COMMANDS[given.chosen]
    settings = declared.read(environment, command.name)
    lock = None
    if declared.LOCK in command.options:
        lock = Lock(given.lock, given.name, getattr(given, 'architecture', None),
                    settings.build_root_architecture)
    return FUNCTIONS[command.name](given, lock, settings)
