"""What each command of the chain takes, declared once: a Command for each
(what it does, its arguments and options, what each exit status means) and
the Settings that the commands read from the environment (each field's
declaration says what it means, which commands read it, how its value is
read and its default). Each command's argparse parser (parse) and its --help
(help_text) are made from these, and release/README.md's tables of settings
and statuses hold the same words (release/tests/test_settings.py holds them
together).

A command's main reads its settings here once (read), from the environment
that it is given, into one frozen Settings, defaults applied and values
checked; that object is passed down, and no module below a command's main
reads the environment. The processes that the chain runs with the caller's
environment get Settings.environment, which read makes of it."""

import argparse
import dataclasses
import os
import pwd
import shutil
import textwrap
import types
from dataclasses import dataclass, field
from typing import Any, Iterable, List, Mapping, NoReturn, Optional, Sequence, Tuple

from . import ROOT
from .errors import ChainError

VERIFY, RELEASE = 'tools/verify', 'tools/release'
BUILD_ROOT = 'tools/build-root'
# tools/build-root's commands, each read as 'tools/build-root NAME'; the last
# three are the chain's own (see their declarations), left out of its help.
# Each is one declaration in COMMANDS and its function in buildroot.cli.
MAKE, CHECK, RUN, INFO, UPDATE, STATUS, EXPORT, AVAILABLE, MIRRORS, APT_LINES = (
    f'{BUILD_ROOT} {name}' for name in ('make', 'check', 'run', 'info', 'update', 'status',
                                        'export', 'available', 'mirrors', 'apt-lines'))
# The signature's own command, and its two.
SIGNATURE = 'python3 -m notice_release.signature'
SIGNATURE_CHECK, SIGNATURE_DESCRIBE = f'{SIGNATURE} check', f'{SIGNATURE} describe'
BUILDS = (VERIFY, RELEASE)                       # build a commit in its root, in the sandbox
USES_ROOT = BUILDS + (MAKE, CHECK, RUN, INFO, EXPORT, STATUS)
FETCHES = BUILDS + (MAKE, RUN, INFO, EXPORT)     # may make the root, so fetch its files
# The snapshot archive asked when BUILD_ROOT_SNAPSHOT is unset: Debian's, which
# keeps every file and signed index that its archives ever published.
DEBIAN_SNAPSHOT = 'https://snapshot.debian.org'
# The schemes of an address that BUILD_ROOT_SNAPSHOT may name.
SCHEMES = ('http://', 'https://', 'file://')
CHECKS_SIGNATURES = BUILDS + (SIGNATURE_CHECK,)

# The ways of signing a release, as the table of its settings names them
# beside the settings that each uses; ANY_WAY: every way, and none.
KEY_FILE, TOKEN, ELSEWHERE, ANY_WAY = 'file', 'token', 'signed elsewhere', 'any'


@dataclass(frozen=True)
class SigningRole:
    """A signing setting's part in the ways of signing: the way that it
    chooses (CHOOSES, with SAID, its words in the release's table), or the
    ways that use it (USED_BY) and those of them that cannot do without it
    (NEEDED_BY)."""
    chooses: Optional[str] = None
    said: Optional[str] = None
    used_by: tuple = ()
    needed_by: tuple = ()

    def words(self) -> Optional[str]:
        """What the release's table says of it, in its column "way"."""
        return self.said if self.chooses else ', '.join(self.used_by)


@dataclass(frozen=True)
class Setting:
    """One setting, as its field of Settings declares it."""
    name: str           # in the environment: its field's name in capitals
    meaning: str        # as release/README.md's table has it (Markdown)
    read_by: tuple      # the commands that read it
    kind: str           # how its value is read (see value)
    default: object     # its value when unset or empty, or not read
    way: Optional[SigningRole] = None  # a signing setting's part in the ways of signing

    @property
    def attribute(self) -> str:
        """Its field of Settings."""
        return self.name.lower()


def declare(meaning: str, read_by: tuple, kind: str = 'text', default: Any = None,
            way: Optional[SigningRole] = None) -> Any:
    """The field of Settings that declares one setting (see Setting)."""
    return field(default=default, metadata={'setting': dict(meaning=meaning, read_by=read_by,
                                                            kind=kind, way=way)})


@dataclass(frozen=True)
class Settings:
    """The settings of one command, as read (see read): a field for each
    setting, named as it is in lower case, and what read makes of the
    command's environment besides."""

    sign_pkcs12: Optional[str] = declare(
        'a PKCS#12 file with the key and its certificate chain', (RELEASE,), 'file',
        way=SigningRole(KEY_FILE, 'a key in a file'))
    sign_pkcs11_uri: Optional[str] = declare(
        "the key's RFC 7512 URI (`pkcs11:token=…;object=…` or `;id=…`), with no PIN in it",
        (RELEASE,), way=SigningRole(TOKEN, 'a key in a token or HSM'))
    sign_pkcs11_module: Optional[str] = declare(
        "the token's PKCS#11 module (.so): OpenSC's for a USB token, the vendor's for a cloud HSM",
        (RELEASE,), 'file', way=SigningRole(used_by=(TOKEN,), needed_by=(TOKEN,)))
    sign_cert: Optional[str] = declare(
        "a PEM file: the signer's certificate first, then its issuers (the chain that goes into"
        ' the signature)', (RELEASE,), 'file',
        way=SigningRole(used_by=(TOKEN,), needed_by=(TOKEN,)))
    sign_signed_file: Optional[str] = declare(
        'the build, signed on another machine or by a signing service and brought back',
        (RELEASE,), 'file', way=SigningRole(ELSEWHERE, ELSEWHERE))
    sign_password_file: Optional[str] = declare(
        "the PKCS#12 file's password or the token's PIN (the first line); unset for a file"
        ' without a password', (RELEASE,), 'file',
        way=SigningRole(used_by=(KEY_FILE, TOKEN), needed_by=(TOKEN,)))
    sign_timestamp_url: Optional[str] = declare(
        'an RFC 3161 time-stamp server; unset, the signature has no time stamp and holds only'
        ' while the certificate is valid', (RELEASE,),
        way=SigningRole(used_by=(KEY_FILE, TOKEN)))
    sign_timestamp_timeout: int = declare(
        'seconds the signing, time stamp included, may take before the release gives up'
        ' (default 60)', (RELEASE,), 'timeout', 60, way=SigningRole(used_by=(KEY_FILE, TOKEN)))
    sign_verify_ca: Optional[str] = declare(
        'a PEM file of private roots (of the signer or the time-stamp server) that the result is'
        " checked against besides the system's, as `tools/verify --ca`", (RELEASE,), 'file',
        way=SigningRole(used_by=(ANY_WAY,)))
    verify_offline: bool = declare(
        '`1`: the revocation lists are not fetched, as with `--no-revocation-check`',
        CHECKS_SIGNATURES, 'flag', False)
    verify_crl_timeout: float = declare(
        'seconds that fetching one revocation list may take (default 30)', CHECKS_SIGNATURES,
        'seconds', 30.0)
    build_root_mirror: Optional[str] = declare(
        "the Debian mirror; unset, this system's own apt source for Debian"
        ' (`/etc/apt/sources.list` and `sources.list.d/`, one-line or deb822)',
        FETCHES + (UPDATE, STATUS))
    build_root_security_mirror: Optional[str] = declare(
        'its security archive, for `SUITE-security`; unset, likewise, or else `debian-security`'
        ' beside the mirror (a system made by debootstrap or mmdebstrap has no security source)',
        FETCHES + (UPDATE, STATUS))
    build_root_debs: Optional[str] = declare(
        'a folder of .debs, or a bundle from `tools/build-root export`', FETCHES + (STATUS,))
    build_root_snapshot: tuple = declare(
        'the base address of a snapshot archive laid out as Debian\'s is, or several,'
        ' space-separated, asked in their order, after the cache, a bundle and the mirror;'
        ' `none`: none is asked; unset, Debian\'s own (`' + DEBIAN_SNAPSHOT + '`)',
        FETCHES + (STATUS,), 'addresses', (DEBIAN_SNAPSHOT,))
    # Its default is the user's cache, which read finds (see cache_folder).
    build_root_cache: str = declare(
        'where roots and files are kept; unset,'
        ' `${XDG_CACHE_HOME:-$HOME/.cache}/rivuvodaveder/build-root`', USES_ROOT + (UPDATE,),
        'cache', '')
    build_root_architecture: Optional[str] = declare(
        'the architecture of the root to make and use (`amd64`, `arm64`); unset, this'
        " machine's (`dpkg --print-architecture`); another needs emulation (Debian's"
        ' `qemu-user-static` and `binfmt-support`)', USES_ROOT, 'architecture')
    build_time_limit: int = declare(
        'seconds that one build in the sandbox may take (default 600)', BUILDS, 'bound', 600)
    build_space_limit: int = declare(
        'MiB that a build may write into `/src`, and into `/tmp` (default 1024 each)', BUILDS,
        'bound', 1024)

    # The names of the settings above that the command read set (not empty).
    given: frozenset = frozenset()
    # The environment of the processes that the chain runs with the caller's
    # own (git, osslsigncode, mmdebstrap): the command's, less the settings of
    # the family that tools/release reads (FAMILY), which are for its signing
    # step alone and reach it as arguments, not through an environment. The
    # build gets none of it (buildroot.sandbox.BUILD_ENV).
    environment: Mapping[str, str] = field(default_factory=lambda: types.MappingProxyType({}),
                                           compare=False, repr=False)


# Every setting, in the order of its field.
SETTINGS = tuple(Setting(f.name.upper(), default=f.default, **f.metadata['setting'])
                 for f in dataclasses.fields(Settings) if 'setting' in f.metadata)
# The settings of one family that a command reads (tools/release's SIGN_):
# any other name of it is a mistake, such as a misspelling.
FAMILY = 'SIGN_'


def is_readable_file(path: str) -> bool:
    return os.path.isfile(path) and os.access(path, os.R_OK)


def value(setting: Setting, text: str) -> object:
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


def cache_folder(given: str, environ: Mapping[str, str]) -> str:
    """Where roots and files are kept: BUILD_ROOT_CACHE, else the user's cache
    (XDG_CACHE_HOME, else HOME's .cache), as an absolute path."""
    if given:
        return os.path.abspath(given)
    base = environ.get('XDG_CACHE_HOME') or os.path.join(
        environ.get('HOME') or pwd.getpwuid(os.getuid()).pw_dir, '.cache')
    return os.path.abspath(os.path.join(base, 'rivuvodaveder', 'build-root'))


def read(environ: Mapping[str, str], command: Optional[str] = None) -> Settings:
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
    values: dict = {}
    given = set()
    for setting in SETTINGS:
        text = environ.get(setting.name, '') if setting.name in names else ''
        if setting.kind in ('bound', 'architecture'):
            text = text.strip()
        if text:
            given.add(setting.name)
        if setting.kind == 'cache':
            values[setting.attribute] = cache_folder(text, environ)
        else:
            values[setting.attribute] = value(setting, text) if text else setting.default
    environment = {name: text for name, text in environ.items() if not name.startswith(FAMILY)}
    return Settings(**values, given=frozenset(given),
                    environment=types.MappingProxyType(environment))


def default(name: str) -> Any:
    """The value of the setting NAME when it is not set (of the type of its
    field of Settings)."""
    return next(s.default for s in SETTINGS if s.name == name)


def read_by(command: str) -> List[Setting]:
    """The settings that COMMAND reads, in their declared order."""
    return [s for s in SETTINGS if command in s.read_by]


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
class Positional:
    """An argument of a command, NAME as its usage and help show it (in
    capitals; 'NAME...': every word that follows), and what it MEANS; it may
    be left out when OPTIONAL, and then has its DEFAULT. Its value is the
    parsed arguments' field of its name in lower case."""
    name: str
    meaning: str
    optional: bool = False
    default: object = None

    @property
    def dest(self) -> str:
        return self.name.rstrip('.').lower()

    def usage(self) -> str:
        return f'[{self.name}]' if self.optional else self.name

    def add_to(self, parser: argparse.ArgumentParser) -> None:
        if self.name.endswith('...'):
            parser.add_argument(self.dest, nargs=argparse.REMAINDER)
        else:
            # Taken once when required (argparse's own nargs), else once or not at all.
            once: dict = {'nargs': '?'} if self.optional else {}
            parser.add_argument(self.dest, metavar=self.name, default=self.default, **once)


@dataclass(frozen=True)
class Option:
    """An option of a command, NAME as its usage and help show it ('--name
    VALUE', or '--name' for one that takes none), what it MEANS, whether it
    must be given (REQUIRED) and its value when it is not (DEFAULT). Its
    value is the parsed arguments' field of its name, "-" read "_"."""
    name: str
    meaning: str
    required: bool = False
    default: object = None

    @property
    def flag(self) -> str:
        return self.name.split()[0]

    @property
    def dest(self) -> str:
        return self.flag.lstrip('-').replace('-', '_')

    def usage(self) -> str:
        return self.name if self.required else f'[{self.name}]'

    def add_to(self, parser: argparse.ArgumentParser) -> None:
        words = self.name.split()
        if len(words) == 1:
            parser.add_argument(self.flag, dest=self.dest, action='store_true')
        else:
            parser.add_argument(self.flag, dest=self.dest, metavar=words[1],
                                required=self.required, default=self.default)


@dataclass(frozen=True)
class Help(Option):
    """-h and --help, which every command takes before any "--" (see
    asks_for_help); listed in the help where its declaration names it."""
    name: str = '-h, --help'
    meaning: str = 'this help'

    def usage(self) -> str:
        return ''

    def add_to(self, parser: argparse.ArgumentParser) -> None:
        pass


@dataclass(frozen=True)
class Command:
    """One command: its NAME, what it does (SUMMARY, its first sentence what
    its parent's help says of it), its ARGUMENTS (Positionals) and OPTIONS,
    what its usage shows between the two (SEPARATOR: "--" before the words of
    a command that it runs, "[--]" where an argument may begin with "-"),
    and its statuses. A command of commands (tools/build-root) takes first
    the name of one of those declared after it whose names begin with its
    own. A HIDDEN one is the chain's own, left out of its parent's help. The
    settings that a command reads are those that name it (read_by)."""
    name: str
    summary: str
    arguments: tuple = ()
    options: tuple = ()
    statuses: tuple = ()
    separator: str = ''
    hidden: bool = False

    @property
    def commands(self) -> Tuple[str, ...]:
        """The names of the commands that it takes first, in their declared order."""
        return tuple(name for name in COMMANDS if name.startswith(self.name + ' '))

    @property
    def word(self) -> str:
        """Its name where its parent's arguments name it."""
        return self.name.split()[-1]

    def shown(self) -> List['Command']:
        """The commands that it takes first which its help lists."""
        return [COMMANDS[name] for name in self.commands if not COMMANDS[name].hidden]

    def usage(self) -> str:
        """Its usage, after its name."""
        if self.commands:
            # The options that each of its commands takes, as the help lists them.
            shown = self.shown()
            common = [o for o in shown[0].options if all(o in c.options for c in shown)]
            return ' '.join(['COMMAND'] + [o.usage() for o in common] + ['...'])
        words = [o.usage() for o in self.options] + [self.separator] + \
            [a.usage() for a in self.arguments]
        return ' '.join(word for word in words if word)

    def reads(self) -> List[Setting]:
        """The settings that it reads, or that any of the commands that it
        takes first read (Setting declarations)."""
        if not self.commands:
            return read_by(self.name)
        return [s for s in SETTINGS if set(s.read_by) & set(self.commands)]

    def parser(self, parser: Optional[argparse.ArgumentParser] = None
               ) -> argparse.ArgumentParser:
        """Its argparse parser (PARSER, when given, made to be it): for a
        command of commands, the name of the one given is the parsed
        arguments' field "chosen"."""
        parser = parser or Parser(prog=self.name, add_help=False, allow_abbrev=False)
        if self.commands:
            chosen = parser.add_subparsers(dest='chosen', required=True, metavar='COMMAND')
            for name in self.commands:
                COMMANDS[name].parser(chosen.add_parser(COMMANDS[name].word, add_help=False,
                                                        allow_abbrev=False))
        for argument in self.options + self.arguments:
            argument.add_to(parser)
        return parser


class Parser(argparse.ArgumentParser):
    """A declared command's parser, whose errors are misuses of it."""

    def error(self, message: str) -> NoReturn:
        raise misused(self.prog, message)


def misused(name: str, message: str) -> ChainError:
    """The ChainError (status 2) of arguments that do not fit the command
    NAME: its usage, what does not fit (MESSAGE), and where its help is."""
    return ChainError(f'usage: {name} {COMMANDS[name].usage()}\n{name}: {message}\n'
                      f'(see {name} --help)')


# The options of a command of tools/build-root that reads a lock.
LOCK = Option('--lock FILE', 'the lock (default: tools/build-root.lock of this checkout)',
              default=os.path.join(ROOT, 'tools', 'build-root.lock'))
LOCK_OPTIONS = (LOCK, Option('--name TEXT', 'what messages call the lock (e.g.'
                             ' COMMIT:tools/build-root.lock)'))
ARCHITECTURE = Option('--architecture ARCH', "the root's architecture (default: this machine's,"
                      ' or BUILD_ROOT_ARCHITECTURE)')
# tools/verify's, which the signature's check takes too.
CA = Option('--ca CERTS.pem', "private roots (of a signer or time-stamp server) trusted besides"
            " the system's")
SIGNER = Option('--signer CERT.pem', "FILE must be signed, its primary signer's certificate"
                ' being this one')
NO_REVOCATION_CHECK = Option('--no-revocation-check', 'the revocation lists are not fetched'
                             ' (also VERIFY_OFFLINE=1)')
COMMANDS = {c.name: c for c in (
    Command(VERIFY,
            'Proves that FILE is the build of COMMIT: builds the commit in a clean clone, in its'
            ' pinned build root and in the sandbox, puts the signature of FILE (if any) onto the'
            ' fresh build and compares every byte, and checks the signatures against the'
            " system's roots and those given with --ca. It installs what it needs first.",
            (Positional('FILE', "the release's RIVuvodaVeder.exe; a BUILDINFO beside it is"
                        ' compared too'),
             Positional('COMMIT', 'the commit that FILE should be the build of (default: the'
                        ' checked-out one)', optional=True, default='HEAD')),
            (CA, SIGNER, NO_REVOCATION_CHECK, Help()),
            ((0, 'FILE is that commit\'s build, and its signature (if any) is sound'),
             (1, 'it is not (the first differing offset and the region of the file it falls in; a'
                 ' file that is not a PE image, or one of its tables is malformed, or larger than'
                 ' any release, 64 MiB), or its signature is not sound (which signature, and why)'),
             (2, 'cannot tell: bad arguments, a file that cannot be read, `--ca` holding no PEM'
                 ' certificate, a build that fails, passes its time or space bound'
                 ' (`BUILD_TIME_LIMIT`, `BUILD_SPACE_LIMIT`) or makes no regular file, a'
                 ' revocation list that cannot be fetched, ' + NO_SANDBOX)),
            separator='[--]'),
    Command(RELEASE,
            'Makes a release of the checked-out commit in DIR: builds it in a clean clone, in its'
            ' pinned build root and in the sandbox, signs it in one way or none (the SIGN_'
            ' settings), checks the result as tools/verify does, and puts RIVuvodaVeder.exe,'
            ' SHA256SUMS and BUILDINFO in DIR with one rename. It refuses while tracked files'
            ' have uncommitted changes. It installs what it needs first.',
            (Positional('DIR', 'where the release goes (default: dist/ of this checkout):'
                        " missing, empty, or a previous release's three files", optional=True),),
            (Help(),),
            ((0, 'the release was made'),
             (1, 'it is refused (the reason says why; nothing is written to DIR)'),
             (2, 'it cannot be made: a setting that cannot be used or read, a DIR that cannot be'
                 ' written, a build that fails, ' + NO_SANDBOX))),
    Command(BUILD_ROOT,
            'The pinned build root that releases are built in: a minimal Debian root whose every'
            ' package is the exact file that its lock names. make, run and info, which may make'
            ' the root, check first that the sandbox can be entered.',
            statuses=STATUSES),
    Command(MAKE,
            'Makes the root of the lock, or checks the cached one (making it again when it is not'
            ' as locked), and prints its folder.', (), LOCK_OPTIONS,
            ((0, 'the root is made or checked; its folder is printed'),
             (2, 'it cannot be made (a package that cannot be had, a cache that cannot be written,'
                 ' ' + NO_SANDBOX + ')'))),
    Command(CHECK,
            "Checks the cached root against the lock and its record, hashing every file and"
            " checking dpkg's sums.", (), LOCK_OPTIONS,
            ((0, 'the root is as locked'), (1, 'it is not, or there is no root (each difference named)'),
             (2, 'the lock or the cache cannot be read'))),
    Command(RUN,
            'Runs COMMAND in the root, in the sandbox, with the folder DIR at /src (writable);'
            ' the root is made first when it is not cached.',
            (Positional('COMMAND...', 'the command and its arguments, after --'),),
            LOCK_OPTIONS + (Option('--src DIR', 'the folder bound at /src', required=True),
                            Option('--output FILE', "a file for the command's output and words")),
            ((0, 'COMMAND ended 0; any other status of it is passed on'),
             (2, 'the root cannot be made, or ' + NO_SANDBOX)),
            separator='--'),
    Command(INFO, "Prints the root's lines for BUILDINFO.", (), LOCK_OPTIONS,
            ((0, 'printed'), (2, 'the root cannot be made or read'))),
    Command(UPDATE,
            "Pins the lock to the mirror's current versions, naming each package that changed.",
            (), LOCK_OPTIONS, ((0, 'the lock is written'), (2, 'the mirror cannot be read'))),
    Command(STATUS,
            'Says whether every file of the lock can still be had and vouched for, and from'
            ' where each would come (the cache, a bundle, the mirror, a snapshot archive),'
            ' reading only signed indices and fetching no .deb; for each file that cannot be'
            ' had, the package, the version the mirror has now, and tools/build-root update.',
            (), LOCK_OPTIONS,
            ((0, 'every file can be had and vouched for'),
             (1, 'some cannot (each named)'),
             (2, 'it cannot tell: the lock cannot be read, pins no files, or no source answers'))),
    Command(EXPORT,
            "Writes the bundle of one architecture's root: the lock, every checked .deb of that"
            ' root and the signed indices that vouch for them, for BUILD_ROOT_DEBS on a machine'
            ' without the mirror.',
            (Positional('FILE', 'the bundle to write'),), LOCK_OPTIONS + (ARCHITECTURE,),
            ((0, 'the bundle is written'), (1, 'a file is not as the lock or its index says'),
             (2, 'a file cannot be had'))),
    Command(AVAILABLE,
            "Says which locked packages the indices that apt fetched into ROOT lack at their"
            ' versions; run by the make of a root from a lock that pins no files, inside'
            ' mmdebstrap, before apt is asked for them.',
            (Positional('ROOT', 'the root being made'),), LOCK_OPTIONS + (ARCHITECTURE,),
            ((0, 'the indices hold every locked package'),
             (1, 'they lack some (each named)'), (2, 'the lock cannot be read')),
            hidden=True),
    Command(MIRRORS,
            "Prints this system's Debian mirror and its security archive for SUITE, a line each"
            ' (the second empty when there is none), as the root takes them.',
            (Positional('SUITE', 'the suite, as bookworm'),),
            (Option('--mirror URL', 'the mirror, when given'),
             Option('--security URL', 'its security archive, when given')),
            ((0, 'printed'), (1, 'there is no mirror (nothing is printed)')), hidden=True),
    Command(APT_LINES,
            'Prints the sources.list lines of SUITE from MIRROR and SECURITY, as the root has'
            ' them.',
            (Positional('SUITE', 'the suite, as bookworm'), Positional('MIRROR', 'the mirror'),
             Positional('SECURITY', 'its security archive', optional=True)),
            statuses=((0, 'printed'),), hidden=True),
    Command(SIGNATURE,
            "Checks the signatures of a PE file as tools/verify checks those of a release, or"
            " describes its primary signature.",
            statuses=((0, 'sound, or described'), (1, 'not sound, or not signed'),
                      (2, 'cannot tell: bad arguments, a file that cannot be read, a revocation'
                          ' list that cannot be fetched'))),
    Command(SIGNATURE_CHECK,
            "Checks FILE's signatures: a line for each, one for revocation, and the verdict"
            ' ("signed by SUBJECT", or the reason).',
            (Positional('FILE', 'the PE file'),), (CA, SIGNER, NO_REVOCATION_CHECK),
            ((0, 'its signature is sound'), (1, 'it is not, or FILE is not signed'),
             (2, 'cannot tell (the reason says why)')), separator='[--]'),
    Command(SIGNATURE_DESCRIBE,
            "Prints the primary signature's digest, description and signer, as \"digest: \","
            ' "description: " and "signer: " lines.',
            (Positional('FILE', 'the PE file'),), (),
            ((0, 'printed'), (1, 'FILE is not signed'), (2, 'FILE cannot be read'))),
)}


def asks_for_help(arguments: Sequence[str]) -> bool:
    """Whether ARGUMENTS ask for the help: -h or --help before any "--"."""
    for word in arguments:
        if word == '--':
            return False
        if word in ('-h', '--help'):
            return True
    return False


def parse(name: str, arguments: Sequence[str]) -> Optional[argparse.Namespace]:
    """The ARGUMENTS of the command NAME as its parser reads them (an
    argparse.Namespace, a field for each of its arguments and options, and
    for a command of commands "chosen", the one named); None when they ask
    for the help, which is then printed: the help of the command that they
    name first, if they name one. ChainError (2) for arguments that do not
    fit its usage."""
    command = COMMANDS[name]
    if asks_for_help(arguments):
        named = f'{name} {arguments[0]}' if command.commands and arguments else None
        print(help_text(named if named in command.commands else name))
        return None
    given, extra = command.parser().parse_known_args(arguments)
    if command.commands:
        given.chosen = f'{name} {given.chosen}'
        command = COMMANDS[given.chosen]
    if extra:
        raise misused(command.name, f'unrecognized arguments: {" ".join(extra)}')
    for argument in command.arguments:
        words = getattr(given, argument.dest)
        # The words of a command, after the "--" that the usage shows.
        if argument.name.endswith('...') and words[:1] == ['--']:
            setattr(given, argument.dest, words[1:])
    return given


def plain(text: str) -> str:
    """Markdown's code marks left out, for a terminal."""
    return text.replace('`', '')


def listed(pairs: Iterable[Tuple[object, str]], width: int, indent: int = 2) -> List[str]:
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


def help_text(name: str, width: Optional[int] = None) -> str:
    """The --help of the command NAME, from its declaration."""
    width = width or min(shutil.get_terminal_size((80, 24)).columns, 100)
    command = COMMANDS[name]
    lines = [f'usage: {name} {command.usage()}', '']
    lines += textwrap.wrap(plain(command.summary), width)
    if command.commands:
        lines += ['', 'commands (each with --help):']
        lines += listed([(c.word, c.summary.split('. ')[0].rstrip('.')) for c in command.shown()],
                        width)
    for title, declared in (('arguments:', command.arguments), ('options:', command.options)):
        if declared:
            lines += ['', title] + listed([(a.name, a.meaning) for a in declared], width)
    read = command.reads()
    if read:
        lines += ['', 'settings, from the environment:']
        lines += listed([(s.name, s.meaning + (f' (way: {s.way.words()})' if s.way else ''))
                         for s in read], width)
    lines += ['', 'exit status:'] + listed(command.statuses, width)
    lines += ['', f'See release/README.md in {ROOT} for the whole story.']
    return '\n'.join(lines)
