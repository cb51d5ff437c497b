"""The commands of tools/build-root (also python3 -m notice_release.buildroot):

    make   [--lock FILE]   make (or check) the root; print its folder
    check  [--lock FILE]   check the cached root; status 1 if it is not as locked
    run    [--lock FILE] --src DIR [--output FILE] -- COMMAND...
                           run COMMAND in the root, with DIR at /src
    info   [--lock FILE]   the root's lines for BUILDINFO
    update [--lock FILE]   pin the lock to the mirror's current versions, for
                           amd64 and arm64 alike, naming what changed (and which
                           of it is the toolchain's, the only packages that can
                           change a release's bytes)
    status [--lock FILE]   whether every file of the lock can still be had and
                           vouched for, and from where; status 1 naming those
                           that cannot
    export [--lock FILE] [--architecture ARCH] FILE
                           write the bundle: the lock and every .deb of the root
                           of one architecture (this machine's by default), checked

Each command makes and uses the root of this machine's architecture, or of
the one that BUILD_ROOT_ARCHITECTURE names (see lock.chosen_architecture).

--name TEXT names the lock in messages (e.g. COMMIT:tools/build-root.lock).
Two more are for the chain itself: "available --lock FILE ROOT", run by the
make inside mmdebstrap, ends 1 naming the locked packages that the indices
fetched into ROOT lack; "mirrors SUITE [--mirror URL] [--security URL]"
prints this system's Debian mirror and its security archive for SUITE (see
sources.mirrors), a line each (the second empty when there is none), and
ends 1 printing nothing when there is no mirror; "apt-lines SUITE MIRROR
[SECURITY]" prints the sources.list lines of SUITE from that mirror and
security archive (sources.Mirrors.apt_lines), as the root has them, for
tools/test-in-debian."""

import argparse
import os
import subprocess

from .. import ROOT, build, settings as declared, userns
from ..errors import ChainError
from . import availability, check, make, sandbox, sources
from .lock import ARCHITECTURES, Lock, write_roots
from ..cli import note

DEFAULT_LOCK = os.path.join(ROOT, 'tools', 'build-root.lock')


def cmd_make(args, lock, settings):
    # The root is for builds in the sandbox: that one can be entered is known
    # before anything is fetched or made.
    userns.can_enter()
    with make.Root(lock, settings) as root:
        print(root.ensure())
    return 0


def cmd_check(args, lock, settings):
    with make.Root(lock, settings) as root:
        problems = root.problems()
        if problems is None:
            note(f'There is no build root of {lock.name} in {root.cache}.')
            return 1
    for problem in problems:
        note(problem)
    return 1 if problems else 0


def cmd_info(args, lock, settings):
    # It may make the root, as make does.
    userns.can_enter()
    with make.Root(lock, settings) as root:
        for line in check.info_lines(lock, root.ensure()):
            print(line)
    return 0


def cmd_run(args, lock, settings):
    if not args.command:
        raise ChainError('run: no command given after --.')
    src = os.path.realpath(args.src)
    if not os.path.isdir(src):
        raise ChainError(f'run: {args.src} is not a folder.')
    note(userns.can_enter().line('The command'))
    with make.Root(lock, settings) as root:
        path = root.ensure()
        output = open(args.output, 'wb') if args.output else None
        return sandbox.run(path, src, args.command, stdout=output,
                           stderr=output and subprocess.STDOUT).returncode


def cmd_available(args, lock, settings):
    missing = sources.missing_packages(lock, args.root)
    if missing:
        note(f'The mirror lacks these packages of {lock.name} at their locked versions:')
        for line in missing:
            note(f'  {line}')
        note('A version that has left the mirror is kept in Debian\'s snapshot archive: set'
            ' BUILD_ROOT_MIRROR and BUILD_ROOT_SECURITY_MIRROR to it (see README, "The build root").')
        return 1
    return 0


def cmd_update(args, lock, settings):
    """Makes a root of the lock's included packages at the mirror's current
    versions, unpinned, and writes the lock from what got installed."""
    architectures = list(ARCHITECTURES) + [a for a in lock.architectures if a not in ARCHITECTURES]
    roots, moment = make.current_versions(lock, architectures, settings)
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


def cmd_status(args, lock, settings):
    if not lock.files:
        raise ChainError(f'{lock.name} pins no files\' hashes (it was written before they were):'
                         ' it is made through apt from the mirror, and what can be had cannot be'
                         ' told without it.')
    said = availability.of(lock, settings)
    for line in said.lines():
        print(line)
    return said.status


def cmd_export(args, lock, settings):
    make.export(lock, args.bundle, settings)
    note(f'{args.bundle}: the lock and the {len(lock.files)} packages of its {lock.architecture} root.')
    return 0


def cmd_mirrors(args):
    mirror, security = sources.mirrors(args.suite, args.mirror, args.security)
    if not mirror:
        return 1
    print(mirror)
    print(security or '')
    return 0


def cmd_apt_lines(args):
    for line in sources.Mirrors(args.mirror, args.security).apt_lines(args.suite):
        print(line)
    return 0


def main(arguments, environment=os.environ):
    # The help of the command, or of the one named first, from the chain's
    # one declaration of each command (notice_release.settings).
    if declared.asks_for_help(arguments):
        named = f'{declared.BUILD_ROOT} {arguments[0]}' if arguments else None
        print(declared.help_text(named if named in declared.COMMANDS else declared.BUILD_ROOT))
        return 0
    parser = argparse.ArgumentParser(prog=declared.BUILD_ROOT, add_help=False,
                                     description='The pinned build root that releases are built in.')
    # The chain's own commands, available, mirrors and apt-lines, are left out of the help.
    names = [name.split()[-1] for name in declared.BUILD_ROOT_COMMANDS]
    sub = parser.add_subparsers(dest='command_name', required=True,
                                metavar='{' + ','.join(names) + '}')
    functions = {'make': cmd_make, 'check': cmd_check, 'run': cmd_run, 'info': cmd_info,
                 'update': cmd_update, 'export': cmd_export, 'status': cmd_status,
                 'available': cmd_available}
    for name in functions:
        p = sub.add_parser(name, add_help=False)
        p.add_argument('--lock', default=DEFAULT_LOCK)
        p.add_argument('--name')
        if name == 'run':
            p.add_argument('--src', required=True)
            p.add_argument('--output')
            p.add_argument('command', nargs=argparse.REMAINDER)
        if name == 'available':
            p.add_argument('root')
        if name == 'export':
            p.add_argument('--architecture')
            p.add_argument('bundle', metavar='FILE')

    p = sub.add_parser('mirrors')
    p.add_argument('suite')
    p.add_argument('--mirror', help='the mirror, when given')
    p.add_argument('--security', help='its security archive, when given')
    p = sub.add_parser('apt-lines')
    p.add_argument('suite')
    p.add_argument('mirror')
    p.add_argument('security', nargs='?')
    args = parser.parse_args(arguments)
    if args.command_name == 'mirrors':
        return cmd_mirrors(args)
    if args.command_name == 'apt-lines':
        return cmd_apt_lines(args)
    if getattr(args, 'command', None) and args.command[:1] == ['--']:
        args.command = args.command[1:]
    # Each command's settings, as it declares them; available runs inside the
    # make, which hands it its own.
    command = f'{declared.BUILD_ROOT} {args.command_name}'
    settings = declared.read(environment, command if command in declared.COMMANDS
                             else declared.MAKE)
    lock = Lock(args.lock, args.name, getattr(args, 'architecture', None),
                settings.build_root_architecture)
    return functions[args.command_name](args, lock, settings)
