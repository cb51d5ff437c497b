"""Makes a release of the checked-out commit in DIR (default dist/):

    tools/release [DIR]

builds the commit in a clean clone, signs the build one way or none, checks
the result as tools/verify checks a file, and puts RIVuvodaVeder.exe,
SHA256SUMS and BUILDINFO in DIR together, with one rename. DIR must be
missing, empty, or hold exactly a previous release's three files, which are
then replaced as a whole.

The settings come from the environment; one way of signing at a time:

  SIGN_PKCS12             a PKCS#12 file with the key and its chain
  SIGN_PKCS11_URI         the RFC 7512 URI of a key in a PKCS#11 token or HSM,
    SIGN_PKCS11_MODULE    with the token's module (.so)
    SIGN_CERT             and a PEM file: the signer's certificate, then its issuers
  SIGN_SIGNED_FILE        the build signed elsewhere and brought back
  SIGN_PASSWORD_FILE      the PKCS#12 file's password, or the token's PIN (first line)
  SIGN_TIMESTAMP_URL      an RFC 3161 time-stamp server (none: no time stamp)
  SIGN_TIMESTAMP_TIMEOUT  seconds the signing may take (default 60)
  SIGN_VERIFY_CA          private roots the result is checked against, besides
                          the system's (tools/verify --ca)

Status 0 when the release was made; 1 when it is refused (the reason says
why; nothing is then written to DIR); 2 when it cannot be made (a setting
that cannot be used or read, a build that fails). The processes it runs
are git (the checked-out commit, and the build's clean clone), dpkg-query
(the signing tool's package, for BUILDINFO), the build's sandbox, and
osslsigncode, the one that signs; the password or PIN reaches osslsigncode in
its file alone."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from . import ROOT, build, buildinfo, certificates, cli, pe, pkcs11, settings as declared, verify
from .buildroot import availability
from .buildroot.lock import read_from_commit
from .cli import say
from .errors import ChainError, NotReleased, Unsound
from .move_into_place import move_into_place
from .signature import policy
from .signature.parse import Signature

USAGE = f"usage: {declared.RELEASE} {declared.COMMANDS[declared.RELEASE].usage[0]}"
EXE, SUMS, INFO = "RIVuvodaVeder.exe", "SHA256SUMS", "BUILDINFO"
RELEASE_FILES = sorted([EXE, SUMS, INFO])
DESCRIPTION = "Orvelin Plugin Placeholder EXE"
# Seconds the signing may take when SIGN_TIMESTAMP_TIMEOUT is not set.
DEFAULT_TIMEOUT = 60

# The ways to sign, each by the setting that chooses it, and the settings it
# uses; SIGN_VERIFY_CA serves every way, even none.
WAYS = {
    "SIGN_PKCS12": {"SIGN_PASSWORD_FILE", "SIGN_TIMESTAMP_URL", "SIGN_TIMESTAMP_TIMEOUT"},
    "SIGN_PKCS11_URI": {"SIGN_PKCS11_MODULE", "SIGN_CERT", "SIGN_PASSWORD_FILE",
                        "SIGN_TIMESTAMP_URL", "SIGN_TIMESTAMP_TIMEOUT"},
    "SIGN_SIGNED_FILE": set(),
}
ANY_WAY = {"SIGN_VERIFY_CA"}
# Those a way cannot do without.
NEEDED = {"SIGN_PKCS11_URI": ("SIGN_PKCS11_MODULE", "SIGN_CERT", "SIGN_PASSWORD_FILE")}
SETTINGS = set(WAYS) | set().union(*WAYS.values()) | ANY_WAY


def signing_way(settings):
    """The way to sign that SETTINGS choose (as settings.read read them): the
    setting that chose it, or None (unsigned); ChainError (2) for settings
    that do not go together."""
    given = {name for name in SETTINGS if settings.get(name) is not None}
    ways = [way for way in WAYS if way in given]
    if len(ways) > 1:
        raise ChainError("%s are all set: a release is signed one way at a time, so set one."
                         % " and ".join(ways))
    way = ways[0] if ways else None
    stray = sorted(given - ANY_WAY - ({way} | WAYS[way] if way else set()))
    if stray:
        raise ChainError("%s %s only when %s; unset %s, or set the way that uses %s."
                         % (", ".join(stray), "is used" if len(stray) == 1 else "are used",
                            " or ".join(w for w in WAYS if set(stray) & WAYS[w]) or "signing",
                            "it" if len(stray) == 1 else "them",
                            "it" if len(stray) == 1 else "them"))
    missing = [name for name in NEEDED.get(way, ()) if name not in given]
    if missing:
        raise ChainError("%s is set, but not %s, which it needs." % (way, ", ".join(missing)))
    if way == "SIGN_PKCS11_URI":
        pkcs11.parse_uri(settings.get(way))
    return way


def folder_problem(out):
    """Why the release may not go into folder out, or None: it may when out
    is missing, an empty folder, or a previous release (the three files, as
    plain files, and nothing else)."""
    if not os.path.lexists(out):
        return None
    if os.path.islink(out) or not os.path.isdir(out):
        return f"{out} is not a folder; nothing was written to it."
    with os.scandir(out) as entries:
        found = sorted((entry.name, entry.is_file(follow_symlinks=False)) for entry in entries)
    if found and found != [(name, True) for name in RELEASE_FILES]:
        return (f"{out} holds other things than a previous release ({EXE}, {SUMS} and {INFO}"
                " alone), so it is left as it is; give a new or empty folder.")
    return None


def unwritable(out):
    """Why the release cannot be written into folder out, or None: the
    nearest folder that exists of out's parent and its own parents must be
    one that this user may write, as the release is made beside out."""
    folder = os.path.dirname(out)
    while not os.path.lexists(folder):
        folder = os.path.dirname(folder)
    if os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK):
        return None
    return (f"The release cannot be written to {out}: this user may not write {folder},"
            " where it is made before it is put in place; give another DIR.")


def refuse_other_folder(out):
    problem = folder_problem(out)
    if problem:
        raise NotReleased(problem)


def checked_out(repository):
    """The checked-out commit; NotReleased when tracked files have uncommitted
    changes, as a release of them could never be verified against it."""
    changes = subprocess.run(["git", "-C", repository, "status", "--porcelain",
                              "--untracked-files=no"], stdout=subprocess.PIPE, text=True,
                             stdin=subprocess.DEVNULL)
    if changes.returncode != 0:
        raise ChainError(f"{repository} is not a git checkout.")
    if changes.stdout:
        raise NotReleased("Tracked files have uncommitted changes; commit or stash them first,"
                         " since a release of this tree could never be verified against a"
                         " commit:\n" + changes.stdout.rstrip("\n"))
    return subprocess.run(["git", "-C", repository, "rev-parse", "--verify", "HEAD"],
                          stdout=subprocess.PIPE, text=True, check=True).stdout.strip()


class Way:
    """One way of signing (this class itself: none): checked before the
    build (check), it then makes the release's file from the build (make) and
    says how, for BUILDINFO (signing), and by whose certificate (name)."""
    signing = buildinfo.UNSIGNED
    name = None         # the signer's subject, once known

    def __init__(self, settings, out):
        self.settings, self.out = settings, out

    def check(self):
        say("None of SIGN_PKCS12, SIGN_PKCS11_URI and SIGN_SIGNED_FILE is set: this release is"
            " not signed.")

    def make(self, commit, built, exe):
        shutil.copyfile(built.exe, exe)


class WithOsslsigncode(Way):
    """Signing by osslsigncode, with only the options that 2.5 (Debian 12) and
    2.9 both have."""

    def key_options(self):
        raise NotImplementedError

    def make(self, commit, built, exe):
        settings = self.settings
        url = settings.get("SIGN_TIMESTAMP_URL")
        if url:
            say(f"Time-stamping the signature at {url}.")
        else:
            say("SIGN_TIMESTAMP_URL is not set: the signature carries no time stamp, so it"
                " holds only while the signing certificate is valid.")
        command = ["osslsigncode", "sign", "-h", "sha256", "-n", DESCRIPTION, *self.key_options()]
        if settings.get("SIGN_PASSWORD_FILE"):
            command += ["-readpass", settings.get("SIGN_PASSWORD_FILE")]
        if url:
            command += ["-ts", url]
        command += ["-in", built.exe, "-out", exe]
        # Its environment is the caller's (a token's module may read settings
        # of its own there) without the release's settings.
        environment = {name: value for name, value in os.environ.items()
                       if not name.startswith("SIGN_")}
        timeout = settings.sign_timestamp_timeout or DEFAULT_TIMEOUT
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=environment, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise NotReleased(f"Signing did not end within {timeout} seconds"
                             f" (SIGN_TIMESTAMP_TIMEOUT)"
                             + (f": the time-stamp server at {url} did not answer" if url else "")
                             + f"; nothing was written to {self.out}.")
        if done.returncode != 0:
            raise NotReleased(done.stdout.decode("utf-8", errors="replace").rstrip("\n")
                             + "\nSigning failed (osslsigncode's messages above say why"
                             + (f"; the time-stamp server at {url} may be down" if url else "")
                             + f"); nothing was written to {self.out}.")
        self.signing = self.signing_line()

    def signing_line(self):
        return buildinfo.signing_line(shutil.which("osslsigncode") or "osslsigncode")


class WithPkcs12(WithOsslsigncode):
    def check(self):
        try:
            self.name = certificates.pkcs12_may_sign(self.settings.get("SIGN_PKCS12"),
                                                     self.settings.get("SIGN_PASSWORD_FILE"))
        except Unsound as error:
            raise NotReleased(f"SIGN_PKCS12: refusing to sign with"
                             f" {self.settings.get('SIGN_PKCS12')}: {error}; nothing was written"
                             f" to {self.out}.")

    def key_options(self):
        return ["-pkcs12", self.settings.get("SIGN_PKCS12")]


class WithToken(WithOsslsigncode):
    """A key in a PKCS#11 token: before signing, the certificate must be
    one that may sign code, and of the token's key, as the token says when
    asked with the PIN, once."""

    def check(self):
        settings = self.settings
        module = settings.get("SIGN_PKCS11_MODULE")
        uri = pkcs11.parse_uri(settings.get("SIGN_PKCS11_URI"))
        certificate = certificates.leaf_certificate(settings.get("SIGN_CERT"), "SIGN_CERT")
        where = pkcs11.describe(uri)
        try:
            self.name = certificates.may_sign(certificate)
            key = pkcs11.token_public_key(module, uri,
                                          pkcs11.read_pin(settings.get("SIGN_PASSWORD_FILE")))
            certificates.same_key(certificate, key, where)
        except Unsound as error:
            raise NotReleased(f"SIGN_PKCS11_URI: refusing to sign with the {where}: {error}"
                             f"{'' if str(error).endswith('.') else '.'}"
                             f" Nothing was written to {self.out}.")
        say(f"The {where} is the key of SIGN_CERT's {self.name}.")

    def key_options(self):
        return ["-pkcs11module", self.settings.get("SIGN_PKCS11_MODULE"),
                "-key", self.settings.get("SIGN_PKCS11_URI"),
                "-certs", self.settings.get("SIGN_CERT")]

    def signing_line(self):
        return buildinfo.signed_with_token(shutil.which("osslsigncode") or "osslsigncode",
                                           self.settings.get("SIGN_PKCS11_MODULE"))


class Elsewhere(Way):
    """The build signed elsewhere and brought back: taken, byte for byte, only
    when it is this build with a certificate table added and its signature is
    sound, as tools/verify would say."""

    def check(self):
        given = self.settings.get("SIGN_SIGNED_FILE")
        self.data = pe.read(given)
        try:
            self.image = pe.Image(self.data)
        except pe.NotAnImage as error:
            raise NotReleased(f"SIGN_SIGNED_FILE: {given} is not a PE image ({error}); nothing was"
                             f" written to {self.out}.")
        if not self.image.signed():
            raise NotReleased(f"SIGN_SIGNED_FILE: {given} is not signed; nothing was written to"
                             f" {self.out}.")

    def make(self, commit, built, exe):
        given = self.settings.get("SIGN_SIGNED_FILE")
        # The bytes read once are the ones judged and published.
        with open(exe, "wb") as f:
            f.write(self.data)
        status = verify_status(given, exe, self.image, commit, built, self.settings)
        if status != 0:
            error = NotReleased if status == 1 else ChainError
            raise error(f"SIGN_SIGNED_FILE: {given} is not taken (the verdict above says why);"
                        f" nothing was written to {self.out}.")
        self.name = Signature(self.image.signature()).name
        self.signing = buildinfo.signed_elsewhere(self.name)


# Each way's class, by the setting that chooses it (None: unsigned).
WAY_CLASSES = {None: Way, "SIGN_PKCS12": WithPkcs12, "SIGN_PKCS11_URI": WithToken,
               "SIGN_SIGNED_FILE": Elsewhere}


def options(settings):
    return policy.options(settings.get("SIGN_VERIFY_CA"), None, False, settings)


def verify_status(given, path, image, commit, built, settings):
    """tools/verify's verdict on the file at path (image, a pe.Image) as
    commit's build, built: its lines printed, its status returned."""
    return verify.judge(given, path, image, commit, built, options(settings), False)


def sums(folder, names):
    """SHA256SUMS's text for the files names in folder, as sha256sum writes it."""
    lines = []
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            lines.append("%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), name))
    return "".join(lines)


def refuse_stale_lock(repository, commit, work, settings):
    """Refuses a commit whose lock pins a file that cannot be had and vouched
    for, before anything else is done, with tools/build-root status's words
    (a release of it could be made nowhere else, nor verified); a ChainError
    when that cannot be told."""
    lock = read_from_commit(repository, commit, work, settings.build_root_architecture)
    if lock is None or not lock.files:
        return
    said = availability.of(lock, settings)
    if said.status == 1:
        raise NotReleased("\n".join(said.lines()) + "\nNo release was made.")
    if said.status != 0:
        raise ChainError("\n".join(said.lines()))


def release(out, settings, way, repository, builder=build.build_commit):
    """Makes the release of repository's checked-out commit in folder out,
    signed the WAY that SETTINGS choose (see signing_way)."""
    refuse_other_folder(out)
    problem = unwritable(out)
    if problem:
        raise ChainError(problem)
    commit = checked_out(repository)
    work = tempfile.mkdtemp(prefix="notice-release.", dir="/tmp")
    stage = None
    try:
        refuse_stale_lock(repository, commit, work, settings)
        # The way of signing that WAY names, ready to sign.
        how = WAY_CLASSES[way](settings, out)
        how.check()
        say(f"Building commit {commit} in a clean clone...")
        built = builder(repository, commit, work, settings)
        made = os.path.join(work, "out")
        os.mkdir(made)
        exe = os.path.join(made, EXE)
        how.make(commit, built, exe)

        # The release is made in a folder beside out, checked there, and
        # renamed into out's place whole, so that no reader sees new files
        # beside old ones.
        parent = os.path.dirname(out)
        os.makedirs(parent, exist_ok=True)
        stage = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.new.", dir=parent)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(stage, 0o777 & ~umask)
        shutil.copyfile(exe, os.path.join(stage, EXE))
        with open(os.path.join(stage, INFO), "w") as f:
            f.write(buildinfo.text(commit, built.toolchain, how.signing))
        with open(os.path.join(stage, SUMS), "w") as f:
            f.write(sums(stage, [EXE, INFO]))

        if way != "SIGN_SIGNED_FILE":
            say("Checking the release as tools/verify checks it...")
            staged = os.path.join(stage, EXE)
            if verify_status(os.path.join(out, EXE), staged, pe.Image(pe.read(staged)), commit,
                             built, settings) != 0:
                raise NotReleased("tools/verify does not accept the release (its verdict above says"
                                 f" why), so it is not published; nothing was written to {out}.")
        refuse_other_folder(out)
        move_into_place(stage, out)
    finally:
        # What is left at the stage's path is the previous release, if one was replaced.
        if stage:
            shutil.rmtree(stage, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    signed = f"signed by {how.name}" if way else "unsigned"
    say(f"Released commit {commit} in {out}, {signed}:")
    with open(os.path.join(out, SUMS)) as f:
        say(f.read().rstrip("\n"))
    return 0


def main(arguments, environment=os.environ, repository=ROOT, builder=build.build_commit):
    if declared.asks_for_help(arguments):
        print(declared.help_text(declared.RELEASE))
        return 0
    if len(arguments) > 1 or (arguments and arguments[0].startswith("-")):
        cli.note(USAGE + f"\n(see {declared.RELEASE} --help)")
        return 2
    out = os.path.realpath(arguments[0] if arguments else os.path.join(repository, "dist"))
    settings = declared.read(environment, declared.RELEASE)
    way = signing_way(settings)
    # The settings are for the signing alone: no process that the release
    # runs (git, the build, osslsigncode) gets them.
    for name in [name for name in os.environ if name.startswith("SIGN_")]:
        del os.environ[name]
    return release(out, settings, way, repository, builder)


if __name__ == "__main__":
    cli.run(main, sys.argv[1:])
