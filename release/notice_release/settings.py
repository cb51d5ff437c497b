"""What each command of the chain takes, declared once: its usage, what it
does, its arguments and options, the settings that it reads from the
environment (name, meaning with its default, which commands read it) and
what each exit status means. Each command's --help is printed from these,
and release/README.md's tables of settings and statuses hold the same words
(release/tests/test_settings.py holds them together).

Each command reads its settings here once, in its main (read), into one
frozen Settings, with their defaults and their values checked; that object
is passed down, and no module below a command reads the environment."""

import dataclasses
import os
import pwd
import shutil
import textwrap
from dataclasses import dataclass

from . import ROOT
from .errors import ChainError

VERIFY, RELEASE = 'tools/verify', 'tools/release'
BUILD_ROOT = 'tools/build-root'
# tools/build-root's commands, each read as 'tools/build-root NAME'.
MAKE, CHECK, RUN, INFO, UPDATE, EXPORT, STATUS = (
    f'{BUILD_ROOT} {name}' for name in ('make', 'check', 'run', 'info', 'update', 'export',
                                        'status'))
BUILDS = (VERIFY, RELEASE)                       # build a commit in its root, in the sandbox
USES_ROOT = BUILDS + (MAKE, CHECK, RUN, INFO, EXPORT, STATUS)
FETCHES = BUILDS + (MAKE, RUN, INFO, EXPORT)     # may make the root, so fetch its files
# The snapshot archive asked when BUILD_ROOT_SNAPSHOT is unset: Debian's, which
# keeps every file and signed index that its archives ever published.
DEBIAN_SNAPSHOT = 'https://snapshot.debian.org'
# The schemes of an address that BUILD_ROOT_SNAPSHOT may name.
SCHEMES = ('http://', 'https://', 'file://')


@dataclass(frozen=True)
class Setting:
    name: str
    meaning: str        # as release/README.md's table has it (Markdown)
    read_by: tuple      # the commands that read it
    way: str = None     # a signing setting's way, as the release's table names it
    kind: str = 'text'  # how its value is read (see value)
    default: object = None  # its value when unset or empty


SETTINGS = (
    Setting('SIGN_PKCS12', 'a PKCS#12 file with the key and its certificate chain',
            (RELEASE,), 'a key in a file', 'file'),
    Setting('SIGN_PKCS11_URI', "the key's RFC 7512 URI (`pkcs11:token=…;object=…` or `;id=…`),"
            ' with no PIN in it', (RELEASE,), 'a key in a token or HSM'),
    Setting('SIGN_PKCS11_MODULE', "the token's PKCS#11 module (.so): OpenSC's for a USB token,"
            " the vendor's for a cloud HSM", (RELEASE,), 'token', 'file'),
    Setting('SIGN_CERT', "a PEM file: the signer's certificate first, then its issuers (the chain"
            ' that goes into the signature)', (RELEASE,), 'token', 'file'),
    Setting('SIGN_SIGNED_FILE', 'the build, signed on another machine or by a signing service and'
            ' brought back', (RELEASE,), 'signed elsewhere', 'file'),
    Setting('SIGN_PASSWORD_FILE', "the PKCS#12 file's password or the token's PIN (the first line);"
            ' unset for a file without a password', (RELEASE,), 'file, token', 'file'),
    Setting('SIGN_TIMESTAMP_URL', 'an RFC 3161 time-stamp server; unset, the signature has no time'
            ' stamp and holds only while the certificate is valid', (RELEASE,), 'file, token'),
    Setting('SIGN_TIMESTAMP_TIMEOUT', 'seconds the signing, time stamp included, may take before'
            ' the release gives up (default 60)', (RELEASE,), 'file, token', 'timeout'),
    Setting('SIGN_VERIFY_CA', 'a PEM file of private roots (of the signer or the time-stamp server)'
            " that the result is checked against besides the system's, as `tools/verify --ca`",
            (RELEASE,), 'any', 'file'),
    Setting('VERIFY_OFFLINE', '`1`: the revocation lists are not fetched, as with'
            ' `--no-revocation-check`', BUILDS, kind='flag', default=False),
    Setting('VERIFY_CRL_TIMEOUT', 'seconds that fetching one revocation list may take (default 30)',
            BUILDS, kind='seconds', default=30.0),
    Setting('BUILD_ROOT_MIRROR', "the Debian mirror; unset, this system's own apt source for Debian"
            ' (`/etc/apt/sources.list` and `sources.list.d/`, one-line or deb822)',
            FETCHES + (UPDATE, STATUS)),
    Setting('BUILD_ROOT_SECURITY_MIRROR', 'its security archive, for `SUITE-security`; unset,'
            ' likewise, or else `debian-security` beside the mirror (a system made by debootstrap'
            ' or mmdebstrap has no security source)', FETCHES + (UPDATE, STATUS)),
    Setting('BUILD_ROOT_DEBS', 'a folder of .debs, or a bundle from `tools/build-root export`',
            FETCHES + (STATUS,)),
    Setting('BUILD_ROOT_SNAPSHOT', 'the base address of a snapshot archive laid out as Debian\'s'
            ' is, or several, space-separated, asked in their order, after the cache, a bundle'
            ' and the mirror; `none`: none is asked; unset, Debian\'s own (`' + DEBIAN_SNAPSHOT
            + '`)', FETCHES + (STATUS,), kind='addresses', default=(DEBIAN_SNAPSHOT,)),
    Setting('BUILD_ROOT_CACHE', 'where roots and files are kept; unset,'
            ' `${XDG_CACHE_HOME:-$HOME/.cache}/rivuvodaveder/build-root`', USES_ROOT + (UPDATE,),
            kind='cache'),
    Setting('BUILD_ROOT_ARCHITECTURE', 'the architecture of the root to make and use (`amd64`,'
            " `arm64`); unset, this machine's (`dpkg --print-architecture`); another needs emulation"
            " (Debian's `qemu-user-static` and `binfmt-support`)", USES_ROOT,
            kind='architecture'),
    Setting('BUILD_TIME_LIMIT', 'seconds that one build in the sandbox may take (default 600)',
            BUILDS, kind='bound', default=600),
    Setting('BUILD_SPACE_LIMIT', 'MiB that a build may write into `/src`, and into `/tmp`'
            ' (default 1024 each)', BUILDS, kind='bound', default=1024),
)

# What one command reads of its environment: a field for each setting above
# (BUILD_TIME_LIMIT is settings.build_time_limit), frozen once read.
Settings = dataclasses.make_dataclass(
    'Settings', [(s.name.lower(), object) for s in SETTINGS], frozen=True,
    namespace={'get': lambda self, name: getattr(self, name.lower()),
               '__doc__': 'The settings of one command, as read (see read).'})
# The settings of one family that a command reads (tools/release's SIGN_):
# any other name of it is a mistake, such as a misspelling.
FAMILY = 'SIGN_'


def is_readable_file(path):
    return os.path.isfile(path) and os.access(path, os.R_OK)


def value(setting, text):
    """SETTING's value from its TEXT (not empty); ChainError when it cannot be
    used."""
    name, kind = setting.name, setting.kind
    if kind == 'file':
        # Taken from where the caller stands.
        path = os.path.realpath(text)
        if not is_readable_file(path):
            raise ChainError(f"{name}: cannot read the file {path}.")
        return path
    if kind == 'timeout':
        if not (text.isascii() and text.isdigit() and text[0] != "0" and len(text) < 7):
            raise ChainError(f"{name}: {text[:20]!r} is not a whole number of seconds.")
        return int(text)
    if kind == 'seconds':
        try:
            return float(text)
        except ValueError:
            raise ChainError("%s: '%s' is not a number of seconds" % (name, text))
    if kind == 'bound':
        if text.isdigit() and 0 < int(text) <= 10 ** 7:
            return int(text)
        raise ChainError(f'{name}={text!r} is not a whole number from 1 to 10000000.')
    if kind == 'flag':
        return text == '1'
    if kind == 'addresses':
        if text.strip() == 'none':
            return ()
        addresses = tuple(text.split())
        for address in addresses:
            if not address.startswith(SCHEMES):
                raise ChainError(f'{name}: {address[:60]!r} is not an address ('
                                 + ', '.join(SCHEMES) + ') nor "none".')
        return addresses
    return text


def cache_folder(given, environ):
    """Where roots and files are kept: BUILD_ROOT_CACHE, else the user's cache
    (XDG_CACHE_HOME, else HOME's .cache), as an absolute path."""
    if given:
        return os.path.abspath(given)
    base = environ.get('XDG_CACHE_HOME') or os.path.join(
        environ.get('HOME') or pwd.getpwuid(os.getuid()).pw_dir, '.cache')
    return os.path.abspath(os.path.join(base, 'rivuvodaveder', 'build-root'))


def read(environ, command=None):
    """The Settings that COMMAND (None: every command) reads from ENVIRON (a
    mapping), each checked; those it does not read, and those unset or empty,
    have their defaults. ChainError for a value that cannot be used, and for
    an unknown name of a family that the command reads."""
    wanted = SETTINGS if command is None else read_by(command)
    names = {s.name for s in wanted}
    if any(name.startswith(FAMILY) for name in names):
        family = sorted(s.name for s in SETTINGS if s.name.startswith(FAMILY))
        unknown = sorted(name for name, text in environ.items()
                         if name.startswith(FAMILY) and text != "" and name not in family)
        if unknown:
            raise ChainError("%s: no such setting of %s (its settings: %s)."
                             % (", ".join(unknown), command or RELEASE, ", ".join(family)))
    values = {}
    for setting in SETTINGS:
        text = environ.get(setting.name, '') if setting.name in names else ''
        if setting.kind in ('bound', 'architecture'):
            text = text.strip()
        if setting.kind == 'cache':
            values[setting.name.lower()] = cache_folder(text, environ)
        else:
            values[setting.name.lower()] = value(setting, text) if text else setting.default
    return Settings(**values)


# Every command's statuses, as release/README.md's "Statuses" table has them.
STATUSES = (
    (0, 'yes: the file is the build, the signature is sound, the root is as locked, the release'
        ' was made'),
    (1, 'no: the file is not the build, or its signature is not sound, or the root differs from'
        ' its lock; or a release is refused'),
    (2, 'cannot tell: bad arguments, input that cannot be read, a build that fails, a package or'
        ' a revocation list that cannot be had, or a programming error (with its traceback)'),
)
# No sandbox can be entered: a status 2 of every command that builds or runs in the root.
NO_SANDBOX = 'no sandbox can be entered here (the message names why, and what to do)'


@dataclass(frozen=True)
class Command:
    name: str
    usage: tuple        # the usage lines, after the command's name
    summary: str        # what it does
    arguments: tuple = ()   # (name, meaning)
    options: tuple = ()     # (name, meaning)
    statuses: tuple = ()    # (status, meaning)


LOCK_OPTIONS = (('--lock FILE', 'the lock (default: tools/build-root.lock of this checkout)'),
                ('--name TEXT', 'what messages call the lock (e.g. COMMIT:tools/build-root.lock)'))
COMMANDS = {c.name: c for c in (
    Command(VERIFY, ('[--ca CERTS.pem] [--signer CERT.pem] [--no-revocation-check] [--] FILE [COMMIT]',),
            'Proves that FILE is the build of COMMIT: builds the commit in a clean clone, in its'
            ' pinned build root and in the sandbox, puts the signature of FILE (if any) onto the'
            ' fresh build and compares every byte, and checks the signatures against the'
            " system's roots and those given with --ca. It installs what it needs first.",
            (('FILE', "the release's RIVuvodaVeder.exe; a BUILDINFO beside it is compared too"),
             ('COMMIT', 'the commit that FILE should be the build of (default: the checked-out one)')),
            (('--ca CERTS.pem', 'private roots (of a signer or time-stamp server) trusted besides'
              " the system's"),
             ('--signer CERT.pem', "FILE must be signed, its primary signer's certificate being"
              ' this one'),
             ('--no-revocation-check', 'the revocation lists are not fetched (also VERIFY_OFFLINE=1)'),
             ('-h, --help', 'this help')),
            ((0, 'FILE is that commit\'s build, and its signature (if any) is sound'),
             (1, 'it is not (the first differing offset and the region of the file it falls in; a'
                 ' file that is not a PE image, or one of its tables is malformed, or larger than'
                 ' any release, 64 MiB), or its signature is not sound (which signature, and why)'),
             (2, 'cannot tell: bad arguments, a file that cannot be read, `--ca` holding no PEM'
                 ' certificate, a build that fails, passes its time or space bound'
                 ' (`BUILD_TIME_LIMIT`, `BUILD_SPACE_LIMIT`) or makes no regular file, a'
                 ' revocation list that cannot be fetched, ' + NO_SANDBOX))),
    Command(RELEASE, ('[DIR]',),
            'Makes a release of the checked-out commit in DIR: builds it in a clean clone, in its'
            ' pinned build root and in the sandbox, signs it in one way or none (the SIGN_'
            ' settings), checks the result as tools/verify does, and puts RIVuvodaVeder.exe,'
            ' SHA256SUMS and BUILDINFO in DIR with one rename. It refuses while tracked files'
            ' have uncommitted changes. It installs what it needs first.',
            (('DIR', 'where the release goes (default: dist/ of this checkout): missing, empty, or'
              " a previous release's three files"),),
            (('-h, --help', 'this help'),),
            ((0, 'the release was made'),
             (1, 'it is refused (the reason says why; nothing is written to DIR)'),
             (2, 'it cannot be made: a setting that cannot be used or read, a DIR that cannot be'
                 ' written, a build that fails, ' + NO_SANDBOX))),
    Command(MAKE, ('[--lock FILE] [--name TEXT]',),
            'Makes the root of the lock, or checks the cached one (making it again when it is not'
            ' as locked), and prints its folder.', (), LOCK_OPTIONS,
            ((0, 'the root is made or checked; its folder is printed'),
             (2, 'it cannot be made (a package that cannot be had, a cache that cannot be written,'
                 ' ' + NO_SANDBOX + ')'))),
    Command(CHECK, ('[--lock FILE] [--name TEXT]',),
            "Checks the cached root against the lock and its record, hashing every file and"
            " checking dpkg's sums.", (), LOCK_OPTIONS,
            ((0, 'the root is as locked'), (1, 'it is not, or there is no root (each difference named)'),
             (2, 'the lock or the cache cannot be read'))),
    Command(RUN, ('[--lock FILE] [--name TEXT] --src DIR [--output FILE] -- COMMAND...',),
            'Runs COMMAND in the root, in the sandbox, with the folder DIR at /src (writable);'
            ' the root is made first when it is not cached.',
            (('COMMAND...', 'the command and its arguments, after --'),),
            LOCK_OPTIONS + (('--src DIR', 'the folder bound at /src'),
                            ('--output FILE', "a file for the command's output and words")),
            ((0, 'COMMAND ended 0; any other status of it is passed on'),
             (2, 'the root cannot be made, or ' + NO_SANDBOX))),
    Command(INFO, ('[--lock FILE] [--name TEXT]',), "Prints the root's lines for BUILDINFO.",
            (), LOCK_OPTIONS, ((0, 'printed'), (2, 'the root cannot be made or read'))),
    Command(UPDATE, ('[--lock FILE] [--name TEXT]',),
            "Pins the lock to the mirror's current versions, naming each package that changed.",
            (), LOCK_OPTIONS, ((0, 'the lock is written'), (2, 'the mirror cannot be read'))),
    Command(STATUS, ('[--lock FILE] [--name TEXT]',),
            'Says whether every file of the lock can still be had and vouched for, and from'
            ' where each would come (the cache, a bundle, the mirror, a snapshot archive),'
            ' reading only signed indices and fetching no .deb; for each file that cannot be'
            ' had, the package, the version the mirror has now, and tools/build-root update.',
            (), LOCK_OPTIONS,
            ((0, 'every file can be had and vouched for'),
             (1, 'some cannot (each named)'),
             (2, 'it cannot tell: the lock cannot be read, pins no files, or no source answers'))),
    Command(EXPORT, ('[--lock FILE] [--name TEXT] [--architecture ARCH] FILE',),
            "Writes the bundle of one architecture's root: the lock, every checked .deb of that"
            ' root and the signed indices that vouch for them, for BUILD_ROOT_DEBS on a machine'
            ' without the mirror.',
            (('FILE', 'the bundle to write'),),
            LOCK_OPTIONS + (('--architecture ARCH', "the root's architecture (default: this"
                                                    " machine's, or BUILD_ROOT_ARCHITECTURE)"),),
            ((0, 'the bundle is written'), (1, 'a file is not as the lock or its index says'),
             (2, 'a file cannot be had'))),
)}
BUILD_ROOT_COMMANDS = (MAKE, CHECK, RUN, INFO, UPDATE, EXPORT, STATUS)


def default(name):
    """The value of the setting NAME when it is not set."""
    return next(s.default for s in SETTINGS if s.name == name)


def read_by(command):
    """The settings that COMMAND reads, in their declared order."""
    return [s for s in SETTINGS if command in s.read_by]


def plain(text):
    """Markdown's code marks left out, for a terminal."""
    return text.replace('`', '')


def listed(pairs, width, indent=2):
    """NAME  MEANING lines, the meanings wrapped in a column."""
    column = min(max(len(str(name)) for name, _ in pairs) + indent + 2, 28)
    lines = []
    for name, meaning in pairs:
        head = ' ' * indent + str(name)
        body = textwrap.wrap(plain(meaning), max(width - column, 30), break_on_hyphens=False,
                             break_long_words=False)
        if len(head) + 2 > column:
            lines.append(head)
        else:
            body[0] = head.ljust(column) + body[0]
            lines.append(body.pop(0))
        lines += [' ' * column + line for line in body]
    return lines


def help_text(name, width=None):
    """The --help of command NAME (a key of COMMANDS, or tools/build-root)."""
    width = width or min(shutil.get_terminal_size((80, 24)).columns, 100)
    if name == BUILD_ROOT:
        lines = [f'usage: {BUILD_ROOT} COMMAND [--lock FILE] [--name TEXT] ...', '']
        lines += textwrap.wrap('The pinned build root that releases are built in: a minimal Debian'
                               ' root whose every package is the exact file that its lock names.'
                               ' make, run and info, which may make the root, check first that the sandbox can be'
                               ' entered.', width)
        lines += ['', 'commands (each with --help):']
        lines += listed([(c.split()[-1], COMMANDS[c].summary.split('. ')[0].rstrip('.'))
                         for c in BUILD_ROOT_COMMANDS], width)
        settings = sorted({s for c in BUILD_ROOT_COMMANDS for s in read_by(c)},
                          key=SETTINGS.index)
        statuses = STATUSES
    else:
        command = COMMANDS[name]
        lines = [f'usage: {name} {command.usage[0]}'] + [
            ' ' * len(f'usage: {name} ') + more for more in command.usage[1:]] + ['']
        lines += textwrap.wrap(plain(command.summary), width)
        if command.arguments:
            lines += ['', 'arguments:'] + listed(command.arguments, width)
        if command.options:
            lines += ['', 'options:'] + listed(command.options, width)
        settings, statuses = read_by(name), command.statuses
    if settings:
        lines += ['', 'settings, from the environment:']
        lines += listed([(s.name, s.meaning + (f' (way: {s.way})' if s.way else ''))
                         for s in settings], width)
    lines += ['', 'exit status:'] + listed(statuses, width)
    lines += ['', f'See release/README.md in {ROOT} for the whole story.']
    return '\n'.join(lines)


def asks_for_help(arguments):
    """Whether ARGUMENTS ask for the help: -h or --help before any "--"."""
    for word in arguments:
        if word == '--':
            return False
        if word in ('-h', '--help'):
            return True
    return False
